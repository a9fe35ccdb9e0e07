/*
 * Encodes and parses the Hysteria2 messages without doing any I/O: callers pass in bytes or header
 * lists and get values back. AppendVarint and ReadVarint carry the lengths, and Field builds on
 * them to read the capped, length-prefixed text in both TCP and UDP messages. The TCP parsers keep
 * no state, so a caller runs them again from the start of its buffer as it grows. Defragger does
 * keep state: it holds a partly received UDP packet between Feed calls.
 */
#include "transport/hysteria2/protocol.h"

#include <charconv>

#include "common/utils/random.h"

namespace tarvok::transport::hysteria2 {

// Picks the shortest form that holds v. The top two bits of the first byte mark the length, so v
// must be below 2^62. For example 0x401 becomes 0x44 0x01: 0x40 marks two bytes and 0x04 is the
// high part.
void AppendVarint(Bytes& out, uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

std::optional<std::pair<uint64_t, size_t>> ReadVarint(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  // The top two bits select 1, 2, 4 or 8 bytes: 0x44 >> 6 is 1, so the length is 2.
  const size_t len = size_t{1} << (b[0] >> 6);
  if (b.size() < len) return std::nullopt;
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | b[i];
  return std::pair{v, len};
}

std::string Padding(size_t lo, size_t hi) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // With lo 64 and hi 512 this gives 64 to 511; hi at or below lo gives exactly lo and avoids a
  // modulo by zero.
  const size_t n = lo + (hi > lo ? common::utils::FastRandomUint64() % (hi - lo) : 0);
  std::string out(n, 'a');
  // The -1 leaves out the terminating NUL, so the 62 letters and digits remain.
  for (auto& c : out) c = kAlphabet[common::utils::FastRandomUint64() % (sizeof kAlphabet - 1)];
  return out;
}

Bytes EncodeTCPRequest(std::string_view addr, std::string_view padding) {
  Bytes b;
  AppendVarint(b, kTCPRequestID);
  AppendVarint(b, addr.size());
  b.insert(b.end(), addr.begin(), addr.end());
  AppendVarint(b, padding.size());
  b.insert(b.end(), padding.begin(), padding.end());
  return b;
}

Bytes EncodeTCPResponse(bool ok, std::string_view message, std::string_view padding) {
  Bytes b{static_cast<uint8_t>(ok ? 0 : 1)};
  AppendVarint(b, message.size());
  b.insert(b.end(), message.begin(), message.end());
  AppendVarint(b, padding.size());
  b.insert(b.end(), padding.begin(), padding.end());
  return b;
}

namespace {

// A length-prefixed field at b[*off]: its text (when want) and the new
// offset.
Parse Field(std::span<const uint8_t> b, size_t* off, size_t cap, std::string* want) {
  auto len = ReadVarint(b.subspan(*off));
  if (!len) return Parse::kNeedMore;
  // The cap is tested before the wait for more bytes, so an oversized length is refused without
  // buffering its text.
  if (len->first > cap) return Parse::kBad;
  // Subtracting cannot wrap, as ReadVarint has already found its bytes in b; adding the peer's
  // length to an offset is avoided.
  if (b.size() - *off - len->second < len->first) return Parse::kNeedMore;
  const size_t start = *off + len->second;
  if (want) want->assign(b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(start + len->first));
  *off = start + len->first;
  return Parse::kDone;
}

}  // namespace

// Fills addr as soon as that field is complete, so out is meaningful only on kDone. The padding is
// checked and skipped, and size tells the caller where the stream's own data starts.
Parse ParseTCPRequest(std::span<const uint8_t> b, TCPRequest* out) {
  auto type = ReadVarint(b);
  if (!type) return Parse::kNeedMore;
  if (type->first != kTCPRequestID) return Parse::kBad;
  size_t off = type->second;
  if (auto p = Field(b, &off, kMaxAddressLen, &out->addr); p != Parse::kDone) return p;
  if (auto p = Field(b, &off, kMaxPaddingLen, nullptr); p != Parse::kDone) return p;
  out->size = off;
  return Parse::kDone;
}

Parse ParseTCPResponse(std::span<const uint8_t> b, TCPResponse* out) {
  if (b.empty()) return Parse::kNeedMore;
  out->ok = b[0] == 0;
  size_t off = 1;
  if (auto p = Field(b, &off, kMaxMessageLen, &out->message); p != Parse::kDone) return p;
  if (auto p = Field(b, &off, kMaxPaddingLen, nullptr); p != Parse::kDone) return p;
  out->size = off;
  return Parse::kDone;
}

size_t UDPMessage::HeaderSize() const {
  Bytes len;
  AppendVarint(len, addr.size());
  return 8 + len.size() + addr.size();
}

Bytes UDPMessage::Pack() const {
  Bytes b;
  b.reserve(HeaderSize() + data.size());
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(session >> (8 * i)));
  b.push_back(static_cast<uint8_t>(packet >> 8));
  b.push_back(static_cast<uint8_t>(packet));
  b.push_back(frag_id);
  b.push_back(frag_count);
  AppendVarint(b, addr.size());
  b.insert(b.end(), addr.begin(), addr.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Result<UDPMessage> UDPMessage::Unpack(std::span<const uint8_t> b) {
  if (b.size() < 8) return lib::runtime::Fail("hysteria2: short UDP message");
  UDPMessage m;
  m.session = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  m.packet = static_cast<uint16_t>((b[4] << 8) | b[5]);
  m.frag_id = b[6];
  m.frag_count = b[7];
  if (m.frag_count == 0 || m.frag_id >= m.frag_count) return lib::runtime::Fail("hysteria2: bad fragment numbers");
  size_t off = 8;
  // A datagram is complete on arrival, so kNeedMore is a failure here as well.
  if (Field(b, &off, kMaxAddressLen, &m.addr) != Parse::kDone) {
    return lib::runtime::Fail("hysteria2: bad UDP message address");
  }
  // The payload has no length of its own: it is whatever follows the address, possibly nothing.
  m.data.assign(b.begin() + static_cast<std::ptrdiff_t>(off), b.end());
  return m;
}

// Each fragment repeats the full header and m's packet id, by which Defragger groups them, so the
// caller must set a fresh id before splitting.
Result<std::vector<UDPMessage>> Fragment(const UDPMessage& m, size_t max_size) {
  const size_t head = m.HeaderSize();
  if (head + m.data.size() <= max_size) return std::vector<UDPMessage>{m};
  if (max_size <= head) return lib::runtime::Fail("hysteria2: UDP message header does not fit a datagram");
  const size_t room = max_size - head;
  // Rounds up: 3000 bytes with room for 1177 give 3 fragments. The count has to fit the one-byte
  // field.
  const size_t count = (m.data.size() + room - 1) / room;
  if (count > 255) return lib::runtime::Fail("hysteria2: UDP message needs more than 255 fragments");
  std::vector<UDPMessage> out;
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f{m.session, m.packet, static_cast<uint8_t>(i), static_cast<uint8_t>(count), m.addr, {}};
    const size_t from = i * room, to = std::min(m.data.size(), from + room);
    f.data.assign(m.data.begin() + static_cast<std::ptrdiff_t>(from), m.data.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(std::move(f));
  }
  return out;
}

// Returns a packet once its last missing fragment arrives, in whatever order they come.
// Unfragmented messages pass straight through and leave a partial packet untouched.
std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.frag_count <= 1) return m;
  if (m.frag_id >= m.frag_count) return std::nullopt;
  const size_t id = m.frag_id;
  // The empty test matters because packet_ keeps its old value after a packet completes, and its
  // initial 0 is also a valid id.
  if (m.packet != packet_ || frags_.empty()) {
    packet_ = m.packet;
    frags_.assign(m.frag_count, std::nullopt);
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // A repeat must not reach count_, or the packet would seem complete with a slot still empty.
  if (m.frag_count != frags_.size() || frags_[id]) return std::nullopt;
  frags_[id] = std::move(m);
  if (++count_ < frags_.size()) return std::nullopt;
  Bytes data;
  for (auto& f : frags_) data.insert(data.end(), f->data.begin(), f->data.end());
  // The header fields come from the last fragment to arrive; its data was already copied, in id
  // order, above.
  UDPMessage whole = std::move(*frags_[id]);
  whole.data = std::move(data);
  whole.frag_id = 0;
  whole.frag_count = 1;
  frags_.clear();
  count_ = 0;
  return whole;
}

namespace {

// Returns the first exact match as a pointer into h, valid only while h is unchanged, or null.
const std::string* Find(const lib::http3::Headers& h, std::string_view name) {
  for (const auto& x : h) {
    if (x.name == name) return &x.value;
  }
  return nullptr;
}

std::optional<uint64_t> Decimal(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be digits: "12x" stops early and a value beyond 64 bits sets ec, so both
  // give none.
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

lib::http3::Headers AuthRequest(std::string_view auth, uint64_t rx) {
  return {{":method", "POST"},
          {":scheme", "https"},
          {":authority", "hysteria"},
          {":path", "/auth"},
          {"hysteria-auth", std::string(auth)},
          {"hysteria-cc-rx", std::to_string(rx)},
          {"hysteria-padding", Padding(64, 512)}};
}

std::optional<AuthRequestInfo> ParseAuthRequest(const lib::http3::Headers& h) {
  const auto* method = Find(h, ":method");
  const auto* path = Find(h, ":path");
  const auto* host = Find(h, ":authority");
  if (!method || *method != "POST" || !path || *path != "/auth" || !host || *host != "hysteria") return std::nullopt;
  AuthRequestInfo info;
  if (const auto* a = Find(h, "hysteria-auth")) info.auth = *a;
  // A missing or malformed rate becomes 0, which the server treats as no rate given.
  if (const auto* rx = Find(h, "hysteria-cc-rx")) info.rx = Decimal(*rx).value_or(0);
  return info;
}

lib::http3::Headers AuthResponse(bool udp, std::optional<uint64_t> rx) {
  return {{":status", std::to_string(kStatusAuthOK)},
          {"hysteria-udp", udp ? "true" : "false"},
          {"hysteria-cc-rx", rx ? std::to_string(*rx) : "auto"},
          {"hysteria-padding", Padding(64, 512)}};
}

AuthResult ParseAuthResponse(const lib::http3::Headers& h) {
  AuthResult r;
  const auto* status = Find(h, ":status");
  r.ok = status && *status == std::to_string(kStatusAuthOK);
  if (!r.ok) return r;
  if (const auto* udp = Find(h, "hysteria-udp")) r.udp = *udp == "true";
  const auto* rx = Find(h, "hysteria-cc-rx");
  // A missing header leaves rx none, just as "auto" does; a malformed number becomes 0.
  if (rx && *rx != "auto") r.rx = Decimal(*rx).value_or(0);
  return r;
}

}  // namespace tarvok::transport::hysteria2
