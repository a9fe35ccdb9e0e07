/*
 * Converts between QUIC frames on the wire and the Frame variant. ParseFrame reads a type number,
 * then that type's fields, handing ACK and STREAM to helpers; a truncated field or broken limit
 * ends in the one shared error, with the reader left partway through the frame. WriteFrame and
 * TypeOf each visit the variant and have to agree on the type, including the flags of a STREAM
 * frame. Both ways of writing an ACK meet in WriteAck, which touches the output only once the
 * first range is known to fit. The remaining checks are stateless and work on bare type numbers.
 */
#include "lib/quic/frames.h"

#include <algorithm>

namespace tarvok::lib::quic {

// Also writes ACK_ECN when ecn is given (its counts are taken from it).
static bool WriteAck(Bytes& out, std::span<const AckRange> ranges, uint64_t ack_delay, size_t max_bytes,
              const AckFrame* ecn);

namespace {

namespace ft = frame_type;

std::unexpected<Error> Bad() { return Fail(ErrFrameEncoding()); }

// Reads nothing from the frame: the direction lies in the type number alone. The case labels at
// both callers admit just the two types of a pair, so false means unidirectional.
bool ReadBidi(uint64_t type, uint64_t bidi_type) { return type == bidi_type; }

// Rebuilds absolute packet ranges from distances counted down from the largest. Largest 100 and
// first 10 give 90 to 100; a gap of 8 and length of 30 then give 90 - 8 - 2 = 80 as the upper end
// and 80 - 30 = 50 as the lower. Each subtraction is checked first, since an unsigned underflow
// would wrap to a huge packet number.
Result<Frame> ParseAck(Reader& r, bool ecn) {
  AckFrame f;
  f.ecn = ecn;
  uint64_t largest, count, first;
  if (!r.Varint(&largest) || !r.Varint(&f.ack_delay) || !r.Varint(&count) || !r.Varint(&first)) return Bad();
  if (first > largest) return Bad();
  // Each further range takes at least two bytes: a larger count is a lie
  // and must not size a vector.
  if (count > r.Remaining() / 2) return Bad();
  // One more than count, which leaves out the first range.
  f.ranges.reserve(static_cast<size_t>(count) + 1);
  f.ranges.push_back(AckRange{largest - first, largest});
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap, len;
    if (!r.Varint(&gap) || !r.Varint(&len)) return Bad();
    const uint64_t prev_smallest = f.ranges.back().smallest;
    // A gap of 0 still skips one packet: after a range starting at 90 the next ends at 88, with 89
    // missing, so parsed ranges never touch. A varint stays below 2^62, so gap + 2 cannot wrap.
    if (prev_smallest < gap + 2) return Bad();
    const uint64_t hi = prev_smallest - gap - 2;
    if (len > hi) return Bad();
    f.ranges.push_back(AckRange{hi - len, hi});
  }
  // The ECN counts follow the last range, so they can be read only after the loop.
  if (ecn && (!r.Varint(&f.ect0) || !r.Varint(&f.ect1) || !r.Varint(&f.ce))) return Bad();
  return f;
}

// The low three bits of the type say which fields are present: 0x0d has an offset and FIN but no
// length. An absent offset stays 0.
Result<Frame> ParseStream(Reader& r, uint64_t type) {
  StreamFrame f;
  f.fin = type & 0x01;
  if (!r.Varint(&f.stream_id)) return Bad();
  if ((type & 0x04) && !r.Varint(&f.offset)) return Bad();
  if (type & 0x02) {
    if (!r.VarintPrefixed(&f.data)) return Bad();
  } else {
    // Without a length the data run to the end of the payload, so nothing can follow this frame.
    r.Take(r.Remaining(), &f.data);
  }
  // Limits the end of the data, not just its start: offset 2^62-1 passes with no data and fails
  // with one byte.
  if (f.offset + f.data.size() > kMaxVarint) return Bad();
  return f;
}

}  // namespace

// Allocated once and never freed, so the reference stays valid even while static objects are
// destroyed at exit.
const Error& ErrFrameEncoding() {
  static const Error& e = *new Error(Error::Sentinel("quic: frame encoding error"));
  return e;
}

