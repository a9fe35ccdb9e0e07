#include "listener/config/netip_text.h"

namespace tarvok::lib::netip {

Status UnmarshalText(Prefix& out, std::string_view text) {
  auto p = ParsePrefix(text);
  if (!p) return Fail(p.error());
  out = *p;
  return {};
}

std::string MarshalText(const Prefix& p) { return p.String(); }

Status UnmarshalText(Addr& out, std::string_view text) {
  auto a = ParseAddr(text);
  if (!a) return Fail(a.error());
  out = *a;
  return {};
}

std::string MarshalText(const Addr& a) { return a.String(); }

}  // namespace tarvok::lib::netip
