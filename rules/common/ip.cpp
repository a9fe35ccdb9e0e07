/*
 * Matches the source or destination address of a connection by prefix, by trailing bits or by
 * autonomous system number. Each Match gets its address from RuleIP, which may first trigger name
 * resolution, and treats an invalid address as no match. Payloads are parsed when the rule is
 * built, so a malformed prefix fails there and not during matching.
 */
#include "rules/common/ip.h"

#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "constant/metadata.h"
#include "log/log.h"

namespace tarvok::rules::common {

using lib::runtime::Fail;

const lib::netip::Addr& RuleIP(constant::Metadata& m, const constant::RuleMatchHelper& helper,
                               bool source, bool no_resolve) {
  if (source) return m.SrcIP;
  // Must run before DstIP is read, so that an address it stores there is seen. The callback may be
  // unset, and calling an empty std::function would throw. Source rules have returned by now and
  // never cause a lookup.
  if (!no_resolve && helper.ResolveIP) helper.ResolveIP();
  return m.DstIP;
}

constant::RuleMatch IPCIDR::Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const {
  const auto& ip = RuleIP(m, h, is_source_ip_, no_resolve_ip_);
  if (!ip.IsValid()) return {};
  // A prefix carries no zone, so the address is tested without its own: fe80::1%eth0 is treated as
  // fe80::1.
  if (ipnet_.Contains(ip.WithZone(""))) return Matched(adapter_);
  return {};
}

IPCIDROption WithIPCIDRSourceIP(bool b) {
  return [b](IPCIDR& r) { r.is_source_ip_ = b; };
}
IPCIDROption WithIPCIDRNoResolve(bool b) {
  return [b](IPCIDR& r) { r.no_resolve_ip_ = b; };
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view payload, std::string_view adapter,
                                          const std::vector<IPCIDROption>& options) {
  auto prefix = lib::netip::ParsePrefix(payload);
  if (!prefix) return Fail("payloadRule error");
  auto rule = std::make_shared<IPCIDR>(*prefix, adapter);
  // Options run in the order given, so the later of two that set the same flag wins. They change
  // the rule, so they must be applied before it is shared.
  for (const auto& o : options) o(*rule);
  return rule;
}

namespace {

// Bytes come in network order, 4 or 16 of them. An invalid address gives none, which
// IPSuffix::Match takes as no match.
std::vector<uint8_t> AddrBytes(const lib::netip::Addr& ip) {
  if (ip.Is4()) {
    auto b = ip.As4();
    return {b.begin(), b.end()};
  }
  if (ip.Is6()) {
    auto b = ip.As16();
    return {b.begin(), b.end()};
  }
  return {};
}

}  // namespace

constant::RuleMatch IPSuffix::Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const {
  const auto addr = AddrBytes(RuleIP(m, h, is_source_ip_, no_resolve_ip_));
  // Different lengths mean different address families, which never match each other.
  if (addr.empty() || addr.size() != ip_bytes_.size()) return {};
  const size_t len = addr.size();
  const size_t whole = static_cast<size_t>(bits_ / 8);
  for (size_t i = len - whole; i < len; ++i) {
    if (addr[i] != ip_bytes_[i]) return {};
  }
  const int rest = bits_ % 8;
  if (whole < len && rest != 0) {
    const size_t at = len - whole - 1;
    // Shifting left and cutting back to a byte drops the high bits that do not count: with rest =
    // 4, 0x15 and 0x05 both become 0x50.
    const auto low = [rest](uint8_t b) { return static_cast<uint8_t>(b << (8 - rest)); };
    if (low(addr[at]) != low(ip_bytes_[at])) return {};
  }
  return Matched(adapter_);
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter,
                                              bool source, bool no_resolve) {
  auto prefix = lib::netip::ParsePrefix(payload);
  if (!prefix) return Fail("payloadRule error");
  // The address is passed on with its trailing bits, the very ones this rule compares; masking it
  // to the prefix would clear them.
  return std::make_shared<IPSuffix>(AddrBytes(prefix->Addr()), prefix->Bits(), payload, adapter,
                                    source, no_resolve);
}

constant::RuleMatch ASN::Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const {
  const auto& ip = RuleIP(m, h, is_source_ip_, no_resolve_ip_);
  if (!ip.IsValid()) return {};
  // The result is written to the metadata before the comparison, so it is recorded even when this
  // rule does not match. The number is compared as text, so the payload must be spelled just as
  // the lookup returns it.
  auto [number, org] = component::mmdb::LookupASN(ip);
  (is_source_ip_ ? m.SrcIPASN : m.DstIPASN) = number + " " + org;
  if (number == asn_) return Matched(adapter_);
  return {};
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool source,
                                      bool no_resolve) {
  if (auto st = component::geodata::InitASN(); !st) {
    log::Errorln("can't initial ASN: {}", st.error());
    return Fail(st.error());
  }
  return std::make_shared<ASN>(asn, adapter, source, no_resolve);
}

}  // namespace tarvok::rules::common
