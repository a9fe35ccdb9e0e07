/*
 * Multiplexes TCP, UDP and XUDP streams over one byte connection as length-prefixed frames.
 * AppendFrame and DecodeFrame handle the wire form, while stream heads and packet records are the
 * form a session's user reads and writes. Write gathers bytes in a stream's pending buffer, Flush
 * turns them into frames in out_, and TakeOutput hands those over. Receive runs the other way,
 * through Handle and Deliver into a stream's queue, which Read drains. The decoders answer bad
 * bytes with an error and incomplete ones with an empty optional. XudpReader decodes XUDP replies
 * without a session.
 */
#include "lib/vmess/mux.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tarvok::lib::vmess::mux {

namespace {

using lib::mux::StreamId;
using lib::mux::StreamInfo;
using lib::mux::detail::Load16BE;
using lib::mux::detail::Store16BE;
using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::ErrEOF;
using lib::runtime::Fail;

// Address types on the VMess wire.
constexpr uint8_t kWireIPv4 = 1;
constexpr uint8_t kWireDomain = 2;
constexpr uint8_t kWireIPv6 = 3;

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Port, then the address in its wire type.
Status PutAddrPort(const SocksAddr& a, std::vector<uint8_t>& out) {
  // High byte first: port 443 goes out as 0x01 0xbb.
  out.push_back(uint8_t(a.port >> 8));
  out.push_back(uint8_t(a.port));
  switch (a.type) {
    case SocksAddr::kIPv4:
      out.push_back(kWireIPv4);
      out.insert(out.end(), a.ip.begin(), a.ip.begin() + 4);
      return {};
    case SocksAddr::kIPv6:
      out.push_back(kWireIPv6);
      out.insert(out.end(), a.ip.begin(), a.ip.end());
      return {};
    case SocksAddr::kDomain:
      // The length travels in one byte, so 256 would wrap to 0, and GetAddrPort refuses an empty
      // domain.
      if (a.host.empty() || a.host.size() > 255) {
        return Fail(Errorf("mux: domain length {} out of range", a.host.size()));
      }
      out.push_back(kWireDomain);
      out.push_back(uint8_t(a.host.size()));
      out.insert(out.end(), a.host.begin(), a.host.end());
      return {};
    default:
      return Fail(Errorf("mux: unknown address type {}", a.type));
  }
}

// Port and address at the front of a metadata remainder that must hold them
// whole.
Result<Decoded<SocksAddr>> GetAddrPort(std::span<const uint8_t> b) {
  // Two port bytes, the type and one more. The fourth byte lets the domain case read its length at
  // b[3] without a check of its own.
  if (b.size() < 4) return Fail("mux: truncated metadata");
  SocksAddr a;
  a.port = Load16BE(b.data());
  size_t used = 3;
  switch (b[2]) {
    case kWireIPv4:
      if (b.size() < used + 4) return Fail("mux: truncated metadata");
      a.type = SocksAddr::kIPv4;
      std::copy_n(b.begin() + used, 4, a.ip.begin());
      used += 4;
      break;
    case kWireIPv6:
      if (b.size() < used + 16) return Fail("mux: truncated metadata");
      a.type = SocksAddr::kIPv6;
      std::copy_n(b.begin() + used, 16, a.ip.begin());
      used += 16;
      break;
    case kWireDomain: {
      const size_t n = b[used];
      if (n == 0) return Fail("mux: empty domain");
      // For "example.com" this asks for 3 + 1 + 11 = 15 bytes.
      if (b.size() < used + 1 + n) return Fail("mux: truncated metadata");
      a.type = SocksAddr::kDomain;
      a.host.assign(reinterpret_cast<const char*>(b.data()) + used + 1, n);
      used += 1 + n;
      break;
    }
    default:
      return Fail(Errorf("mux: unknown address type {}", b[2]));
  }
  return Decoded<SocksAddr>{std::move(a), used};
}

}  // namespace

