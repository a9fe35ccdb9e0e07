/*
 * Turns Hysteria messages into bytes and back, and splits and rejoins UDP messages too large for
 * one datagram. Encoders append big-endian fields to a buffer; parsers pull them through a Reader
 * that remembers any shortfall, so most check once at the end. An outgoing message goes through
 * FragUDPMessage and then Pack, an incoming one through Unpack and then Feed, which holds the only
 * state kept between calls.
 */
#include "transport/hysteria/core/protocol.h"

namespace tarvok::transport::hysteria::core {

namespace {

// High byte first: 443 is 0x01bb and becomes 01 bb. The wider writers build on this one and so
// keep the same order.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}

// A cursor over borrowed bytes, which must outlive it. Once a read falls short, ok stays false,
// even if a later, smaller read fits. off never passes the end, so b.size() - off cannot wrap.
struct Reader {
  std::span<const uint8_t> b;
  size_t off = 0;
  bool ok = true;
  // Returns 0 without moving when fewer than n bytes are left, so a 0 is only meaningful while ok
  // holds. n may be at most 8, the width of the result.
  uint64_t Get(size_t n) {
    if (b.size() - off < n) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[off + i];
    off += n;
    return v;
  }
  std::span<const uint8_t> Take(size_t n) {
    if (b.size() - off < n) {
      ok = false;
      return {};
    }
    auto s = b.subspan(off, n);
    off += n;
    return s;
  }
  // Requires the input to be used up as well, so trailing bytes make a message invalid.
  bool Done() const { return ok && off == b.size(); }
};

}  // namespace

Result<Bytes> EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, std::span<const uint8_t> auth) {
  if (auth.size() > 0xffff) return lib::runtime::Fail("hysteria: authentication longer than 65535 bytes");
  Bytes b;
  // 19 is 1 for the version, 8 for each rate and 2 for the length.
  b.reserve(19 + auth.size());
  b.push_back(kProtocolVersion);
  Put64(b, send_bps);
  Put64(b, recv_bps);
  Put16(b, static_cast<uint16_t>(auth.size()));
  b.insert(b.end(), auth.begin(), auth.end());
  return b;
}