// If even the type cannot be read, *type is not written. STREAM, CRYPTO, NEW_TOKEN and DATAGRAM
// frames hold views, so the payload must outlive them; the reset token, path data and close reason
// are copied out.
Result<Frame> ParseFrame(Reader& r, uint64_t* type) {
  uint64_t t;
  if (!r.Varint(&t)) return Bad();
  *type = t;
  switch (t) {
    case ft::kPadding: {
      PaddingFrame f;
      // The type read has already consumed the first zero, which the default length of 1 counts.
      // Three zero bytes thus take two turns here and give length 3.
      while (!r.Empty() && r.Rest()[0] == 0) {
        r.Skip(1);
        ++f.length;
      }
      return f;
    }
    case ft::kPing: return PingFrame{};
    case ft::kAck:
    case ft::kAckEcn: return ParseAck(r, t == ft::kAckEcn);
    case ft::kResetStream: {
      ResetStreamFrame f;
      if (!r.Varint(&f.stream_id) || !r.Varint(&f.error_code) || !r.Varint(&f.final_size)) return Bad();
      return f;
    }
    case ft::kStopSending: {
      StopSendingFrame f;
      if (!r.Varint(&f.stream_id) || !r.Varint(&f.error_code)) return Bad();
      return f;
    }
    case ft::kCrypto: {
      CryptoFrame f;
      if (!r.Varint(&f.offset) || !r.VarintPrefixed(&f.data)) return Bad();
      if (f.offset + f.data.size() > kMaxVarint) return Bad();
      return f;
    }
    case ft::kNewToken: {
      NewTokenFrame f;
      // A length of 0 reads without error, so the empty token needs its own check.
      if (!r.VarintPrefixed(&f.token) || f.token.empty()) return Bad();
      return f;
    }
    case ft::kMaxData: {
      MaxDataFrame f;
      if (!r.Varint(&f.maximum)) return Bad();
      return f;
    }
    case ft::kMaxStreamData: {
      MaxStreamDataFrame f;
      if (!r.Varint(&f.stream_id) || !r.Varint(&f.maximum)) return Bad();
      return f;
    }
    case ft::kMaxStreamsBidi:
    case ft::kMaxStreamsUni: {
      MaxStreamsFrame f;
      f.bidi = ReadBidi(t, ft::kMaxStreamsBidi);
      // Exactly 2^60 passes. A stream ID has 62 bits, two of which give initiator and direction,
      // so no kind of stream can number more.
      if (!r.Varint(&f.maximum) || f.maximum > kMaxStreamCount) return Bad();
      return f;
    }
    case ft::kDataBlocked: {
      DataBlockedFrame f;
      if (!r.Varint(&f.limit)) return Bad();
      return f;
    }
    case ft::kStreamDataBlocked: {
      StreamDataBlockedFrame f;
      if (!r.Varint(&f.stream_id) || !r.Varint(&f.limit)) return Bad();
      return f;
    }
    case ft::kStreamsBlockedBidi:
    case ft::kStreamsBlockedUni: {
      StreamsBlockedFrame f;
      f.bidi = ReadBidi(t, ft::kStreamsBlockedBidi);
      if (!r.Varint(&f.limit) || f.limit > kMaxStreamCount) return Bad();
      return f;
    }
    case ft::kNewConnectionID: {
      NewConnectionIDFrame f;
      uint8_t len;
      ByteView id, token;
      if (!r.Varint(&f.sequence) || !r.Varint(&f.retire_prior_to) || !r.U8(&len)) return Bad();
      // Comes before the ID is taken, so a length out of range reaches neither Take nor
      // ConnectionID. retire_prior_to may equal the sequence: the frame can retire all earlier IDs
      // but not the one it brings.
      if (len == 0 || len > kMaxConnectionIDLength || f.retire_prior_to > f.sequence) return Bad();
      if (!r.Take(len, &id) || !r.Take(16, &token)) return Bad();
      f.id = ConnectionID(id);
      // The 16 bytes taken above match the size of reset_token; the copy itself checks no bound.
      std::copy(token.begin(), token.end(), f.reset_token.begin());
      return f;
    }
    case ft::kRetireConnectionID: {
      RetireConnectionIDFrame f;
      if (!r.Varint(&f.sequence)) return Bad();
      return f;
    }
    case ft::kPathChallenge:
    case ft::kPathResponse: {
      ByteView data;
      if (!r.Take(8, &data)) return Bad();
      std::array<uint8_t, 8> d;
      std::copy(data.begin(), data.end(), d.begin());
      if (t == ft::kPathChallenge) return PathChallengeFrame{d};
      return PathResponseFrame{d};
    }
    case ft::kConnectionClose:
    case ft::kApplicationClose: {
      ConnectionCloseFrame f;
      f.application = t == ft::kApplicationClose;
      ByteView reason;
      if (!r.Varint(&f.error_code)) return Bad();
      // An application close has no frame type field; reading one there would swallow the length
      // of the reason.
      if (!f.application && !r.Varint(&f.frame_type)) return Bad();
      if (!r.VarintPrefixed(&reason)) return Bad();
      f.reason.assign(reason.begin(), reason.end());
      return f;
    }
    case ft::kHandshakeDone: return HandshakeDoneFrame{};
    case ft::kDatagram: {
      DatagramFrame f;
      r.Take(r.Remaining(), &f.data);
      return f;
    }
    case ft::kDatagramWithLength: {
      DatagramFrame f;
      if (!r.VarintPrefixed(&f.data)) return Bad();
      return f;
    }
    default:
      // STREAM owns eight type numbers, 0x08 to 0x0f, because its flags are part of the type.
      if (t >= ft::kStream && t <= ft::kStream + 7) return ParseStream(r, t);
      return Bad();
  }
}

