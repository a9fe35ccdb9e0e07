// Packets from the TUN device on any bytes: parsing never reads out of
// bounds, whatever parses can be rewritten and parses again, and fragments
// fed to the reassembler stay within its limits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/netstack/packet.h"
#include "lib/netstack/reassembly.h"

namespace ns = tarvok::lib::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ns::Reassembler* reassembler =
      new ns::Reassembler(ns::ReassemblyLimits{.max_datagrams = 8, .max_bytes = 1 << 16});
  std::vector<uint8_t> bytes(data, data + size);
  auto ip = ns::ParseIP(bytes);
  if (!ip) return 0;
  if (ip->fragment) {
    static int64_t clock = 0;
    auto whole = reassembler->Add(*ip, std::chrono::seconds(clock++ / 64));
    if (reassembler->BytesHeld() > (1 << 16) || reassembler->Pending() > 8) std::abort();
    // The rebuilt packet's own header always parses; a protocol number
    // that names an IPv6 extension header makes the walk read the payload.
    const bool plain = ip->protocol == ns::kProtoTCP || ip->protocol == ns::kProtoUDP;
    if (whole && plain && !ns::ParseIP(*whole)) std::abort();
    return 0;
  }
  for (auto mode : {ns::ChecksumMode::kVerify, ns::ChecksumMode::kPartial}) {
    (void)ns::ParseUDP(*ip, mode);
    (void)ns::ParseTCP(*ip, mode);
    if (auto e = ns::ParseEcho(*ip, mode); e && e->request) {
      auto reply = ns::BuildEchoReply(*ip, *e);
      auto back = ns::ParseIP(reply);
      if (!back || !ns::ParseEcho(*back)) std::abort();
    }
  }
  const bool was_tcp = static_cast<bool>(ns::ParseTCP(*ip, ns::ChecksumMode::kPartial));
  const auto src = tarvok::lib::netip::AddrPort(ip->dst, 1);
  const auto dst = tarvok::lib::netip::AddrPort(ip->src, 2);
  if (ns::RewriteEndpoints(bytes, src, dst)) {
    auto again = ns::ParseIP(bytes);
    if (!again) std::abort();
    if (was_tcp && !ns::ParseTCP(*again)) std::abort();
  }
  return 0;
}
