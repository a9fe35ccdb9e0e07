/*
 * Turns DNS numbers into text and type names back into numbers. Type names come from ldns, and
 * parsing goes through TypeString again to confirm the spelling; classes and response codes use
 * fixed tables here. A number without a name becomes a prefix and its decimal value.
 */
#include "lib/dns/types.h"

#include <cstdlib>

#include <fmt/format.h>
#include <ldns/ldns.h>

namespace tarvok::lib::dns {

std::string TypeString(uint16_t type) {
  char* text = ldns_rr_type2str(static_cast<ldns_rr_type>(type));
  if (text == nullptr) return fmt::format("TYPE{}", type);
  std::string out(text);
  // ldns hands over a heap string that the caller must free, hence the copy into out first.
  std::free(text);
  return out;
}

std::optional<uint16_t> TypeFromString(std::string_view text) {
  // ldns compares without regard to case and also takes "TYPEnnn"; only the
  // canonical mnemonic itself counts here.
  std::string name(text);
  ldns_rr_type type = ldns_get_rr_type_by_name(name.c_str());
  if (type == 0) return std::nullopt;
  // For "aaaa" ldns finds 28, which prints as "AAAA" and so differs from text.
  if (TypeString(static_cast<uint16_t>(type)) != text) return std::nullopt;
  return static_cast<uint16_t>(type);
}

std::string ClassString(uint16_t klass) {
  switch (klass) {
    case kClassIN: return "IN";
    case kClassCH: return "CH";
    case kClassHS: return "HS";
    case kClassNONE: return "NONE";
    case kClassANY: return "ANY";
    default: return fmt::format("CLASS{}", klass);
  }
}

std::string RcodeString(uint16_t rcode) {
  static constexpr const char* kNames[] = {
      "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
      "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH",  "NOTZONE",
  };
  // The table covers 0 to 10 by position, so its order must not change; 11 to 15 reach the default
  // below, giving for example "RCODE11".
  if (rcode < std::size(kNames)) return kNames[rcode];
  switch (rcode) {
    case 16: return "BADSIG";
    case 17: return "BADKEY";
    case 18: return "BADTIME";
    case 19: return "BADMODE";
    case 20: return "BADNAME";
    case 21: return "BADALG";
    case 22: return "BADTRUNC";
    case 23: return "BADCOOKIE";
    default: return fmt::format("RCODE{}", rcode);
  }
}

}  // namespace tarvok::lib::dns