// Can differ from the type ParseFrame reported: a datagram read as 0x30 gives 0x31, and a STREAM
// frame read without a length gains 0x02. A new member of the variant needs an overload here and
// in WriteFrame, or std::visit does not compile.
uint64_t TypeOf(const Frame& frame) {
  struct Visitor {
    uint64_t operator()(const PaddingFrame&) const { return ft::kPadding; }
    uint64_t operator()(const PingFrame&) const { return ft::kPing; }
    uint64_t operator()(const AckFrame& f) const { return f.ecn ? ft::kAckEcn : ft::kAck; }
    uint64_t operator()(const ResetStreamFrame&) const { return ft::kResetStream; }
    uint64_t operator()(const StopSendingFrame&) const { return ft::kStopSending; }
    uint64_t operator()(const CryptoFrame&) const { return ft::kCrypto; }
    uint64_t operator()(const NewTokenFrame&) const { return ft::kNewToken; }
    uint64_t operator()(const StreamFrame& f) const {
      // Has to match the flags WriteStreamFrame sets when with_length is true. Offset 1000 with
      // FIN gives 0x0f; offset 0 without FIN gives 0x0a.
      return ft::kStream | 0x02 | (f.offset ? 0x04 : 0) | (f.fin ? 0x01 : 0);
    }
    uint64_t operator()(const MaxDataFrame&) const { return ft::kMaxData; }
    uint64_t operator()(const MaxStreamDataFrame&) const { return ft::kMaxStreamData; }
    uint64_t operator()(const MaxStreamsFrame& f) const { return f.bidi ? ft::kMaxStreamsBidi : ft::kMaxStreamsUni; }
    uint64_t operator()(const DataBlockedFrame&) const { return ft::kDataBlocked; }
    uint64_t operator()(const StreamDataBlockedFrame&) const { return ft::kStreamDataBlocked; }
    uint64_t operator()(const StreamsBlockedFrame& f) const {
      return f.bidi ? ft::kStreamsBlockedBidi : ft::kStreamsBlockedUni;
    }
    uint64_t operator()(const NewConnectionIDFrame&) const { return ft::kNewConnectionID; }
    uint64_t operator()(const RetireConnectionIDFrame&) const { return ft::kRetireConnectionID; }
    uint64_t operator()(const PathChallengeFrame&) const { return ft::kPathChallenge; }
    uint64_t operator()(const PathResponseFrame&) const { return ft::kPathResponse; }
    uint64_t operator()(const ConnectionCloseFrame& f) const {
      return f.application ? ft::kApplicationClose : ft::kConnectionClose;
    }
    uint64_t operator()(const HandshakeDoneFrame&) const { return ft::kHandshakeDone; }
    uint64_t operator()(const DatagramFrame&) const { return ft::kDatagramWithLength; }
  };
  return std::visit(Visitor{}, frame);
}

// Works by exclusion, so a type not listed here counts as ack-eliciting.
bool AckEliciting(uint64_t type) {
  return type != ft::kPadding && type != ft::kAck && type != ft::kAckEcn && type != ft::kConnectionClose &&
         type != ft::kApplicationClose;
}