// Adds one frame to the end of out, or leaves the contents of out as they were on failure. The
// metadata is written behind a two-byte gap, because its length is known only once the address has
// been encoded.
Status AppendFrame(std::vector<uint8_t>& out, const FrameMeta& meta, std::span<const uint8_t> data) {
  if (data.size() > 0xffff) return Fail(Errorf("mux: data length {} out of range", data.size()));
  if (meta.status == FrameStatus::kNew && !meta.network) return Fail("mux: New frame without a target");
  const size_t start = out.size();
  out.reserve(start + 2 + 32 + 2 + data.size());
  out.resize(start + 2);
  out.push_back(uint8_t(meta.session_id >> 8));
  out.push_back(uint8_t(meta.session_id));
  out.push_back(uint8_t(meta.status));
  // The caller can set kOptionData with empty data. The frame then carries a length of 0, which is
  // how an empty datagram stays distinct from a frame without data.
  const bool with_data = !data.empty() || (meta.option & kOptionData) != 0;
  out.push_back(uint8_t(meta.option | (with_data ? kOptionData : 0)));
  if (meta.network) {
    out.push_back(uint8_t(*meta.network));
    if (Status st = PutAddrPort(meta.target, out); !st) {
      // Cuts off the half-written frame, since out may already hold earlier frames that the peer
      // must still be able to decode.
      out.resize(start);
      return Fail(st.error());
    }
    if (meta.global_id) Append(out, *meta.global_id);
  }
  // Counts the metadata alone, without these two bytes or the data. A New frame to an IPv4 target
  // without a global id has 4 + 1 + 2 + 1 + 4 = 12.
  Store16BE(out.data() + start, uint16_t(out.size() - start - 2));
  if (with_data) {
    out.push_back(uint8_t(data.size() >> 8));
    out.push_back(uint8_t(data.size()));
    Append(out, data);
  }
  return {};
}

Result<std::vector<uint8_t>> EncodeFrame(const FrameMeta& meta, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  if (Status st = AppendFrame(out, meta, data); !st) return Fail(st.error());
  return out;
}

// Decodes the frame at the front of bytes and reports how many bytes it took. An empty optional
// means the frame is not complete yet: the caller keeps the bytes and calls again with more, and
// decoding restarts from the beginning.
DecodeResult<Frame> DecodeFrame(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const size_t meta_len = Load16BE(bytes.data());
  // Judged before waiting for the rest, so a bad length fails at once instead of stalling the
  // connection. Four bytes are the id, status and option, which makes the reads of m[2] and m[3]
  // below valid.
  if (meta_len < 4 || meta_len > kMaxMetadataLength) {
    return Fail(Errorf("mux: metadata length {} out of range", meta_len));
  }
  if (bytes.size() < 2 + meta_len) return std::nullopt;
  std::span<const uint8_t> m = bytes.subspan(2, meta_len);
  Frame f;
  f.meta.session_id = Load16BE(m.data());
  const uint8_t status = m[2];
  if (status < uint8_t(FrameStatus::kNew) || status > uint8_t(FrameStatus::kKeepAlive)) {
    return Fail(Errorf("mux: unknown frame status {}", status));
  }
  f.meta.status = FrameStatus(status);
  f.meta.option = m[3];
  // New frames carry the target; Keep frames carry an address only in XUDP,
  // and then say so with the UDP network byte. Other statuses carry none,
  // and bytes after what a frame carries are ignored, as deployed peers do.
  const bool has_target =
      f.meta.status == FrameStatus::kNew ||
      (f.meta.status == FrameStatus::kKeep && m.size() > 4 && m[4] == uint8_t(Network::kUDP));
  if (has_target) {
    // Only a New frame can fail here: a Keep frame counts as having a target only after its fifth
    // byte was seen.
    if (m.size() < 5) return Fail("mux: truncated metadata");
    if (m[4] != uint8_t(Network::kTCP) && m[4] != uint8_t(Network::kUDP)) {
      return Fail(Errorf("mux: unknown network {}", m[4]));
    }
    f.meta.network = Network(m[4]);
    auto addr = GetAddrPort(m.subspan(5));
    if (!addr) return Fail(addr.error());
    f.meta.target = std::move(addr->value);
    std::span<const uint8_t> rest = m.subspan(5 + addr->consumed);
    // The global id has no marker of its own and is recognised by being exactly eight bytes after
    // the address. With an IPv4 target the metadata is then 12 + 8 = 20 bytes long.
    if (f.meta.status == FrameStatus::kNew && f.meta.network == Network::kUDP &&
        rest.size() == 8) {
      GlobalID id;
      std::copy(rest.begin(), rest.end(), id.begin());
      f.meta.global_id = id;
    }
  }
  size_t used = 2 + meta_len;
  // The data has its own two-byte length, outside meta_len. A Keep frame with 3 bytes of stream
  // data takes 2 + 4 + 2 + 3 = 11 bytes in all.
  if (f.meta.option & kOptionData) {
    if (bytes.size() < used + 2) return std::nullopt;
    const size_t n = Load16BE(bytes.data() + used);
    if (bytes.size() < used + 2 + n) return std::nullopt;
    f.data.assign(bytes.begin() + used + 2, bytes.begin() + used + 2 + n);
    used += 2 + n;
  }
  return Decoded<Frame>{std::move(f), used};
}

