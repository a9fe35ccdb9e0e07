/*
 * Turns the session layer's messages into bytes and back, and frames or unframes the padded start
 * of each direction. Encoders append to a byte vector; decoders re-read the same front of the
 * input on each call and keep no state, so a caller offers the whole unfinished message again with
 * more bytes. Nested decoders report what they used, and the outer one adds its own header to that
 * count. Only the padding writer and reader carry state between calls, and their frame counts must
 * advance in step for both ends to leave padding at the same byte.
 */
#include "lib/mux/session/protocol.h"

#include <algorithm>
#include <random>

namespace tarvok::lib::mux::session {

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
// Writes seven bits per byte, lowest group first, with the top bit set while more follow: 300
// becomes ac 02.
void PutUvarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}
// An unsigned varint at the front of bytes: the value and its size; nothing
// while incomplete; an error past 10 bytes.
Result<std::optional<std::pair<uint64_t, size_t>>> GetUvarint(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i >= 10) return Fail("varint overflows 64 bits");
    v |= uint64_t(bytes[i] & 0x7f) << (7 * i);
    if ((bytes[i] & 0x80) == 0) return std::pair{v, i + 1};
  }
  // Ten bytes that all ask for another are already an error, so the caller is not told to wait for
  // an eleventh.
  if (bytes.size() >= 10) return Fail("varint overflows 64 bits");
  return std::nullopt;
}

// A length-prefixed text: nothing while incomplete.
DecodeResult<std::string> GetVString(std::span<const uint8_t> bytes) {
  auto len = GetUvarint(bytes);
  if (!len) return Fail(len.error());
  if (!*len) return std::nullopt;
  const auto [n, used] = **len;
  // The length is judged before the text is waited for, so a peer cannot make the caller buffer
  // towards a huge claim.
  if (n > kMaxMessage) return Fail("message too long");
  if (bytes.size() - used < n) return std::nullopt;
  return Decoded<std::string>{std::string(bytes.begin() + used, bytes.begin() + used + n),
                              used + size_t(n)};
}

void PutVString(std::vector<uint8_t>& out, std::string_view s) {
  // Cutting to the decoder's own limit keeps the message acceptable to GetVString: 5000 bytes go
  // out as 4096, with the prefix 80 20.
  s = s.substr(0, kMaxMessage);
  PutUvarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

Result<Protocol> ParseProtocol(std::string_view text) {
  if (text.empty() || text == "h2mux") return Protocol::kH2Mux;
  if (text == "smux") return Protocol::kSmux;
  if (text == "yamux") return Protocol::kYamux;
  return Fail("unknown protocol: " + std::string(text));
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kH2Mux: return "h2mux";
    case Protocol::kSmux: return "smux";
    case Protocol::kYamux: return "yamux";
  }
  return "unknown";
}

// The padding flag exists only in version 1; with version 0 the result is two bytes even if
// p.padding is set.
std::vector<uint8_t> EncodePreamble(const Preamble& p, uint16_t padding_len) {
  std::vector<uint8_t> out{p.version, uint8_t(p.protocol)};
  if (p.version == kVersion1) {
    out.push_back(p.padding ? 1 : 0);
    if (p.padding) {
      Put16(out, padding_len);
      out.resize(out.size() + padding_len, 0);
    }
  }
  return out;
}

// Each byte is checked as soon as it is there, so a bad version fails on one byte instead of
// asking for more.
DecodeResult<Preamble> DecodePreamble(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  Preamble p;
  p.version = bytes[0];
  if (p.version > kVersion1) return Fail("unsupported version: " + std::to_string(p.version));
  if (bytes.size() < 2) return std::nullopt;
  if (bytes[1] > uint8_t(Protocol::kYamux)) {
    return Fail("unsupported protocol: " + std::to_string(bytes[1]));
  }
  p.protocol = Protocol(bytes[1]);
  // Version 0 ends after two bytes; a third byte already belongs to the frame protocol and must
  // not be consumed.
  if (p.version == kVersion0) return Decoded<Preamble>{p, 2};
  if (bytes.size() < 3) return std::nullopt;
  if (bytes[2] > 1) return Fail("bad padding flag " + std::to_string(bytes[2]));
  p.padding = bytes[2] == 1;
  if (!p.padding) return Decoded<Preamble>{p, 3};
  if (bytes.size() < 5) return std::nullopt;
  const size_t n = (size_t(bytes[3]) << 8) | bytes[4];
  if (bytes.size() < 5 + n) return std::nullopt;
  // The padding counts as consumed, though its content is not looked at, so the caller's next byte
  // is the first of the frame protocol.
  return Decoded<Preamble>{p, 5 + n};
}