// Initial and Handshake list what they admit, 0-RTT what it refuses, so a newly added type starts
// out refused in the first two and admitted in the third. Unknown types are turned away by
// ParseFrame, not here.
bool FrameAllowedIn(uint64_t type, PacketType packet) {
  switch (packet) {
    case PacketType::kInitial:
    case PacketType::kHandshake:
      return type == ft::kPadding || type == ft::kPing || type == ft::kAck || type == ft::kAckEcn ||
             type == ft::kCrypto || type == ft::kConnectionClose;
    case PacketType::kZeroRTT:
      return type != ft::kAck && type != ft::kAckEcn && type != ft::kCrypto && type != ft::kHandshakeDone &&
             type != ft::kNewToken && type != ft::kPathResponse && type != ft::kRetireConnectionID;
    case PacketType::kOneRTT: return true;
    default: return false;
  }
}

// With with_length false the reader takes all that follows as data, so this must be the last frame
// of the packet. A zero offset is left out together with its flag.
void WriteStreamFrame(Bytes& out, uint64_t stream_id, uint64_t offset, ByteView data, bool fin,
                      bool with_length) {
  Writer w(&out);
  w.Varint(ft::kStream | (offset ? 0x04 : 0) | (with_length ? 0x02 : 0) | (fin ? 0x01 : 0));
  w.Varint(stream_id);
  if (offset) w.Varint(offset);
  if (with_length) w.Varint(data.size());
  w.Append(data);
}

// Stream 4, offset 100 and 3 bytes of data take 1 + 1 + 2 + 1 = 5. The length field grows from one
// byte to two at 64 bytes of data, so the result holds only for the data_len given.
size_t StreamFrameOverhead(uint64_t stream_id, uint64_t offset, size_t data_len) {
  return 1 + VarintSize(stream_id) + (offset ? VarintSize(offset) : 0) + VarintSize(data_len);
}

bool WriteAckFrame(Bytes& out, std::span<const AckRange> ranges, uint64_t ack_delay, size_t max_bytes) {
  return WriteAck(out, ranges, ack_delay, max_bytes, nullptr);
}

// Further ranges go to a side buffer because their count precedes them on the wire and is known
// only when the loop ends. On false, out is unchanged. The ECN counts are not charged to
// max_bytes; the one caller that passes ecn sets no limit.
bool WriteAck(Bytes& out, std::span<const AckRange> ranges, uint64_t ack_delay, size_t max_bytes,
              const AckFrame* ecn) {
  if (ranges.empty()) return false;
  Bytes body;
  Writer b(&body);
  const AckRange& top = ranges.front();
  b.Varint(top.largest);
  b.Varint(ack_delay);
  // The count is patched below; reserve its widest encoding we allow.
  size_t count = 0;
  Bytes rest;
  Writer w(&rest);
  // Type byte, largest and delay, two bytes for the count, and the first range's length. A count
  // below 64 needs one byte, so the frame can end up a byte shorter than reckoned.
  const size_t fixed = 1 + body.size() + 2 + VarintSize(top.largest - top.smallest);
  if (fixed > max_bytes) return false;
  uint64_t prev_smallest = top.smallest;
  // Stops at 16383 further ranges, the most a two-byte varint can hold, which keeps the reserved 2
  // right.
  for (size_t i = 1; i < ranges.size() && i < 16384; ++i) {
    // The inverse of ParseAck: 90 to 100 followed by 50 to 80 gives 90 - 80 - 2 = 8. Neighbouring
    // ranges must have at least one packet missing between them, or the subtraction wraps.
    const uint64_t gap = prev_smallest - ranges[i].largest - 2;
    const uint64_t len = ranges[i].largest - ranges[i].smallest;
    const size_t need = VarintSize(gap) + VarintSize(len);
    // Ends the loop instead of trying smaller ranges further on, so what is left out is one
    // unbroken run of the oldest.
    if (fixed + rest.size() + need > max_bytes) break;
    w.Varint(gap);
    w.Varint(len);
    prev_smallest = ranges[i].smallest;
    ++count;
  }
  Writer o(&out);
  o.Varint(ecn ? ft::kAckEcn : ft::kAck);
  o.Append(body);
  o.Varint(count);
  o.Varint(top.largest - top.smallest);
  o.Append(rest);
  if (ecn) {
    o.Varint(ecn->ect0);
    o.Varint(ecn->ect1);
    o.Varint(ecn->ce);
  }
  return true;
}

