/*
 * Runs YAML text through the decoder and the whole parse, and compares the resulting Config, or
 * the text of its error, with what is expected; the last test reads real files from a temporary
 * directory instead. FromYaml feeds most of the parse tests, and the raw configuration it returns
 * is handed on to ParseRawConfig. One test wraps a section builder to look at the settings from
 * inside a running parse. That test also sets process-wide state, the tunnel mode and the dialer's
 * interface name, and resets both at its end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "component/dialer/options.h"
#include "config/builders.h"
#include "config/config.h"
#include "tunnel/tunnel.h"

namespace tarvok::config {
namespace {

// A decoding error marks the test as failed but does not stop it: the default configuration stands
// in, so the caller still gets an object it can parse.
RawConfig FromYaml(std::string_view text) {
  auto raw = UnmarshalRawConfig(text);
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? *raw : DefaultRawConfig();
}

TEST(ParseRawConfig, DefaultsParse) {
  RawConfig raw = DefaultRawConfig();
  auto cfg = ParseRawConfig(raw);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE((*cfg)->Proxies.contains("DIRECT"));
  EXPECT_EQ((*cfg)->General.Tun.Inet4Address.front().String(), "198.18.0.1/30");
  EXPECT_FALSE((*cfg)->General.Sniffing);
  EXPECT_TRUE((*cfg)->General.Authentication.empty());
  // detail::ParseGeneral leaves Tun and TuicServer empty, so this value and the TUN address above
  // also show that later steps filled them in.
  EXPECT_EQ((*cfg)->General.TuicServer.MaxIdleTime, 15000);
}

// The builders see the parse's own settings; the running engine's stay as
// they are, whether the parse fails or not.
TEST(ParseRawConfig, AFailingParseChangesNothingProcessWide) {
  // Both values differ from what the YAML below asks for (global, eth-new), so a setting that
  // leaked from the parse into the engine would show in the checks at the end.
  tunnel::SetMode(tunnel::TunnelMode::kDirect);
  component::dialer::GlobalInterfaceName().Store("eth-running");

  SectionBuilders builders = DefaultSectionBuilders();
  std::vector<std::string> seen;
  // Copied before the member is replaced, and captured by value: the wrapper records what it sees
  // and then lets the default builder do the work, so the second rule still fails in the ordinary
  // way.
  auto inner = builders.ParseRule;
  builders.ParseRule = [&seen, inner](std::string_view type, std::string_view payload,
                                      std::string_view target, const std::vector<std::string>& params,
                                      std::shared_ptr<const SubRuleTable> subs) {
    const General* g = ParsingGeneral();
    seen.push_back(g ? g->Interface + "/" + std::string(String(g->Mode)) : "none");
    return inner(type, payload, target, params, subs);
  };
  RawConfig raw = FromYaml(
      "mode: global\n"
      "interface-name: eth-new\n"
      "rules: ['DOMAIN,a.example,DIRECT', 'DOMAIN,b.example,nowhere']\n");
  auto cfg = ParseRawConfig(raw, builders);
  ASSERT_FALSE(cfg);
  // The index counts from zero: DIRECT exists, so rules[0] passes and the unknown proxy stops the
  // parse at rules[1].
  EXPECT_EQ(cfg.error().Message(), "rules[1] [DOMAIN,b.example,nowhere] error: proxy [nowhere] not found");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "eth-new/global");
  // The error return must also end the parse's scope on this thread; with no outer parse, what
  // comes back is null.
  EXPECT_EQ(ParsingGeneral(), nullptr);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kDirect);
  EXPECT_EQ(component::dialer::GlobalInterfaceName().Load(), "eth-running");
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  component::dialer::GlobalInterfaceName().Store("");
}

TEST(ParseRawConfig, SmallSectionsAndTheirErrors) {
  struct Bad {
    std::string yaml;
    std::string error;
  };
  const Bad bad[] = {
      {"tunnels: ['tcp,127.0.0.1:1,127.0.0.1:2,nowhere']", "tunnel proxy nowhere not found"},
      {"external-ui-name: ../x", "external UI name is not local: ../x"},
      {"external-ui: /etc", "path is not subpath of home directory or SAFE_PATHS: /etc"},
      {"ipv6: true\ndns: {fake-ip-range6: '10.0.0.0/8'}", ""},
  };
  for (const auto& b : bad) {
    RawConfig raw = FromYaml(b.yaml);
    auto cfg = ParseRawConfig(raw);
    // An empty error here means that the outcome is not looked at, unlike in the port table of the
    // next test, where it means accepted.
    if (b.error.empty()) continue;
    ASSERT_FALSE(cfg) << b.yaml;
    EXPECT_TRUE(cfg.error().Message().starts_with(b.error)) << cfg.error().Message();
  }
  // Without IPv6 the IPv6 fake range is cleared before it is checked.
  RawConfig v6off = FromYaml("ipv6: false\ndns: {fake-ip-range6: '10.0.0.0/8'}\n");
  auto ok = ParseRawConfig(v6off);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE((*ok)->General.Tun.Inet6Address.empty());

  RawConfig users = FromYaml("authentication: ['a:b:c', 'nocolon']\ntunnels: ['tcp,127.0.0.1:1,127.0.0.1:2,DIRECT']\n");
  auto u = ParseRawConfig(users);
  ASSERT_TRUE(u) << u.error().Message();
  // "a:b:c" is split at its first colon only, so a password may hold colons itself; "nocolon"
  // yields no user.
  ASSERT_EQ((*u)->Users.size(), 1u);
  EXPECT_EQ((*u)->Users[0].user, "a");
  EXPECT_EQ((*u)->Users[0].pass, "b:c");
  EXPECT_EQ((*u)->Tunnels.size(), 1u);
  EXPECT_EQ(detail::NormalizeLoader("memc"), "memconservative");
  EXPECT_EQ(detail::NormalizeMatcher("hybrid"), "mph");
  // An unknown matcher name falls back to a default rather than failing, as the function has no
  // way to report an error.
  EXPECT_EQ(detail::NormalizeMatcher("x"), "succinct");
}

TEST(ParseRawConfig, PortsOutsideTheRangeAreRefusedByKey) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"mixed-port: 70000", "mixed-port: 70000 is not a port (0-65535)"},
      {"mixed-port: -5", "mixed-port: -5 is not a port (0-65535)"},
      // 2^32 + 7890 would come out as 7890 once cut to 32 bits.
      {"mixed-port: 4294975186", "mixed-port: 4294975186 is not a port (0-65535)"},
      {"port: 65536", "port: 65536 is not a port (0-65535)"},
      {"socks-port: 99999", "socks-port: 99999 is not a port (0-65535)"},
      {"redir-port: -1", "redir-port: -1 is not a port (0-65535)"},
      {"tproxy-port: 1000000", "tproxy-port: 1000000 is not a port (0-65535)"},
      {"mixed-port: 65535\nport: 0", ""},
  };
  // The table takes both ends of the range, 0 and 65535, and their nearest neighbours outside it,
  // -1 and 65536.
  for (const auto& c : cases) {
    RawConfig raw = FromYaml(c.yaml);
    auto cfg = ParseRawConfig(raw);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << c.yaml << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.yaml;
      EXPECT_EQ(cfg.error().Message(), c.error);
    }
  }
}

TEST(ReadConfigFile, ReadsRegularFilesOnly) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/config-read-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/config.yaml";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("mode: rule\n", f);
    std::fclose(f);
  }
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  auto read = ReadConfigFile(file);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "mode: rule\n");
  auto via_link = ReadConfigFile(link);
  ASSERT_TRUE(via_link) << via_link.error().Message();
  EXPECT_EQ(*via_link, "mode: rule\n");
  // Without a writer a FIFO would block the reader for good.
  auto from_fifo = ReadConfigFile(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().Message(), "open " + fifo + ": not a regular file");
  auto from_dir = ReadConfigFile(dir);
  ASSERT_FALSE(from_dir);
  EXPECT_EQ(from_dir.error().Message(), "open " + dir + ": not a regular file");
  auto missing = ReadConfigFile(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir + "/missing: no such file or directory");

  // rmdir removes only an empty directory, so the entries go first; removing the link leaves its
  // target in place.
  std::remove(link.c_str());
  std::remove(fifo.c_str());
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tarvok::config
