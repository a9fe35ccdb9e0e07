/*
 * Builds and evaluates the rules on ports, DSCP marking and transport, plus the final catch-all.
 * The New functions parse and check the payload text once and return an error for a bad one, so
 * Match has only to compare a number or enum from the connection's metadata with what was stored.
 * A miss returns an empty RuleMatch.
 */
#include "rules/common/port.h"

#include "rules/common/text.h"

namespace tarvok::rules::common {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;

// The object is allocated once and never freed, so the reference stays valid even while other
// statics are being destroyed at exit.
const Error& ErrPayloadRule() {
  static const Error& kErr = *new Error(Error::Sentinel("payloadRule error"));
  return kErr;
}

RuleMatch Port::Match(Metadata& m, const RuleMatchHelper&) const {
  uint16_t port;
  switch (rule_type_) {
    case constant::RuleType::kSrcPort:
      port = m.SrcPort;
      break;
    case constant::RuleType::kInPort:
      port = m.InPort;
      break;
    default:
      port = m.DstPort;
  }
  if (!ranges_.Check(port)) return {};
  return Matched(adapter_);
}

RuleMatch DSCP::Match(Metadata& m, const RuleMatchHelper&) const {
  if (!ranges_.Check(m.DSCP)) return {};
  return Matched(adapter_);
}

RuleMatch NetworkType::Match(Metadata& m, const RuleMatchHelper&) const {
  if (m.NetWork != network_) return {};
  return Matched(adapter_);
}

Result<std::shared_ptr<Port>> NewPort(std::string_view payload, std::string_view adapter,
                                      constant::RuleType rule_type) {
  auto ranges = ::tarvok::common::utils::NewUnsignedRanges<uint16_t>(payload);
  // Both errors go into the new one, so callers can test for the general payload error as well as
  // for the parse error.
  if (!ranges) return Fail(Errorf("{}, {}", ErrPayloadRule(), ranges.error()));
  // A rule for every port is a configuration mistake, not a catch-all.
  if (ranges->Ranges().empty()) return Fail(ErrPayloadRule());
  return std::make_shared<Port>(std::move(*ranges), payload, adapter, rule_type);
}

Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter) {
  auto ranges = ::tarvok::common::utils::NewUnsignedRanges<uint8_t>(payload);
  if (!ranges) return Fail(Errorf("parse DSCP rule fail: {}", ranges.error()));
  // Eight bits parse up to 255, but a DSCP value has six, hence the limit of 63: "0-64" parses and
  // is refused here. For "*" the list is empty, the loop does nothing and the rule accepts every
  // value.
  for (const auto& r : ranges->Ranges()) {
    if (r.End() > 63) return Fail("DSCP couldn't be negative or exceed 63");
  }
  return std::make_shared<DSCP>(std::move(*ranges), payload, adapter);
}

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view payload,
                                                    std::string_view adapter) {
  std::string lower = detail::ToLowerAscii(payload);
  if (lower == "tcp") return std::make_shared<NetworkType>(constant::NetWork::kTCP, adapter);
  if (lower == "udp") return std::make_shared<NetworkType>(constant::NetWork::kUDP, adapter);
  return Fail("unsupported network type, only TCP/UDP");
}

std::shared_ptr<MatchRule> NewMatch(std::string_view adapter) {
  return std::make_shared<MatchRule>(adapter);
}

}  // namespace tarvok::rules::common
