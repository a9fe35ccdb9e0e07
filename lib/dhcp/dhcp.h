// DHCPv4 messages (RFC 2131, options of RFC 2132) as far as asking a
// network's DHCP server for its name servers goes: a DHCPDISCOVER out, the
// DHCPOFFER back. Sans-I/O: DiscoverCodec hands out the discover to send
// and takes each received datagram in turn until the offer that answers it
// arrives; its caller owns the socket and the time-out.
//
//   DiscoverCodec c(hwaddr, xid);
//   send(c.Output()); c.Flushed();
//   while (!c.Finished()) { n = recv(c.Buffer()); c.Commit(n); }
//   c.Servers();   // the offer's option 6, if it had one
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::dhcp {

inline constexpr uint8_t kOptionDNS = 6;
inline constexpr uint8_t kOptionMessageType = 53;
inline constexpr uint8_t kOptionParameterRequest = 55;

inline constexpr uint8_t kDiscover = 1;
inline constexpr uint8_t kOffer = 2;

// The largest datagram read (the smallest a DHCP client must accept).
inline constexpr size_t kMaxMessageSize = 576;

struct Message {
  uint8_t op = 0;  // 1 request, 2 reply
  uint8_t htype = 1;
  uint8_t hlen = 6;
  uint32_t xid = 0;
  uint16_t flags = 0;
  std::array<uint8_t, 4> yiaddr{};
  std::array<uint8_t, 16> chaddr{};
  // Option code to its data; a code that comes several times has its pieces
  // joined (RFC 3396).
  std::map<uint8_t, std::vector<uint8_t>> options;

  std::optional<uint8_t> MessageType() const;
};

// The wire form of a DHCPDISCOVER from hardware address hwaddr (at most 16
// bytes) with transaction id xid, the broadcast flag set, asking for subnet
// mask, router, domain name and name servers; padded to the 300 bytes of a
// BOOTP message.
std::vector<uint8_t> BuildDiscover(std::span<const uint8_t> hwaddr, uint32_t xid);

// Fails for anything that is not a DHCPv4 message (short, no magic cookie,
// options running past the end).
Result<Message> Parse(std::span<const uint8_t> wire);

// The name servers of option 6 (whole 4-byte groups), unmapped; nullopt
// when the option is absent.
std::optional<std::vector<netip::Addr>> DNSServers(const Message& m);

class DiscoverCodec {
 public:
  DiscoverCodec(std::span<const uint8_t> hwaddr, uint32_t xid);

  // The discover until it is flushed, then nothing.
  std::span<const uint8_t> Output() const;
  void Flushed();
  // Room for one datagram.
  std::span<uint8_t> Buffer();
  // One datagram of n bytes arrived in Buffer(). Datagrams that are not
  // DHCPv4, not an offer, or answer another transaction are skipped.
  void Commit(size_t n);
  bool Finished() const { return finished_; }
  Status Outcome() const { return {}; }
  // After Finished: the offer's name servers, nullopt when it named none.
  const std::optional<std::vector<netip::Addr>>& Servers() const { return servers_; }

 private:
  uint32_t xid_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
  bool finished_ = false;
  std::optional<std::vector<netip::Addr>> servers_;
};

}  // namespace tarvok::lib::dhcp