Result<std::vector<uint8_t>> EncodeXudpPacket(bool first, const GlobalID& global_id,
                                              const SocksAddr& destination,
                                              std::span<const uint8_t> payload) {
  // XUDP packets use session id 0, which Open skips. Each packet names its own destination, but
  // the global id goes out with the first one alone.
  FrameMeta meta;
  meta.session_id = 0;
  meta.status = first ? FrameStatus::kNew : FrameStatus::kKeep;
  meta.option = kOptionData;
  meta.network = Network::kUDP;
  meta.target = destination;
  if (first) meta.global_id = global_id;
  return EncodeFrame(meta, payload);
}

Result<std::optional<XudpPacket>> XudpReader::Next() {
  // dead_ is a Status: success means the reader still works. Once it holds an error, each later
  // call returns that same error and decodes nothing more.
  if (!dead_) return Fail(dead_.error());
  for (;;) {
    auto decoded = DecodeFrame(std::span(buf_).subspan(head_));
    if (!decoded) {
      dead_ = Fail(decoded.error());
      return Fail(decoded.error());
    }
    if (!*decoded) {
      // Keep the buffer from growing with consumed frames.
      if (head_ > 0 && head_ * 2 >= buf_.size()) {
        // Waits until at least half the buffer is consumed, so an erase moves no more bytes than
        // it frees. Of 100 bytes, 40 consumed ones stay, while 50 are cut.
        buf_.erase(buf_.begin(), buf_.begin() + head_);
        head_ = 0;
      }
      return std::nullopt;
    }
    Frame f = std::move((*decoded)->value);
    head_ += (*decoded)->consumed;
    switch (f.meta.status) {
      case FrameStatus::kNew:
        dead_ = Fail("mux: unexpected New frame from the server");
        return Fail(dead_.error());
      case FrameStatus::kEnd:
        // An End without the error option is an orderly finish and shows up as EOF, so callers can
        // tell it from a failure.
        dead_ = Fail((f.meta.option & kOptionError) ? lib::runtime::Error::New("mux: remote closed")
                                                    : ErrEOF());
        return Fail(dead_.error());
      case FrameStatus::kKeepAlive:
        continue;
      case FrameStatus::kKeep:
        if (f.meta.option & kOptionError) {
          dead_ = Fail("mux: remote closed");
          return Fail(dead_.error());
        }
        // Tests the option and not the data size, so that an empty datagram still reaches the
        // caller.
        if (!(f.meta.option & kOptionData)) continue;
        // A reply that names no address is credited to first_.
        return XudpPacket{f.meta.network ? f.meta.target : first_, std::move(f.data)};
    }
  }
}