void WriteFrame(Bytes& out, const Frame& frame) {
  Writer w(&out);
  struct Visitor {
    Bytes& out;
    Writer& w;
    // A padding frame is nothing but its zero type byte, so a run of length frames is that many
    // zeros.
    void operator()(const PaddingFrame& f) const { out.insert(out.end(), f.length, 0); }
    void operator()(const PingFrame&) const { w.Varint(ft::kPing); }
    void operator()(const AckFrame& f) const {
      WriteAck(out, f.ranges, f.ack_delay, SIZE_MAX, f.ecn ? &f : nullptr);
    }
    void operator()(const ResetStreamFrame& f) const {
      w.Varint(ft::kResetStream);
      w.Varint(f.stream_id);
      w.Varint(f.error_code);
      w.Varint(f.final_size);
    }
    void operator()(const StopSendingFrame& f) const {
      w.Varint(ft::kStopSending);
      w.Varint(f.stream_id);
      w.Varint(f.error_code);
    }
    void operator()(const CryptoFrame& f) const {
      w.Varint(ft::kCrypto);
      w.Varint(f.offset);
      w.VarintPrefixed(f.data);
    }
    void operator()(const NewTokenFrame& f) const {
      w.Varint(ft::kNewToken);
      w.VarintPrefixed(f.token);
    }
    void operator()(const StreamFrame& f) const { WriteStreamFrame(out, f.stream_id, f.offset, f.data, f.fin, true); }
    void operator()(const MaxDataFrame& f) const {
      w.Varint(ft::kMaxData);
      w.Varint(f.maximum);
    }
    void operator()(const MaxStreamDataFrame& f) const {
      w.Varint(ft::kMaxStreamData);
      w.Varint(f.stream_id);
      w.Varint(f.maximum);
    }
    void operator()(const MaxStreamsFrame& f) const {
      w.Varint(f.bidi ? ft::kMaxStreamsBidi : ft::kMaxStreamsUni);
      w.Varint(f.maximum);
    }
    void operator()(const DataBlockedFrame& f) const {
      w.Varint(ft::kDataBlocked);
      w.Varint(f.limit);
    }
    void operator()(const StreamDataBlockedFrame& f) const {
      w.Varint(ft::kStreamDataBlocked);
      w.Varint(f.stream_id);
      w.Varint(f.limit);
    }
    void operator()(const StreamsBlockedFrame& f) const {
      w.Varint(f.bidi ? ft::kStreamsBlockedBidi : ft::kStreamsBlockedUni);
      w.Varint(f.limit);
    }
    void operator()(const NewConnectionIDFrame& f) const {
      w.Varint(ft::kNewConnectionID);
      w.Varint(f.sequence);
      w.Varint(f.retire_prior_to);
      // A plain byte, not a varint, as ParseFrame reads it with U8.
      w.U8(static_cast<uint8_t>(f.id.size()));
      w.Append(f.id.View());
      w.Append(f.reset_token);
    }
    void operator()(const RetireConnectionIDFrame& f) const {
      w.Varint(ft::kRetireConnectionID);
      w.Varint(f.sequence);
    }
    void operator()(const PathChallengeFrame& f) const {
      w.Varint(ft::kPathChallenge);
      w.Append(f.data);
    }
    void operator()(const PathResponseFrame& f) const {
      w.Varint(ft::kPathResponse);
      w.Append(f.data);
    }
    void operator()(const ConnectionCloseFrame& f) const {
      w.Varint(f.application ? ft::kApplicationClose : ft::kConnectionClose);
      w.Varint(f.error_code);
      if (!f.application) w.Varint(f.frame_type);
      w.VarintPrefixed(ByteView(reinterpret_cast<const uint8_t*>(f.reason.data()), f.reason.size()));
    }
    void operator()(const HandshakeDoneFrame&) const { w.Varint(ft::kHandshakeDone); }
    void operator()(const DatagramFrame& f) const {
      w.Varint(ft::kDatagramWithLength);
      w.VarintPrefixed(f.data);
    }
  };
  std::visit(Visitor{out, w}, frame);
}

}  // namespace tarvok::lib::quic
