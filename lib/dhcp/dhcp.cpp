/*
 * Builds a DHCP discover message and picks the name servers out of the matching offer.
 * DiscoverCodec holds one exchange: the constructor prepares the output, which Flushed drops once
 * sent, and the caller fills Buffer and reports the length to Commit. Commit ignores messages
 * until an offer with its own xid arrives; after that Buffer is empty and further commits do
 * nothing.
 */
#include "lib/dhcp/dhcp.h"

#include <algorithm>
#include <cstring>

namespace tarvok::lib::dhcp {

namespace {

constexpr size_t kFixedSize = 236;  // op .. file
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr size_t kBootpMinSize = 300;
constexpr uint8_t kPad = 0;
constexpr uint8_t kEnd = 255;
constexpr uint16_t kBroadcastFlag = 0x8000;

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

std::optional<uint8_t> Message::MessageType() const {
  auto it = options.find(kOptionMessageType);
  // Parse joins repeated options, so a message that carries the type twice has two bytes here and
  // counts as having none.
  if (it == options.end() || it->second.size() != 1) return std::nullopt;
  return it->second[0];
}

std::vector<uint8_t> BuildDiscover(std::span<const uint8_t> hwaddr, uint32_t xid) {
  std::vector<uint8_t> out(kFixedSize, 0);
  out[0] = 1;  // BOOTREQUEST
  out[1] = 1;  // Ethernet
  // The hardware address field is 16 bytes; a longer address is cut, and the length byte agrees
  // with what is copied.
  const size_t hlen = std::min<size_t>(hwaddr.size(), 16);
  out[2] = static_cast<uint8_t>(hlen);
  out[4] = static_cast<uint8_t>(xid >> 24);
  out[5] = static_cast<uint8_t>(xid >> 16);
  out[6] = static_cast<uint8_t>(xid >> 8);
  out[7] = static_cast<uint8_t>(xid);
  // Asks for a broadcast reply, since the client has no address yet to receive a unicast one.
  out[10] = static_cast<uint8_t>(kBroadcastFlag >> 8);
  out[11] = static_cast<uint8_t>(kBroadcastFlag & 0xff);
  if (hlen > 0) std::memcpy(out.data() + 28, hwaddr.data(), hlen);
  out.insert(out.end(), std::begin(kCookie), std::end(kCookie));
  const uint8_t options[] = {kOptionMessageType, 1, kDiscover,
                             // subnet mask, router, domain name, name servers
                             kOptionParameterRequest, 4, 1, 3, 15, kOptionDNS, kEnd};
  out.insert(out.end(), std::begin(options), std::end(options));
  // The message so far is 236 + 4 + 10 = 250 bytes, so 50 pad bytes follow the end option.
  if (out.size() < kBootpMinSize) out.resize(kBootpMinSize, kPad);
  return out;
}

Result<Message> Parse(std::span<const uint8_t> wire) {
  // This one check covers all the fixed-offset reads below.
  if (wire.size() < kFixedSize + 4) return runtime::Fail("dhcp: message too short");
  if (std::memcmp(wire.data() + kFixedSize, kCookie, 4) != 0) return runtime::Fail("dhcp: no magic cookie");
  Message m;
  m.op = wire[0];
  m.htype = wire[1];
  m.hlen = wire[2];
  m.xid = Get32(wire.data() + 4);
  m.flags = static_cast<uint16_t>((wire[10] << 8) | wire[11]);
  std::memcpy(m.yiaddr.data(), wire.data() + 16, 4);
  std::memcpy(m.chaddr.data(), wire.data() + 28, 16);
  size_t i = kFixedSize + 4;
  bool ended = false;
  while (i < wire.size()) {
    const uint8_t code = wire[i++];
    // Pad and end are single bytes with no length, so both must be handled before a length is
    // read.
    if (code == kPad) continue;
    if (code == kEnd) {
      ended = true;
      break;
    }
    if (i >= wire.size()) return runtime::Fail("dhcp: option without length");
    const size_t len = wire[i++];
    if (i + len > wire.size()) return runtime::Fail("dhcp: option runs past the message");
    auto& data = m.options[code];
    // A code that occurs again extends its earlier data, in wire order, so a long option split
    // into parts comes out whole.
    data.insert(data.end(), wire.begin() + i, wire.begin() + i + len);
    i += len;
  }
  if (!ended) return runtime::Fail("dhcp: options without end");
  return m;
}

std::optional<std::vector<netip::Addr>> DNSServers(const Message& m) {
  auto it = m.options.find(kOptionDNS);
  if (it == m.options.end()) return std::nullopt;
  std::vector<netip::Addr> out;
  // A tail shorter than four bytes is ignored: 10 bytes yield two addresses. An empty list means
  // the option was there without a usable address, unlike nullopt.
  for (size_t i = 0; i + 4 <= it->second.size(); i += 4) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), it->second.data() + i, 4);
    auto a = netip::Addr::From4(b).Unmap();
    if (a.IsValid()) out.push_back(a);
  }
  return out;
}

DiscoverCodec::DiscoverCodec(std::span<const uint8_t> hwaddr, uint32_t xid)
    : xid_(xid), out_(BuildDiscover(hwaddr, xid)), in_(kMaxMessageSize) {}

std::span<const uint8_t> DiscoverCodec::Output() const { return out_; }

void DiscoverCodec::Flushed() { out_.clear(); }

std::span<uint8_t> DiscoverCodec::Buffer() {
  if (finished_) return {};
  return in_;
}

void DiscoverCodec::Commit(size_t n) {
  if (finished_) return;
  auto m = Parse(std::span<const uint8_t>(in_).first(std::min(n, in_.size())));
  // A rejected message changes no result, and the next one overwrites the buffer. A missing
  // message type compares unequal to kOffer, so it is rejected too.
  if (!m || m->MessageType() != kOffer || m->xid != xid_) return;
  servers_ = DNSServers(*m);
  // Set even when the offer names no servers, so servers_ may be nullopt in a finished exchange.
  finished_ = true;
}

}  // namespace tarvok::lib::dhcp