SocksAddr SocksAddr::Domain(std::string host, uint16_t port) {
  SocksAddr a;
  a.type = kDomain;
  a.host = std::move(host);
  a.port = port;
  return a;
}

// The type byte is appended before the address is checked, so on failure out holds a partial
// address; EncodeStreamRequest drops its whole buffer then.
Status EncodeSocksAddr(const SocksAddr& a, std::vector<uint8_t>& out) {
  out.push_back(a.type);
  switch (a.type) {
    case SocksAddr::kIPv4:
      out.insert(out.end(), a.ip.begin(), a.ip.begin() + 4);
      break;
    case SocksAddr::kIPv6:
      out.insert(out.end(), a.ip.begin(), a.ip.end());
      break;
    case SocksAddr::kDomain:
      if (a.host.size() > 255) return Fail("domain name too long: " + a.host);
      out.push_back(uint8_t(a.host.size()));
      out.insert(out.end(), a.host.begin(), a.host.end());
      break;
    default:
      return Fail("unknown address type " + std::to_string(a.type));
  }
  Put16(out, a.port);
  return {};
}

DecodeResult<SocksAddr> DecodeSocksAddr(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  SocksAddr a;
  a.type = bytes[0];
  // The size of the address between the type byte and the port. For a domain it includes the
  // length byte: "example.com" gives 12, the port sits at offsets 13 and 14, and 15 bytes are
  // consumed.
  size_t len;
  switch (a.type) {
    case SocksAddr::kIPv4: len = 4; break;
    case SocksAddr::kIPv6: len = 16; break;
    case SocksAddr::kDomain:
      if (bytes.size() < 2) return std::nullopt;
      len = 1 + bytes[1];
      break;
    default:
      return Fail("unknown address type " + std::to_string(a.type));
  }
  if (bytes.size() < 1 + len + 2) return std::nullopt;
  if (a.type == SocksAddr::kDomain) {
    a.host.assign(bytes.begin() + 2, bytes.begin() + 1 + len);
  } else {
    std::copy(bytes.begin() + 1, bytes.begin() + 1 + len, a.ip.begin());
  }
  a.port = uint16_t((bytes[1 + len] << 8) | bytes[2 + len]);
  return Decoded<SocksAddr>{std::move(a), 3 + len};
}

Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r) {
  std::vector<uint8_t> out;
  uint16_t flags = 0;
  if (r.udp) flags |= kFlagUDP;
  // The address flag has meaning only with UDP, and DecodeStreamRequest applies the same rule:
  // flags of 2 alone read as a plain TCP request. Other bits are ignored.
  if (r.udp && r.packet_addr) flags |= kFlagAddr;
  Put16(out, flags);
  auto st = EncodeSocksAddr(r.destination, out);
  if (!st) return Fail(st.error());
  return out;
}

DecodeResult<StreamRequest> DecodeStreamRequest(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const uint16_t flags = uint16_t((bytes[0] << 8) | bytes[1]);
  auto addr = DecodeSocksAddr(bytes.subspan(2));
  if (!addr) return Fail(addr.error());
  if (!*addr) return std::nullopt;
  StreamRequest r;
  r.udp = flags & kFlagUDP;
  r.packet_addr = r.udp && (flags & kFlagAddr);
  r.destination = std::move((*addr)->value);
  return Decoded<StreamRequest>{std::move(r), 2 + (*addr)->consumed};
}

std::vector<uint8_t> EncodeStreamResponse(const StreamResponse& r) {
  std::vector<uint8_t> out{r.ok ? kStatusSuccess : kStatusError};
  if (!r.ok) PutVString(out, r.message);
  return out;
}

DecodeResult<StreamResponse> DecodeStreamResponse(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  // Success is a single byte with no text; whatever follows it is left unconsumed.
  if (bytes[0] == kStatusSuccess) return Decoded<StreamResponse>{{}, 1};
  if (bytes[0] != kStatusError) return Fail("unknown status " + std::to_string(bytes[0]));
  auto msg = GetVString(bytes.subspan(1));
  if (!msg) return Fail(msg.error());
  if (!*msg) return std::nullopt;
  return Decoded<StreamResponse>{{.ok = false, .message = std::move((*msg)->value)},
                                 1 + (*msg)->consumed};
}