Result<std::vector<uint8_t>> EncodeStreamHead(const StreamHead& head) {
  std::vector<uint8_t> out;
  out.push_back(uint8_t(head.kind));
  // The global id sits between the kind and the target for XUDP only, and DecodeStreamHead relies
  // on the kind byte to know whether to expect it.
  if (head.kind == StreamKind::kXUDP) Append(out, head.global_id);
  if (Status st = lib::mux::session::EncodeSocksAddr(head.target, out); !st) return Fail(st.error());
  return out;
}

// Reads the kind, the global id for XUDP, then the target. An unknown kind fails on the first
// byte, while a head cut short gives an empty optional so that Flush can wait for more.
DecodeResult<StreamHead> DecodeStreamHead(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  StreamHead head;
  if (bytes[0] < uint8_t(StreamKind::kTCP) || bytes[0] > uint8_t(StreamKind::kXUDP)) {
    return Fail(Errorf("mux: unknown stream kind {}", bytes[0]));
  }
  head.kind = StreamKind(bytes[0]);
  size_t used = 1;
  if (head.kind == StreamKind::kXUDP) {
    if (bytes.size() < used + 8) return std::nullopt;
    std::copy_n(bytes.begin() + used, 8, head.global_id.begin());
    used += 8;
  }
  auto addr = lib::mux::session::DecodeSocksAddr(bytes.subspan(used));
  if (!addr) return Fail(addr.error());
  if (!*addr) return std::nullopt;
  head.target = std::move((*addr)->value);
  used += (*addr)->consumed;
  return Decoded<StreamHead>{std::move(head), used};
}

Result<std::vector<uint8_t>> EncodePacketRecord(const SocksAddr& addr,
                                                std::span<const uint8_t> payload) {
  // The record holds the address, a two-byte length and the payload. The length keeps datagram
  // boundaries intact while records pass through a plain byte queue.
  if (payload.size() > 0xffff) return Fail(Errorf("mux: datagram length {} out of range", payload.size()));
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 24);
  if (Status st = lib::mux::session::EncodeSocksAddr(addr, out); !st) return Fail(st.error());
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  Append(out, payload);
  return out;
}

DecodeResult<PacketRecord> DecodePacketRecord(std::span<const uint8_t> bytes) {
  auto addr = lib::mux::session::DecodeSocksAddr(bytes);
  if (!addr) return Fail(addr.error());
  if (!*addr) return std::nullopt;
  size_t used = (*addr)->consumed;
  if (bytes.size() < used + 2) return std::nullopt;
  const size_t n = Load16BE(bytes.data() + used);
  used += 2;
  if (bytes.size() < used + n) return std::nullopt;
  PacketRecord r{std::move((*addr)->value), {}};
  r.payload.assign(bytes.begin() + used, bytes.begin() + used + n);
  return Decoded<PacketRecord>{std::move(r), used + n};
}

namespace {

// One session's state on this side. peer_fin and local_fin close the two directions separately,
// while reset ends both; the entry stays in streams_ until Close, so input already queued can
// still be read.
struct Stream {
  uint16_t wire_id = 0;
  bool head_known = false;  // client: the user has written the whole head
  StreamHead head;
  bool opened = false;      // the New frame went out (client) or came in (server)
  bool first_sent = false;  // a client UDP stream sent its first datagram
  // Bytes for Read: raw data for TCP, packet records for the other kinds, with the encoded head in
  // front on a server.
  lib::mux::detail::ByteQueue in;
  std::vector<uint8_t> pending;  // written bytes of an incomplete head or record
  bool peer_fin = false;
  bool reset = false;
  // Set by EmitEnd even when no End frame goes out, so it also stops later writes on a stream that
  // never opened.
  bool local_fin = false;
};

// Either end of a multiplexed connection. Users hold StreamIds while the wire has 16-bit ids, and
// by_wire_ links the two. Receive and TakeOutput do no I/O themselves: the owner moves the bytes,
// checks WantsInput before reading more, and learns from TakeChanged which streams to look at.
class MuxCoolSession final : public lib::mux::Session {
 public:
  explicit MuxCoolSession(const SessionConfig& c) : cfg_(c) {}

