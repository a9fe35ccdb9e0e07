/*
 * Translates TransportParameters to and from the run of id, length and value entries carried in
 * the TLS handshake. The encoder skips values equal to their defaults and the decoder starts from
 * a default-constructed struct, so an absent entry and a default one decode alike. Integers are
 * varints nested inside a length-prefixed value, which lets a reader step over an entry it does
 * not know. Decoding stops at the first bad entry and returns only an error, so a half-filled
 * struct never reaches the caller.
 */
#include "lib/quic/transport_params.h"

#include <set>

namespace tarvok::lib::quic {
namespace {

// Ids up to kRetryScid have no gaps, and the decoder's test for known ids relies on that. An id
// added above it needs its own term there, or its repeats go unnoticed.
enum : uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// Wraps the sentinel so callers can match the error with Is, while the text still names the
// offending parameter.
std::unexpected<Error> Bad(std::string_view what) {
  return Fail(Error::Wrap(fmt::format("quic: transport parameter error: {}", what), ErrTransportParameter()));
}

// The length is that of the encoded varint, not of the number's type: 1200 under id 0x03 becomes
// 03 02 44 b0. A value above kMaxVarint makes Writer::Varint throw.
void PutInt(Writer& w, uint64_t id, uint64_t v) {
  w.Varint(id);
  w.Varint(VarintSize(v));
  w.Varint(v);
}

void PutBytes(Writer& w, uint64_t id, ByteView v) {
  w.Varint(id);
  w.VarintPrefixed(v);
}

// The varint must fill the value exactly. With trailing bytes, *out has already been written when
// this returns false, so callers must drop it on failure.
bool ReadInt(ByteView value, uint64_t* out) {
  Reader r(value);
  return r.Varint(out) && r.Empty();
}

}  // namespace

// The object is allocated once and never freed, so the reference stays valid even while other
// statics are being destroyed at exit.
const Error& ErrTransportParameter() {
  static const Error& e = *new Error(Error::Sentinel("quic: transport parameter error"));
  return e;
}

Bytes EncodeTransportParameters(const TransportParameters& p) {
  // A default-constructed copy to compare with, so that the defaults live only in the struct's
  // declaration.
  const TransportParameters d;
  Bytes out;
  Writer w(&out);
  if (p.original_destination_connection_id) PutBytes(w, kOriginalDcid, p.original_destination_connection_id->View());
  if (p.max_idle_timeout.count() > 0) PutInt(w, kMaxIdleTimeout, static_cast<uint64_t>(p.max_idle_timeout.count()));
  if (p.stateless_reset_token) PutBytes(w, kStatelessResetToken, *p.stateless_reset_token);
  if (p.max_udp_payload_size != d.max_udp_payload_size) PutInt(w, kMaxUdpPayloadSize, p.max_udp_payload_size);
  if (p.initial_max_data) PutInt(w, kInitialMaxData, p.initial_max_data);
  if (p.initial_max_stream_data_bidi_local) {
    PutInt(w, kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local);
  }
  if (p.initial_max_stream_data_bidi_remote) {
    PutInt(w, kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote);
  }
  if (p.initial_max_stream_data_uni) PutInt(w, kInitialMaxStreamDataUni, p.initial_max_stream_data_uni);
  if (p.initial_max_streams_bidi) PutInt(w, kInitialMaxStreamsBidi, p.initial_max_streams_bidi);
  if (p.initial_max_streams_uni) PutInt(w, kInitialMaxStreamsUni, p.initial_max_streams_uni);
  if (p.ack_delay_exponent != d.ack_delay_exponent) PutInt(w, kAckDelayExponent, p.ack_delay_exponent);
  // Zero is written here, unlike for the idle timeout: leaving it out would tell the peer 25 ms.
  if (p.max_ack_delay != d.max_ack_delay) PutInt(w, kMaxAckDelay, static_cast<uint64_t>(p.max_ack_delay.count()));
  // Presence alone carries the meaning, so the value is empty and a false flag writes nothing.
  if (p.disable_active_migration) PutBytes(w, kDisableActiveMigration, {});
  if (p.preferred_address) {
    // The layout is fixed apart from the connection ID, which has a length byte before it: 41
    // bytes plus the ID. The decoder takes the fields in this same order.
    const auto& a = *p.preferred_address;
    Bytes v;
    Writer pw(&v);
    pw.Append(a.ipv4);
    pw.U16(a.ipv4_port);
    pw.Append(a.ipv6);
    pw.U16(a.ipv6_port);
    pw.U8(static_cast<uint8_t>(a.id.size()));
    pw.Append(a.id.View());
    pw.Append(a.reset_token);
    PutBytes(w, kPreferredAddress, v);
  }
  if (p.active_connection_id_limit != d.active_connection_id_limit) {
    PutInt(w, kActiveConnectionIdLimit, p.active_connection_id_limit);
  }
  // Tests whether the ID is set, not its length, so a zero-length connection ID is still
  // announced.
  if (p.initial_source_connection_id) PutBytes(w, kInitialScid, p.initial_source_connection_id->View());
  if (p.retry_source_connection_id) PutBytes(w, kRetryScid, p.retry_source_connection_id->View());
  if (p.max_datagram_frame_size) PutInt(w, kMaxDatagramFrameSize, p.max_datagram_frame_size);
  return out;
}

Result<TransportParameters> DecodeTransportParameters(ByteView b, bool from_server) {
  TransportParameters p;
  std::set<uint64_t> seen;
  Reader r(b);
  while (!r.Empty()) {
    uint64_t id;
    ByteView value;
    // value is cut to its declared length, so parsing one entry cannot run into the next.
    if (!r.Varint(&id) || !r.VarintPrefixed(&value)) return Bad("truncated");
    // Only the parameters we know are checked for repeats: a peer may send
    // unknown ones and greased ids (31 * N + 27) as it likes, and a set of
    // arbitrary ids would grow with the input.
    const bool known = id <= kRetryScid || id == kMaxDatagramFrameSize;
    if (known && !seen.insert(id).second) return Bad(fmt::format("parameter {:#x} repeated", id));
    if (!from_server && (id == kOriginalDcid || id == kStatelessResetToken || id == kPreferredAddress ||
                         id == kRetryScid)) {
      return Bad(fmt::format("server-only parameter {:#x} from the client", id));
    }
    // Starts at 0 because the two duration cases below convert v even when ReadInt fails.
    uint64_t v = 0;
    // Leaves the number in v as well, so a case can check its range after the call in the same
    // expression.
    auto integer = [&](uint64_t* out) {
      if (!ReadInt(value, &v)) return false;
      *out = v;
      return true;
    };
    auto id_value = [&](std::optional<ConnectionID>* out) {
      if (value.size() > kMaxConnectionIDLength) return false;
      *out = ConnectionID(value);
      return true;
    };
    bool ok = true;
    switch (id) {
      case kOriginalDcid: ok = id_value(&p.original_destination_connection_id); break;
      case kMaxIdleTimeout:
        ok = ReadInt(value, &v);
        // The cap of 2^40 ms is about 1.1e18 ns, which still fits a signed 64-bit nanosecond
        // count. The 2^62-1 a varint can hold would overflow in that conversion.
        p.max_idle_timeout = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(v, 1ull << 40)));
        break;
      case kStatelessResetToken:
        // The size is checked before the copy because the destination array holds exactly 16
        // bytes.
        ok = value.size() == 16;
        if (ok) {
          p.stateless_reset_token.emplace();
          std::copy(value.begin(), value.end(), p.stateless_reset_token->begin());
        }
        break;
      case kMaxUdpPayloadSize: ok = integer(&p.max_udp_payload_size) && v >= 1200; break;
      case kInitialMaxData: ok = integer(&p.initial_max_data); break;
      case kInitialMaxStreamDataBidiLocal: ok = integer(&p.initial_max_stream_data_bidi_local); break;
      case kInitialMaxStreamDataBidiRemote: ok = integer(&p.initial_max_stream_data_bidi_remote); break;
      case kInitialMaxStreamDataUni: ok = integer(&p.initial_max_stream_data_uni); break;
      // Stream ids are the index times 4 plus two type bits, so 2^60 streams end at id 2^62-1, the
      // largest varint.
      case kInitialMaxStreamsBidi: ok = integer(&p.initial_max_streams_bidi) && v <= (1ull << 60); break;
      case kInitialMaxStreamsUni: ok = integer(&p.initial_max_streams_uni) && v <= (1ull << 60); break;
      case kAckDelayExponent: ok = integer(&p.ack_delay_exponent) && v <= 20; break;
      case kMaxAckDelay:
        // The bound is exclusive: 16383 passes and 16384 does not. The assignment below runs
        // either way, but a failed check discards p.
        ok = ReadInt(value, &v) && v < (1u << 14);
        p.max_ack_delay = std::chrono::milliseconds(static_cast<int64_t>(v));
        break;
      case kDisableActiveMigration:
        ok = value.empty();
        p.disable_active_migration = true;
        break;
      case kPreferredAddress: {
        Reader pr(value);
        PreferredAddress a;
        ByteView v4, v6, cid, token;
        uint8_t len;
        // The order matters: len is read and checked before it sizes the ID. Unlike id_value, this
        // refuses an empty ID, and Empty() refuses surplus bytes.
        ok = pr.Take(4, &v4) && pr.U16(&a.ipv4_port) && pr.Take(16, &v6) && pr.U16(&a.ipv6_port) && pr.U8(&len) &&
             len >= 1 && len <= kMaxConnectionIDLength && pr.Take(len, &cid) && pr.Take(16, &token) && pr.Empty();
        if (ok) {
          std::copy(v4.begin(), v4.end(), a.ipv4.begin());
          std::copy(v6.begin(), v6.end(), a.ipv6.begin());
          a.id = ConnectionID(cid);
          std::copy(token.begin(), token.end(), a.reset_token.begin());
          p.preferred_address = a;
        }
        break;
      }
      case kActiveConnectionIdLimit: ok = integer(&p.active_connection_id_limit) && v >= 2; break;
      case kInitialScid: ok = id_value(&p.initial_source_connection_id); break;
      case kRetryScid: ok = id_value(&p.retry_source_connection_id); break;
      case kMaxDatagramFrameSize: ok = integer(&p.max_datagram_frame_size); break;
      // VarintPrefixed has already moved past the value, so an unknown parameter needs no work.
      default: break;
    }
    if (!ok) return Bad(fmt::format("parameter {:#x} has a bad value", id));
  }
  return p;
}

}  // namespace tarvok::lib::quic
