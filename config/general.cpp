/*
 * Builds the parts of the configuration that need little more than copying: the general settings,
 * the controller settings with their path checks, the user list, and a probe for IPv6 on the host.
 * These functions do not call one another. The only state is a per-thread pointer to the General
 * being parsed, which a ParsingScope sets for its lifetime and ParsingGeneral reads.
 */
#include "config/config.h"

#include <cstdlib>

#include <fmt/format.h>

#include "component/iface/iface.h"
#include "constant/path.h"

namespace tarvok::config {

namespace netip = lib::netip;

namespace {

// One value per thread: work handed to another thread during a parse sees null there. It does not
// own the General, which must outlive the scope that set it.
thread_local const General* g_parsing = nullptr;

// Read lexically: relative, and no ".." that climbs above the start.
bool IsLocalName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // Tested at each step and not at the end: "../a" would finish at depth 0 but has already
      // left the start, while "a/../b" goes 1, 0, 1 and passes.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      // Empty parts, as in "a//b", and "." do not change the depth.
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

const General* ParsingGeneral() { return g_parsing; }

// Remembers the pointer it replaces, so scopes can nest. They must end on the thread that made
// them and in reverse order, or a stale pointer is put back.
ParsingScope::ParsingScope(const General* general) : previous_(g_parsing) { g_parsing = general; }
ParsingScope::~ParsingScope() { g_parsing = previous_; }

namespace detail {

std::string NormalizeLoader(const std::string& loader) {
  return loader == "memc" ? "memconservative" : loader;
}

// Never fails: a name it does not know becomes "succinct".
std::string NormalizeMatcher(const std::string& matcher) {
  return matcher == "mph" || matcher == "hybrid" ? "mph" : "succinct";
}

// Copies without checking, so it has no error to return. The loader and matcher names are taken as
// written; normalizing them is a separate call.
General ParseGeneral(const RawConfig& raw) {
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  // From here on a missing list and an empty one look the same.
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes.value_or(std::vector<netip::Prefix>{});
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs.value_or(std::vector<netip::Prefix>{});
  g.AllowLan = raw.AllowLan;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  g.Mode = raw.Mode;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  // Filled by position, so this order must follow the members of GeoXUrl.
  g.GeoXUrl = GeoXUrl{raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalClientFingerprint = raw.GlobalClientFingerprint;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

// Both checks come before any copying. IsLocalName refuses an empty name, so the test for empty is
// what lets an unset one through.
Result<Controller> ParseController(const RawConfig& raw) {
  if (!raw.ExternalUI.empty() && !constant::EnginePath().IsSafePath(raw.ExternalUI)) {
    return Fail(constant::EnginePath().ErrNotSafePath(raw.ExternalUI));
  }
  if (!raw.ExternalUIName.empty() && !IsLocalName(raw.ExternalUIName)) {
    return Fail(fmt::format("external UI name is not local: {}", raw.ExternalUIName));
  }
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Secret = raw.Secret;
  c.Cors = Cors{raw.ExternalControllerCors.AllowOrigins, raw.ExternalControllerCors.AllowPrivateNetwork};
  return c;
}

// Splits at the first colon only, so "user:a:b" gives user "user" and password "a:b". Entries
// without a colon are skipped silently.
std::vector<component::auth::AuthUser> ParseAuthentication(const std::vector<std::string>& entries) {
  std::vector<component::auth::AuthUser> users;
  for (const auto& e : entries) {
    size_t colon = e.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({e.substr(0, colon), e.substr(colon + 1)});
  }
  return users;
}

bool VerifyIP6() {
  if (const char* v = std::getenv("SKIP_SYSTEM_IPV6_CHECK")) {
    std::string_view s(v);
    // Any other value, such as "0", is ignored and the interfaces are still examined.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  }
  auto ifaces = component::iface::Interfaces();
  // If the interfaces cannot be listed, IPv6 is assumed to be present.
  if (!ifaces) return true;
  for (const auto& [name, iface] : **ifaces) {
    for (const auto& p : iface.Addresses) {
      // Unmapping first keeps an IPv4-mapped address from counting as IPv6; link-local addresses
      // are not global unicast and do not count either.
      const netip::Addr a = p.Addr().Unmap();
      if (a.Is6() && a.IsGlobalUnicast()) return true;
    }
  }
  return false;
}

}  // namespace detail

}  // namespace tarvok::config
