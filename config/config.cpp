/*
 * Turns configuration text into a finished Config and reads configuration files from disk. Parse
 * decodes the bytes into a RawConfig, which ParseRawConfig then converts section by section; the
 * first error ends the run and no partial Config is returned. The sections come in order of
 * dependence: proxies and rule providers are built before the rules that name them, and DNS before
 * the tun settings derived from it. ReadConfigFile stands apart and only delivers the bytes.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "component/geodata/geodata.h"
#include "config/builders.h"
#include "config/sections.h"
#include "constant/path.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tarvok::config {

namespace netip = lib::netip;

Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw) {
  return ParseRawConfig(raw, DefaultSectionBuilders());
}

Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw, const SectionBuilders& builders) {
  auto cfg = std::make_shared<Config>();
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();

  // Checked before anything is built: a port past 65535 would otherwise be
  // cut to 16 bits further down and open a port nobody named.
  if (auto st = detail::CheckGeneralPorts(raw); !st) return Fail(st.error());
  cfg->General = detail::ParseGeneral(raw);
  // The builders below read the settings of this configuration from here,
  // not from the running engine; nothing process-wide changes until the
  // executor applies the result.
  ParsingScope scope(&cfg->General);
  // The geo rules and filters built below judge and download with this
  // configuration's geodata settings.
  const auto& g = cfg->General;
  // Both scopes are locals of this function, so they last through all the building below and end
  // on every return, early failures included.
  component::geodata::SettingsScope geo_scope({g.GeodataMode, g.GeodataLoader, g.GeositeMatcher,
                                               g.GeoXUrl.GeoIp, g.GeoXUrl.Mmdb, g.GeoXUrl.GeoSite,
                                               g.GeoXUrl.ASN});

  auto controller = detail::ParseController(raw);
  if (!controller) return Fail(controller.error());
  cfg->Controller = std::move(*controller);

  cfg->Experimental = {raw.Experimental.QUICDisableGSO, raw.Experimental.QUICDisableECN,
                       raw.Experimental.IP4PEnable};
  cfg->IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass,
                   raw.IPTables.DnsRedirect};
  cfg->NTP = {raw.NTP.Enable, raw.NTP.Server, raw.NTP.Port, raw.NTP.Interval, raw.NTP.DialerProxy,
              raw.NTP.WriteToSystem};
  cfg->Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg->TLS = {raw.TLS.Certificate, raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
              raw.TLS.ClientAuthCert, raw.TLS.EchKey,
              raw.TLS.CustomTrustCert.value_or(std::vector<std::string>{})};

  // Must precede the rules and tunnels below, which look up their targets in this table.
  auto proxies = ParseProxies(raw, builders);
  if (!proxies) return Fail(proxies.error());
  cfg->Proxies = std::move(proxies->Proxies);
  cfg->Providers = std::move(proxies->Providers);

  auto listeners = ParseListeners(raw, builders.ParseListener);
  if (!listeners) return Fail(listeners.error());
  cfg->Listeners = std::move(*listeners);

  log::Infoln("Geodata Loader mode: {}", detail::NormalizeLoader(cfg->General.GeodataLoader));
  log::Infoln("Geosite Matcher implementation: {}", detail::NormalizeMatcher(cfg->General.GeositeMatcher));

  auto rule_providers = ParseRuleProviders(raw, tunnel::DefaultProviderTunnel(),
                                           builders.ParseRuleProvider, builders.ParseRule);
  if (!rule_providers) return Fail(rule_providers.error());
  cfg->RuleProviders = std::move(*rule_providers);

  // Needs both proxies and rule providers, since a sub-rule can refer to either.
  auto sub_rules = ParseSubRules(raw, cfg->Proxies, cfg->RuleProviders, builders.ParseRule);
  if (!sub_rules) return Fail(sub_rules.error());
  cfg->SubRules = std::move(*sub_rules);

  // The sub-rule table is passed from cfg, not from a copy: SUB-RULE rules refer to it weakly, so
  // the object they see here must be the one the Config keeps alive.
  auto rules = ParseRules(raw.Rule, cfg->Proxies, cfg->RuleProviders, cfg->SubRules, "rules",
                          builders.ParseRule);
  if (!rules) return Fail(rules.error());
  cfg->Rules = std::move(*rules);

  auto hosts = ParseHosts(raw);
  if (!hosts) return Fail(hosts.error());
  cfg->Hosts = std::move(*hosts);

  // Has to happen before ParseDNS and ParseTun, which read these raw fields. It changes the
  // caller's raw, so parsing the same object again no longer sees the IPv6 ranges, even if IPv6
  // has become usable.
  if (!raw.IPv6 || !detail::VerifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dns = ParseDNS(raw, cfg->RuleProviders);
  if (!dns) return Fail(dns.error());
  cfg->DNS = std::move(*dns);

  // Tun is set this late because it depends on the finished DNS section; the rest of General was
  // filled at the start.
  cfg->General.Tun = ParseTun(raw.Tun, cfg->DNS);

  listener::config::TuicServer tuic;
  tuic.Enable = raw.TuicServer.Enable;
  tuic.Listen = raw.TuicServer.Listen;
  // A missing token list and an empty one become the same thing here: no tokens.
  tuic.Token = raw.TuicServer.Token.value_or(std::vector<std::string>{});
  tuic.Users = raw.TuicServer.Users;
  tuic.Certificate = raw.TuicServer.Certificate;
  tuic.PrivateKey = raw.TuicServer.PrivateKey;
  tuic.CongestionController = raw.TuicServer.CongestionController;
  tuic.MaxIdleTime = raw.TuicServer.MaxIdleTime;
  tuic.AuthenticationTimeout = raw.TuicServer.AuthenticationTimeout;
  tuic.ALPN = raw.TuicServer.ALPN;
  tuic.MaxUdpRelayPacketSize = raw.TuicServer.MaxUdpRelayPacketSize;
  tuic.CWND = raw.TuicServer.CWND;
  cfg->General.TuicServer = std::move(tuic);

  cfg->Users = detail::ParseAuthentication(raw.Authentication);

  if (raw.Tunnels) {
    for (const auto& t : *raw.Tunnels) {
      // An empty name skips the lookup, so a tunnel may leave its proxy out. A name that is given
      // must be in the finished table, where groups and built-ins count as well; one unknown name
      // rejects the whole configuration.
      if (!t.Proxy.empty() && !cfg->Proxies.contains(t.Proxy)) {
        return Fail(fmt::format("tunnel proxy {} not found", t.Proxy));
      }
    }
    cfg->Tunnels = *raw.Tunnels;
  }

  auto sniffer = ParseSniffer(cfg->RuleProviders, raw.Sniffer);
  if (!sniffer) return Fail(sniffer.error());
  cfg->Sniffer = std::move(*sniffer);

  // Measured with the steady clock, so a change of the system time during parsing cannot distort
  // the figure.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: {}ms", elapsed.count());
  return cfg;
}

Status CheckPortValue(std::string_view key, int64_t value) {
  // Both ends are allowed: 0 and 65535 pass, while -1 and 65536 fail. The value arrives as 64 bits
  // so that 65536 is still seen as such; cut to 16 bits it would be 0 and pass.
  if (value < 0 || value > 65535) return Fail(fmt::format("{}: {} is not a port (0-65535)", key, value));
  return {};
}

namespace detail {
Status CheckGeneralPorts(const RawConfig& raw) {
  const std::pair<std::string_view, int64_t> ports[] = {
      {"port", raw.Port},           {"socks-port", raw.SocksPort}, {"redir-port", raw.RedirPort},
      {"tproxy-port", raw.TProxyPort}, {"mixed-port", raw.MixedPort},
  };
  // Checked in table order, so with several bad ports only the first is reported, for example
  // "socks-port: 70000 is not a port (0-65535)".
  for (const auto& [key, value] : ports) {
    if (auto st = CheckPortValue(key, value); !st) return st;
  }
  return {};
}
}  // namespace detail

namespace {
// Lower-cases the first letter so the text reads on after a colon: "No such file or directory"
// becomes "no such file or directory". The cast to unsigned char is needed because tolower is
// undefined for negative char values.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one; the
  // check below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  // Closes the descriptor on every way out below, including the error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file that is checked is the one that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  // Directories are caught here too, since opening one for reading succeeds.
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data was read; nothing is lost and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", path, ErrnoText(errno)));
    // Zero means end of file. An empty file therefore yields an empty string, not an error.
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

Result<std::shared_ptr<Config>> Parse(std::string_view bytes) {
  auto raw = UnmarshalRawConfig(bytes);
  if (!raw) return Fail(raw.error());
  // raw belongs to this call alone, so the changes ParseRawConfig makes to it reach nobody else.
  return ParseRawConfig(*raw);
}

}  // namespace tarvok::config