std::vector<uint8_t> EncodeBrutalRequest(uint64_t receive_bps) {
  std::vector<uint8_t> out;
  Put64(out, receive_bps);
  return out;
}

DecodeResult<uint64_t> DecodeBrutalRequest(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  return Decoded<uint64_t>{Get64(bytes.data()), 8};
}

std::vector<uint8_t> EncodeBrutalResponse(const BrutalResponse& r) {
  // The flag runs opposite to the stream status: here 1 means ok and 0 a refusal, while
  // StreamResponse uses 0 for success.
  std::vector<uint8_t> out{uint8_t(r.ok ? 1 : 0)};
  if (r.ok) {
    Put64(out, r.receive_bps);
  } else {
    PutVString(out, r.message);
  }
  return out;
}

DecodeResult<BrutalResponse> DecodeBrutalResponse(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] > 1) return Fail("bad brutal response flag " + std::to_string(bytes[0]));
  if (bytes[0] == 1) {
    if (bytes.size() < 9) return std::nullopt;
    return Decoded<BrutalResponse>{{.ok = true, .receive_bps = Get64(bytes.data() + 1), .message = {}}, 9};
  }
  auto msg = GetVString(bytes.subspan(1));
  if (!msg) return Fail(msg.error());
  if (!*msg) return std::nullopt;
  return Decoded<BrutalResponse>{{.ok = false, .message = std::move((*msg)->value)},
                                 1 + (*msg)->consumed};
}

uint16_t RandomPaddingLength() {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Both bounds of the distribution are inclusive, which makes 767 the largest result.
  return uint16_t(256 + std::uniform_int_distribution<int>(0, 511)(rng));
}

// Padding is counted per frame, not per call, so one large write can use up several of the padded
// frames: 70000 bytes become frames of 65535 and 4465. An empty write emits nothing and uses no
// frame.
void PaddingWriter::Write(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  while (!data.empty() && Padding()) {
    const size_t n = std::min<size_t>(data.size(), 65535);
    const uint16_t pad = lengths_();
    Put16(out, uint16_t(n));
    Put16(out, pad);
    out.insert(out.end(), data.begin(), data.begin() + n);
    out.resize(out.size() + pad, 0);
    data = data.subspan(n);
    ++frames_;
  }
  // Holds what is left once the padded frames are used up, possibly in the middle of this write;
  // it goes out without a header.
  out.insert(out.end(), data.begin(), data.end());
}

// Moves through header, data and padding, taking from in whatever the current part still needs.
// Input may end at any point in any part; the remaining counts carry over to the next call.
void PaddingReader::Read(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  while (!in.empty()) {
    // This test must come before Padding(): frames_ goes up when a header is complete, so during
    // the body of the last padded frame Padding() is already false, and the body would otherwise
    // be passed through with its padding.
    if (in_frame_) {
      if (data_left_ > 0) {
        const size_t k = std::min(data_left_, in.size());
        out.insert(out.end(), in.begin(), in.begin() + k);
        data_left_ -= k;
        in = in.subspan(k);
        continue;
      }
      // A frame without padding also gets here once more input arrives; it then takes zero bytes
      // and only closes the frame.
      const size_t k = std::min(padding_left_, in.size());
      padding_left_ -= k;
      in = in.subspan(k);
      if (padding_left_ == 0) in_frame_ = false;
      continue;
    }
    if (!Padding()) {
      out.insert(out.end(), in.begin(), in.end());
      return;
    }
    const size_t k = std::min(header_.size() - header_len_, in.size());
    std::copy(in.begin(), in.begin() + k, header_.begin() + header_len_);
    header_len_ += k;
    in = in.subspan(k);
    // A split header stays in header_ with its length so far, and the next call fills in the rest.
    if (header_len_ < header_.size()) return;
    header_len_ = 0;
    data_left_ = (size_t(header_[0]) << 8) | header_[1];
    padding_left_ = (size_t(header_[2]) << 8) | header_[3];
    in_frame_ = true;
    ++frames_;
    if (data_left_ == 0 && padding_left_ == 0) in_frame_ = false;
  }
}

}  // namespace tarvok::lib::mux::session
