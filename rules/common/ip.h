// Rules on an IP address: by prefix (IP-CIDR, IP-CIDR6, SRC-IP-CIDR), by the
// trailing bits (IP-SUFFIX, SRC-IP-SUFFIX) and by autonomous system
// (IP-ASN, SRC-IP-ASN). Destination rules ask for the name to be resolved
// first unless no-resolve is set; an absent address never matches.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/netip/netip.h"
#include "rules/common/base.h"

namespace tarvok::rules::common {

// The address an IP rule judges: the source, or the destination after the
// resolve-before-match step (skipped with no_resolve).
const lib::netip::Addr& RuleIP(constant::Metadata& m, const constant::RuleMatchHelper& helper,
                               bool source, bool no_resolve);

class IPCIDR final : public Base {
 public:
  IPCIDR(lib::netip::Prefix ipnet, std::string_view adapter) : ipnet_(ipnet), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  // The address as written (host bits kept) and the length.
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::kSrcIPCIDR : constant::RuleType::kIPCIDR;
  }
  bool IsSourceIP() const { return is_source_ip_; }
  bool NoResolveIP() const { return no_resolve_ip_; }

 private:
  friend std::function<void(IPCIDR&)> WithIPCIDRSourceIP(bool b);
  friend std::function<void(IPCIDR&)> WithIPCIDRNoResolve(bool b);
  lib::netip::Prefix ipnet_;
  std::string adapter_;
  bool is_source_ip_ = false;
  bool no_resolve_ip_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool b);
IPCIDROption WithIPCIDRNoResolve(bool b);
// Fails with "payloadRule error" unless payload is "address/length" (no
// zone). Options apply in the order given.
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view payload, std::string_view adapter,
                                          const std::vector<IPCIDROption>& options = {});

// The last `bits` bits of the address equal those of the payload's; the
// families must agree (an IPv4-mapped address is IPv6).
class IPSuffix final : public Base {
 public:
  IPSuffix(std::vector<uint8_t> ip_bytes, int bits, std::string_view payload,
           std::string_view adapter, bool source, bool no_resolve)
      : ip_bytes_(std::move(ip_bytes)), bits_(bits), payload_(payload), adapter_(adapter),
        is_source_ip_(source), no_resolve_ip_(no_resolve) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::kSrcIPSuffix : constant::RuleType::kIPSuffix;
  }

 private:
  std::vector<uint8_t> ip_bytes_;
  int bits_;
  std::string payload_;
  std::string adapter_;
  bool is_source_ip_;
  bool no_resolve_ip_;
};

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter,
                                              bool source, bool no_resolve);

// Looks the address up in the ASN database on every evaluation, writes
// "number organisation" into SrcIPASN / DstIPASN, and matches when the
// number text equals the payload (714, never AS714).
class ASN final : public Base {
 public:
  ASN(std::string_view asn, std::string_view adapter, bool source, bool no_resolve)
      : asn_(asn), adapter_(adapter), is_source_ip_(source), no_resolve_ip_(no_resolve) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return is_source_ip_ ? constant::RuleType::kSrcIPASN : constant::RuleType::kIPASN;
  }

 private:
  std::string asn_;
  std::string adapter_;
  bool is_source_ip_;
  bool no_resolve_ip_;
};

// Makes sure the ASN database is ready first; its failure is logged as
// "can't initial ASN: %s" and returned.
Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool source,
                                      bool no_resolve);

}  // namespace tarvok::rules::common