Result<Bytes> EncodeClientRequest(bool udp, std::string_view host, uint16_t port) {
  if (host.size() > 0xffff) return lib::runtime::Fail("hysteria: host longer than 65535 bytes");
  Bytes b;
  b.reserve(host.size() + 5);
  b.push_back(udp ? 1 : 0);
  Put16(b, static_cast<uint16_t>(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  Put16(b, port);
  return b;
}

// The fixed-size span guarantees all 19 bytes (1 + 8 + 8 + 2), so the reads cannot fail and ok
// need not be checked. Message stays empty for the caller to fill from the msg_len bytes that
// follow.
ServerHello ParseServerHelloHead(std::span<const uint8_t, kServerHelloHeadLen> head, uint16_t* msg_len) {
  Reader r{head};
  ServerHello h;
  h.OK = r.Get(1) == 1;
  h.SendBPS = r.Get(8);
  h.RecvBPS = r.Get(8);
  *msg_len = static_cast<uint16_t>(r.Get(2));
  return h;
}

Bytes EncodeServerHello(const ServerHello& h) {
  Bytes b;
  b.push_back(h.OK ? 1 : 0);
  Put64(b, h.SendBPS);
  Put64(b, h.RecvBPS);
  // A longer message is cut to 65535 bytes instead of failing, so the length field and the bytes
  // after it agree.
  const size_t n = std::min<size_t>(h.Message.size(), 0xffff);
  Put16(b, static_cast<uint16_t>(n));
  b.insert(b.end(), h.Message.begin(), h.Message.begin() + static_cast<std::ptrdiff_t>(n));
  return b;
}

ServerResponse ParseServerResponseHead(std::span<const uint8_t, kServerResponseHeadLen> head, uint16_t* msg_len) {
  Reader r{head};
  ServerResponse s;
  s.OK = r.Get(1) == 1;
  s.UDPSessionID = static_cast<uint32_t>(r.Get(4));
  *msg_len = static_cast<uint16_t>(r.Get(2));
  return s;
}

Bytes EncodeServerResponse(const ServerResponse& s) {
  Bytes b;
  b.push_back(s.OK ? 1 : 0);
  Put32(b, s.UDPSessionID);
  const size_t n = std::min<size_t>(s.Message.size(), 0xffff);
  Put16(b, static_cast<uint16_t>(n));
  b.insert(b.end(), s.Message.begin(), s.Message.begin() + static_cast<std::ptrdiff_t>(n));
  return b;
}

std::optional<ClientHello> ParseClientHello(std::span<const uint8_t> b) {
  Reader r{b};
  // Empty input ends here too, since a failed read gives 0 and not the version.
  if (r.Get(1) != kProtocolVersion) return std::nullopt;
  ClientHello h;
  h.SendBPS = r.Get(8);
  h.RecvBPS = r.Get(8);
  // If the length itself is cut off, Get gives 0 and Take returns an empty span, but ok is already
  // false and Done rejects the message.
  auto auth = r.Take(r.Get(2));
  h.Auth.assign(auth.begin(), auth.end());
  if (!r.Done()) return std::nullopt;
  return h;
}

std::optional<ClientRequest> ParseClientRequest(std::span<const uint8_t> b) {
  Reader r{b};
  ClientRequest q;
  q.UDP = r.Get(1) == 1;
  auto host = r.Take(r.Get(2));
  q.Host.assign(host.begin(), host.end());
  q.Port = static_cast<uint16_t>(r.Get(2));
  if (!r.Done()) return std::nullopt;
  return q;
}

// Both lengths are written as 16 bits, so the host and the data may each hold at most 65535 bytes
// for Unpack to read the result back.
Bytes UdpMessage::Pack() const {
  Bytes b;
  b.reserve(Size());
  Put32(b, SessionID);
  Put16(b, static_cast<uint16_t>(Host.size()));
  b.insert(b.end(), Host.begin(), Host.end());
  Put16(b, Port);
  Put16(b, MsgID);
  b.push_back(FragID);
  b.push_back(FragCount);
  Put16(b, static_cast<uint16_t>(Data.size()));
  b.insert(b.end(), Data.begin(), Data.end());
  return b;
}

Result<UdpMessage> UdpMessage::Unpack(std::span<const uint8_t> b) {
  Reader r{b};
  UdpMessage m;
  m.SessionID = static_cast<uint32_t>(r.Get(4));
  auto host = r.Take(r.Get(2));
  m.Host.assign(host.begin(), host.end());
  m.Port = static_cast<uint16_t>(r.Get(2));
  m.MsgID = static_cast<uint16_t>(r.Get(2));
  m.FragID = static_cast<uint8_t>(r.Get(1));
  m.FragCount = static_cast<uint8_t>(r.Get(1));
  const size_t len = r.Get(2);
  // Must come before the length check, because after a failed read off no longer marks the start
  // of the data.
  if (!r.ok) return lib::runtime::Fail(lib::runtime::ErrEOF());
  if (b.size() - r.off != len) return lib::runtime::Fail("invalid data length");
  m.Data.assign(b.begin() + static_cast<std::ptrdiff_t>(r.off), b.end());
  return m;
}

Result<std::vector<UdpMessage>> FragUDPMessage(const UdpMessage& m, size_t max_size) {
  if (m.Size() <= max_size) return std::vector<UdpMessage>{m};
  const size_t head = m.Host.size() + kUdpMessageOverhead;
  // Equality is refused as well: it would leave no room for data and make the next division one by
  // zero.
  if (max_size <= head) return lib::runtime::Fail("hysteria: UDP message header does not fit a datagram");
  const size_t room = max_size - head;
  // Rounds up: 3000 bytes with room for 1175 give 4174 / 1175 = 3. Here the data is always larger
  // than room, so count is at least 2.
  const size_t count = (m.Data.size() + room - 1) / room;
  // The fragment number and count are one byte each on the wire.
  if (count > 255) return lib::runtime::Fail("hysteria: UDP message needs more than 255 fragments");
  std::vector<UdpMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UdpMessage f;
    f.SessionID = m.SessionID;
    f.Host = m.Host;
    f.Port = m.Port;
    f.MsgID = m.MsgID;
    f.FragID = static_cast<uint8_t>(i);
    f.FragCount = static_cast<uint8_t>(count);
    const size_t from = i * room, to = std::min(m.Data.size(), from + room);
    f.Data.assign(m.Data.begin() + static_cast<std::ptrdiff_t>(from), m.Data.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UdpMessage> Defragger::Feed(UdpMessage m) {
  // Unfragmented messages, including those with a count of 0, pass straight through and leave a
  // partial message untouched.
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  // The empty check is needed because msg_id_ starts at 0 and keeps its value after a completed
  // message, so an equal id alone does not mean that slots exist.
  if (m.MsgID != msg_id_ || frags_.empty()) {
    msg_id_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    const size_t id = m.FragID;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // The slots were sized by the first fragment's count. A later one may claim a larger count, so
  // its id is checked against the slots before it is used as an index.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  const size_t id = m.FragID;
  frags_[id] = std::move(m);
  if (++count_ < frags_.size()) return std::nullopt;
  Bytes data;
  // Repeats are not counted, so reaching the full count means that each slot is filled and can be
  // dereferenced. Slot order restores the data whatever the order of arrival.
  for (auto& f : frags_) data.insert(data.end(), f->Data.begin(), f->Data.end());
  UdpMessage whole = std::move(*frags_[id]);  // the header of the last one in
  whole.Data = std::move(data);
  whole.FragID = 0;
  whole.FragCount = 1;
  frags_.clear();
  count_ = 0;
  return whole;
}

}  // namespace tarvok::transport::hysteria::core