  Status Receive(std::span<const uint8_t> bytes) override {
    if (dead_) return Fail("mux: session closed");
    Append(in_, bytes);
    size_t head = 0;
    Status st;
    for (;;) {
      auto decoded = DecodeFrame(std::span(in_).subspan(head));
      if (!decoded) {
        st = Fail(decoded.error());
        break;
      }
      if (!*decoded) break;
      head += (*decoded)->consumed;
      if (st = Handle(std::move((*decoded)->value)); !st) break;
    }
    // Removes all decoded frames in one erase, including those handled before a bad one. What
    // remains is the start of a frame, to be completed by the next call.
    in_.erase(in_.begin(), in_.begin() + head);
    if (!st) Kill();
    return st;
  }

  // Receive does not check these limits itself. The caller must ask before it reads, and a single
  // Receive can still carry buffered_ past the maximum.
  bool WantsInput() const override {
    return !dead_ && buffered_ < cfg_.max_receive_buffer && accept_.size() < cfg_.accept_backlog;
  }
  bool HasOutput() const override { return !out_.empty(); }
  std::vector<uint8_t> TakeOutput() override { return std::exchange(out_, {}); }

  Result<StreamId> Open() override {
    if (!cfg_.client) return Fail("mux: a server opens no sessions");
    if (dead_) return Fail("mux: session closed");
    if (streams_.size() >= cfg_.max_sessions) return Fail("mux: too many sessions");
    // Ids count up from 1 and wrap, skipping those in use; 0 is XUDP's.
    for (int tries = 0; tries < 0x10000; ++tries) {
      const uint16_t wire = next_wire_++;
      if (wire == 0 || by_wire_.contains(wire) || zombies_.contains(wire)) continue;
      const StreamId id = next_id_++;
      // Nothing is sent yet: the New frame waits until Flush has the head, and for UDP kinds a
      // first datagram too.
      streams_[id].wire_id = wire;
      by_wire_[wire] = id;
      return id;
    }
    return Fail("mux: session ids exhausted");
  }

  std::optional<StreamId> Accept() override {
    while (!accept_.empty()) {
      const StreamId id = accept_.front();
      accept_.pop_front();
      // A stream may have been closed between arriving and being accepted; its stale id is passed
      // over.
      if (streams_.contains(id)) return id;
    }
    return std::nullopt;
  }

  size_t Read(StreamId id, std::span<uint8_t> out) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    const size_t n = it->second.in.Take(out);
    buffered_ -= n;
    return n;
  }

  size_t Write(StreamId id, std::span<const uint8_t> data) override {
    auto it = streams_.find(id);
    if (dead_ || it == streams_.end()) return 0;
    Stream& s = it->second;
    if (s.local_fin || s.reset) return 0;
    const size_t room = OutputRoom();
    // A return of 0 here means the output is full and the caller should retry after TakeOutput. A
    // short count means only that many bytes were taken.
    if (room == 0) return 0;
    const size_t taken = std::min(room, data.size());
    Append(s.pending, data.first(taken));
    // Flush can emit good frames before it meets a bad record, and those stay in out_, followed by
    // the End with the error option.
    if (Status st = Flush(s); !st) {
      // What the user wrote cannot go on the wire: the stream fails.
      s.reset = true;
      s.pending.clear();
      EmitEnd(s, true);
    }
    changed_.insert(id);
    return taken;
  }

