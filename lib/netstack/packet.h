// IPv4 and IPv6 packets with their UDP, TCP and ICMP payloads: parsing of
// bytes from the TUN device (every length and bound checked, since anything
// on the machine can write them) and building of the packets a stack sends
// back. Views point into the caller's bytes; nothing here owns a socket or
// reads a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::netstack {

using runtime::Result;
using runtime::Status;

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr size_t kIPv4HeaderSize = 20;
inline constexpr size_t kIPv6HeaderSize = 40;
inline constexpr size_t kUDPHeaderSize = 8;
inline constexpr size_t kTCPHeaderSize = 20;
// The smallest MTU an IPv6 link may have (RFC 8200).
inline constexpr uint32_t kIPv6MinimumMTU = 1280;

// How transport checksums of received packets are checked. kPartial is for
// packets whose checksum the sender left to the device (virtio NEEDS_CSUM):
// their checksum field holds only the pseudo-header sum, so it is not
// verified.
enum class ChecksumMode : uint8_t { kVerify, kPartial };

// One IP packet, parsed. For a fragment, `protocol` is the protocol of the
// whole datagram and `payload` this fragment's part of it.
struct IPPacket {
  int version = 0;  // 4 or 6
  netip::Addr src;
  netip::Addr dst;
  uint8_t protocol = 0;  // after IPv6 extension headers
  uint8_t hop_limit = 0;
  std::span<const uint8_t> payload;
  bool fragment = false;
  bool more_fragments = false;
  uint32_t fragment_offset = 0;  // bytes
  uint32_t fragment_id = 0;
};

// Checks the version, header lengths, the IPv4 header checksum and the total
// length (bytes past it are padding and ignored); walks IPv6 extension
// headers to the transport header.
Result<IPPacket> ParseIP(std::span<const uint8_t> packet);

struct UDPDatagram {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::span<const uint8_t> payload;
};
// A UDP checksum of 0 over IPv4 means "none" and is accepted.
Result<UDPDatagram> ParseUDP(const IPPacket& ip, ChecksumMode mode = ChecksumMode::kVerify);

// TCP header flags.
inline constexpr uint8_t kFIN = 0x01;
inline constexpr uint8_t kSYN = 0x02;
inline constexpr uint8_t kRST = 0x04;
inline constexpr uint8_t kPSH = 0x08;
inline constexpr uint8_t kACK = 0x10;

struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
};

struct TCPSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  // Options; 0 / -1 / false when absent.
  uint16_t mss = 0;
  int window_scale = -1;
  bool sack_permitted = false;
  std::vector<SackBlock> sack;
  std::span<const uint8_t> payload;
};
// Malformed options end the option walk; the segment is still accepted.
Result<TCPSegment> ParseTCP(const IPPacket& ip, ChecksumMode mode = ChecksumMode::kVerify);

struct ICMPEcho {
  bool request = false;  // echo request, else echo reply
  uint16_t id = 0;
  uint16_t seq = 0;
  std::span<const uint8_t> data;
};
// ICMP (IPv4) or ICMPv6 echo messages; other ICMP types fail.
Result<ICMPEcho> ParseEcho(const IPPacket& ip, ChecksumMode mode = ChecksumMode::kVerify);

// The one's-complement sum of RFC 1071, unfolded, over bytes (odd length
// padded with a zero byte).
uint32_t SumBytes(std::span<const uint8_t> bytes, uint32_t sum = 0);
// Folds a sum to 16 bits and complements it.
uint16_t FinishChecksum(uint32_t sum);
// The sum of the pseudo header of a transport checksum.
uint32_t PseudoHeaderSum(const netip::Addr& src, const netip::Addr& dst, uint8_t protocol,
                         size_t length);

// Builders. Addresses of one packet are of one family (IPv4 ones may be
// given IPv4-mapped); every checksum is filled in.
std::vector<uint8_t> BuildIP(const netip::Addr& src, const netip::Addr& dst, uint8_t protocol,
                             std::span<const uint8_t> payload, uint8_t hop_limit = 64);
std::vector<uint8_t> BuildUDP(const netip::AddrPort& src, const netip::AddrPort& dst,
                              std::span<const uint8_t> payload);

struct TCPHeader {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;        // option written when not 0
  int window_scale = -1;   // option written when >= 0
  bool sack_permitted = false;
  std::vector<SackBlock> sack;  // at most 3 are written
};
std::vector<uint8_t> BuildTCP(const netip::AddrPort& src, const netip::AddrPort& dst,
                              const TCPHeader& header, std::span<const uint8_t> payload);

// The echo reply to a parsed echo request: addresses swapped, same id,
// sequence number and data.
std::vector<uint8_t> BuildEchoReply(const IPPacket& request, const ICMPEcho& echo);
// An echo request or reply from its parts (ICMP or ICMPv6 by the family).
std::vector<uint8_t> BuildEcho(const netip::Addr& src, const netip::Addr& dst, bool request,
                               uint16_t id, uint16_t seq, std::span<const uint8_t> data);

// Splits a packet that BuildIP made into fragments of at most mtu bytes
// each (IPv4 with the fragment fields, IPv6 with a fragment header, id as
// given), for packets this side originates (so the IPv4 don't-fragment bit
// is not honoured). A packet that fits comes back whole; an mtu too small
// to carry 8 bytes of payload gives nothing.
std::vector<std::vector<uint8_t>> FragmentIP(std::span<const uint8_t> packet, uint32_t mtu, uint32_t id);

// Rewrites the addresses and ports of a TCP or UDP packet in place and
// recomputes its checksums. The new addresses must be of the packet's own
// family. Fails on packets ParseIP refuses, fragments and other protocols.
Status RewriteEndpoints(std::span<uint8_t> packet, const netip::AddrPort& src,
                        const netip::AddrPort& dst);

}  // namespace tarvok::lib::netstack