  void CloseWrite(StreamId id) override {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.local_fin) return;
    EmitEnd(it->second, false);
  }

  void Close(StreamId id) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& s = it->second;
    // Throwing away input that nobody read counts as an error, so the peer can tell it from a
    // clean close.
    EmitEnd(s, s.in.Size() > 0);
    buffered_ -= s.in.Size();
    // Until the peer ends it too, frames in flight for the id are dropped
    // quietly instead of being answered.
    if (!s.peer_fin && !s.reset && s.opened && !dead_) zombies_.insert(s.wire_id);
    // After HandleNew has replaced this stream, the wire id may belong to a newer one, whose entry
    // must stay.
    if (auto w = by_wire_.find(s.wire_id); w != by_wire_.end() && w->second == id) by_wire_.erase(w);
    streams_.erase(it);
  }

  StreamInfo Info(StreamId id) const override {
    auto it = streams_.find(id);
    // An id that was closed or never existed looks reset, so a caller holding a stale id stops
    // using it.
    if (it == streams_.end()) return {.reset = true};
    const Stream& s = it->second;
    StreamInfo info{.exists = true,
                    .peer_fin = s.peer_fin,
                    .reset = s.reset || dead_,
                    .readable = s.in.Size()};
    // The output room is shared: each writable stream reports the same figure, and a write on one
    // lowers it for the others.
    if (!dead_ && !s.local_fin && !s.reset) info.writable = OutputRoom();
    return info;
  }

  std::vector<StreamId> TakeChanged() override {
    // Close does not take its id out of changed_, so the list can name streams that are already
    // gone.
    std::vector<StreamId> out(changed_.begin(), changed_.end());
    changed_.clear();
    return out;
  }
  size_t NumStreams() const override { return streams_.size(); }
  bool CanOpen() const override {
    return cfg_.client && !dead_ && streams_.size() < cfg_.max_sessions;
  }
  bool Dead() const override { return dead_; }
  size_t Buffered() const override { return buffered_; }
  std::optional<size_t> SharedOutputRoom() const override { return OutputRoom(); }

 private:
  // Frame headers can push out_ past max_output, so the comparison comes first; the unsigned
  // subtraction would otherwise wrap to a huge value.
  size_t OutputRoom() const { return out_.size() >= cfg_.max_output ? 0 : cfg_.max_output - out_.size(); }

  void Kill() {
    dead_ = true;
    // Info reports each stream as reset from now on, and marking them changed makes their users
    // look.
    for (auto& [id, s] : streams_) changed_.insert(id);
  }

  void Emit(const FrameMeta& meta, std::span<const uint8_t> data = {}) {
    // Our own frames always encode: targets were checked when they came in.
    (void)AppendFrame(out_, meta, data);
  }

  void EmitEnd(Stream& s, bool error) {
    if (s.local_fin) return;
    s.local_fin = true;
    // A peer that never saw a New frame does not know the id, so there is nothing to end on the
    // wire.
    if (dead_ || !s.opened) return;
    FrameMeta meta;
    meta.session_id = s.wire_id;
    meta.status = FrameStatus::kEnd;
    meta.option = error ? kOptionError : 0;
    Emit(meta);
  }

  // The frame metadata of our next data frame on s.
  FrameMeta DataMeta(Stream& s, const SocksAddr* addr) {
    FrameMeta meta;
    meta.session_id = s.wire_id;
    meta.status = FrameStatus::kKeep;
    meta.option = kOptionData;
    const bool xudp = s.head.kind == StreamKind::kXUDP;
    // For the UDP kinds, the client's New frame is the first datagram itself. Plain UDP names the
    // target from the head, and XUDP the address of this datagram. Later plain UDP frames carry no
    // address, while XUDP ones repeat theirs each time.
    if (cfg_.client && s.head.kind != StreamKind::kTCP && !s.first_sent) {
      meta.status = FrameStatus::kNew;
      meta.network = Network::kUDP;
      meta.target = xudp ? *addr : s.head.target;
      if (xudp) meta.global_id = s.head.global_id;
      s.first_sent = true;
      s.opened = true;
    } else if (xudp) {
      meta.network = Network::kUDP;
      meta.target = *addr;
    }
    return meta;
  }

  // Turns what the user wrote on s into frames: the head (client), then
  // stream data or whole datagram records.
  Status Flush(Stream& s) {
    size_t used = 0;
    std::span<const uint8_t> p(s.pending);
    if (!s.head_known) {
      if (!cfg_.client) return Fail("mux: a server writes no head");
      auto head = DecodeStreamHead(p);
      if (!head) return Fail(head.error());
      // An incomplete head stays in pending and is decoded from its start again on the next write.
      if (!*head) return {};
      s.head = std::move((*head)->value);
      s.head_known = true;
      used = (*head)->consumed;
      if (s.head.kind == StreamKind::kTCP) {
        // The server learns of the session at once: a protocol where it
        // speaks first must not wait for our first byte.
        FrameMeta meta;
        meta.session_id = s.wire_id;
        meta.status = FrameStatus::kNew;
        meta.network = Network::kTCP;
        meta.target = s.head.target;
        Emit(meta);
        s.opened = true;
      }
    }
    if (s.head.kind == StreamKind::kTCP) {
      while (used < p.size()) {
        // Stream data has no boundaries to keep, so a long write is cut into chunks; a datagram
        // always goes out as one frame.
        const size_t k = std::min(p.size() - used, kMaxStreamChunk);
        Emit(DataMeta(s, nullptr), p.subspan(used, k));
        used += k;
      }
    } else {
      for (;;) {
        auto record = DecodePacketRecord(p.subspan(used));
        if (!record) return Fail(record.error());
        if (!*record) break;
        const PacketRecord& r = (*record)->value;
        // Has to be refused here: Emit ignores AppendFrame's result, so the datagram would vanish
        // without the stream failing.
        if (r.addr.type == SocksAddr::kDomain && (r.addr.host.empty() || r.addr.host.size() > 255)) {
          return Fail("mux: bad datagram address");
        }
        Emit(DataMeta(s, &r.addr), r.payload);
        used += (*record)->consumed;
      }
    }
    // Comes last because p is a view into pending. An incomplete record at the end is kept for the
    // next write.
    s.pending.erase(s.pending.begin(), s.pending.begin() + used);
    return {};
  }

  void Deliver(StreamId id, Stream& s, const Frame& f) {
    // Data after the peer's End or a reset is dropped, so a reader that has seen the end gets
    // nothing more.
    if (s.peer_fin || s.reset) return;
    if (s.head.kind == StreamKind::kTCP) {
      s.in.Append(f.data);
      buffered_ += f.data.size();
    } else {
      // A frame without an address comes from the stream's own target, as with plain UDP replies.
      // Each record therefore has a source, whichever form the peer used.
      const SocksAddr& from = f.meta.network ? f.meta.target : s.head.target;
      auto record = EncodePacketRecord(from, f.data);
      if (!record) return;
      s.in.Append(*record);
      buffered_ += record->size();
    }
    changed_.insert(id);
  }

  void ReplyEnd(uint16_t wire, bool error) {
    FrameMeta meta;
    meta.session_id = wire;
    meta.status = FrameStatus::kEnd;
    meta.option = error ? kOptionError : 0;
    Emit(meta);
  }

  Status Handle(Frame f) {
    // Finds the stream that holds the wire id now; s stays null for an id that is unknown or
    // already closed here. Such ids are normal while frames cross on the way, so they do not end
    // the whole session.
    const uint16_t wire = f.meta.session_id;
    auto found = by_wire_.find(wire);
    Stream* s = nullptr;
    StreamId id = 0;
    if (found != by_wire_.end()) {
      id = found->second;
      s = &streams_.at(id);
    }
    switch (f.meta.status) {
      case FrameStatus::kKeepAlive:
        return {};
      case FrameStatus::kNew:
        if (cfg_.client) return {};  // a server opens nothing; deployed clients ignore it
        return HandleNew(std::move(f), s, id);
      case FrameStatus::kEnd:
        if (s) {
          // The stream is only marked, so its queued input can still be read. For an id closed
          // here first, this End removes it from zombies_ and Open may use it again.
          s->peer_fin = true;
          if (f.meta.option & kOptionError) s->reset = true;
          changed_.insert(id);
        } else {
          zombies_.erase(wire);
        }
        return {};
      case FrameStatus::kKeep:
        if (!s) {
          // Nobody listens to this id (any more): the peer is told to stop,
          // unless we ended it ourselves and this was still on its way.
          if (!zombies_.contains(wire)) ReplyEnd(wire, false);
          return {};
        }
        if (f.meta.option & kOptionError) {
          // The error option wins over any data in the same frame, which is not delivered.
          s->reset = true;
          changed_.insert(id);
          return {};
        }
        if (f.meta.option & kOptionData) Deliver(id, *s, f);
        return {};
    }
    return {};
  }

  Status HandleNew(Frame f, Stream* old, StreamId old_id) {
    const uint16_t wire = f.meta.session_id;
    if (old) {
      // The peer reused an id it still holds open: the old session is gone.
      // Its End would now name the new session: it sends none.
      old->reset = true;
      old->local_fin = true;
      // Once the queue is empty, a later Close of the old stream subtracts 0 from buffered_ and
      // not the same bytes twice.
      buffered_ -= old->in.Size();
      old->in.Clear();
      changed_.insert(old_id);
      by_wire_.erase(wire);
    }
    zombies_.erase(wire);
    // Refuses this one stream with an error End; the others on the connection go on.
    if (streams_.size() >= cfg_.max_sessions || accept_.size() >= cfg_.accept_backlog) {
      ReplyEnd(wire, true);
      return {};
    }
    const StreamId id = next_id_++;
    Stream& s = streams_[id];
    s.wire_id = wire;
    s.opened = true;
    s.head_known = true;
    s.head.target = f.meta.target;
    if (f.meta.network == Network::kTCP) {
      s.head.kind = StreamKind::kTCP;
    } else if (f.meta.global_id) {
      s.head.kind = StreamKind::kXUDP;
      s.head.global_id = *f.meta.global_id;
    } else {
      s.head.kind = StreamKind::kUDP;
    }
    auto head = EncodeStreamHead(s.head);
    if (!head) {
      // by_wire_ and accept_ have no entry for the stream yet, so removing it from streams_ undoes
      // everything.
      streams_.erase(id);
      ReplyEnd(wire, true);
      return {};
    }
    // The head must be queued before Deliver adds the frame's data, since the reader learns the
    // kind and target from the front of the queue.
    s.in.Append(*head);
    buffered_ += head->size();
    by_wire_[wire] = id;
    accept_.push_back(id);
    if (f.meta.option & kOptionData) Deliver(id, s, f);
    changed_.insert(id);
    return {};
  }

  const SessionConfig cfg_;
  std::vector<uint8_t> in_;   // an incomplete frame
  std::vector<uint8_t> out_;  // frames not yet taken
  std::map<StreamId, Stream> streams_;
  // Holds the current owner of each wire id. A replaced stream remains in streams_ without an
  // entry here, so new frames no longer reach it.
  std::unordered_map<uint16_t, StreamId> by_wire_;
  // Ids we ended while the peer had not: their frames still in flight are
  // dropped without an answer. At most one per id.
  std::unordered_set<uint16_t> zombies_;
  std::deque<StreamId> accept_;
  std::set<StreamId> changed_;
  // Ids the pump sees are never reused, so a stream object of an ended
  // session never touches the session that took over its wire id.
  StreamId next_id_ = 1;
  uint16_t next_wire_ = 1;
  // The sum of in.Size() over streams_. Whatever adds to, drains or clears a queue must adjust it
  // too, or WantsInput stalls or overfills the session.
  size_t buffered_ = 0;
  bool dead_ = false;
};

}  // namespace

// The session keeps its own copy of config, so later changes to the caller's object do not reach
// it.
std::unique_ptr<lib::mux::Session> NewSession(const SessionConfig& config) {
  return std::make_unique<MuxCoolSession>(config);
}

}  // namespace tarvok::lib::vmess::mux
