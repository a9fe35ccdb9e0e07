/*
 * Checks the rule parser through whole rule lines and through direct calls, then checks the built
 * rules at work. The first tests run tables of lines and compare type, payload, target, address
 * flags and error texts. The walk tests put several rules in a list: one counts heap allocations
 * through the replaced global operator new, the other counts process lookups for a UDP socket that
 * a forked child keeps open. The counting flag has to be on only around the code being measured,
 * as gtest itself may allocate.
 */
#include "rules/parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include <gtest/gtest.h>

#include "component/process/process.h"
#include "rules/common/payload.h"

// Counts heap allocations made by this thread while counting is on, to show
// that rule tests do not allocate.
namespace {
// Being per thread, the flag and counter ignore allocations made by other threads. Both start from
// constants, so reading them inside operator new needs no set-up that could allocate.
thread_local bool counting = false;
thread_local size_t allocations = 0;
// A write to a volatile object must really happen, so storing a string's address here keeps the
// compiler from dropping that string and its allocation. The pointer is only written, since it
// dangles once the string is gone.
const char* volatile benchmark_sink = nullptr;
}  // namespace

// The replacements pair malloc with free, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (counting) ++allocations;
  // malloc(0) may return null, but operator new must give a non-null pointer even for size 0, so
  // one byte is asked for instead.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
// Memory from both operators above comes from malloc, so each form of delete, sized or not, has to
// end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tarvok::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

// Passes no sub-rule table. That is enough for the SUB-RULE row below, which is built and
// inspected but never matched.
Result<RulePtr> Line(std::string_view line) {
  auto cut = common::ParseRulePayload(line, true);
  return ParseRule(cut.type, cut.payload, cut.target, cut.params, nullptr);
}

TEST(ParseRule, KeywordsBuildTheirRules) {
  struct Case {
    std::string_view line;
    RuleType type;
    std::string_view payload;
    std::string_view adapter;
  };
  const Case cases[] = {
      {"DOMAIN,Example.com,P", RuleType::kDomain, "example.com", "P"},
      {"DOMAIN-SUFFIX,example.com,P", RuleType::kDomainSuffix, "example.com", "P"},
      {"DOMAIN-KEYWORD,exam,P", RuleType::kDomainKeyword, "exam", "P"},
      {"DOMAIN-REGEX,^a{1,3}$,P", RuleType::kDomainRegex, "^a{1,3}$", "P"},
      {"DOMAIN-WILDCARD,*.EXAMPLE.com,P", RuleType::kDomainWildcard, "*.example.com", "P"},
      {"SRC-PORT,1000-2000,P", RuleType::kSrcPort, "1000-2000", "P"},
      {"DST-PORT,443,P", RuleType::kDstPort, "443", "P"},
      {"IN-PORT,7890,P", RuleType::kInPort, "7890", "P"},
      {"DSCP,46,P", RuleType::kDSCP, "46", "P"},
      {"IN-NAME,mixed,P", RuleType::kInName, "mixed", "P"},
      {"IN-TYPE,socks,P", RuleType::kInType, "SOCKS", "P"},
      {"IN-USER,alice,P", RuleType::kInUser, "alice", "P"},
      {"NETWORK,UDP,P", RuleType::kNetwork, "udp", "P"},
      {"PROCESS-NAME,curl,P", RuleType::kProcessName, "curl", "P"},
      {"PROCESS-PATH,/usr/bin/curl,P", RuleType::kProcessPath, "/usr/bin/curl", "P"},
      {"PROCESS-NAME-REGEX,^cu,P", RuleType::kProcessNameRegex, "^cu", "P"},
      {"PROCESS-PATH-REGEX,/bin/,P", RuleType::kProcessPathRegex, "/bin/", "P"},
      {"MATCH,DIRECT", RuleType::kMatch, "", "DIRECT"},
      {"AND,((DOMAIN,a),(NETWORK,tcp)),P", RuleType::kAND, "((Domain,a) && (Network,tcp))", "P"},
      {"OR,((DOMAIN,a)),P", RuleType::kOR, "((Domain,a))", "P"},
      {"NOT,((DOMAIN,a)),P", RuleType::kNOT, "(!(Domain,a))", "P"},
      {"SUB-RULE,(DOMAIN,a),set", RuleType::kSubRules, "(DOMAIN,a)", "set"},
      {"IP-CIDR,10.1.2.3/8,P", RuleType::kIPCIDR, "10.1.2.3/8", "P"},
      {"IP-CIDR6,2001:DB8::/32,P", RuleType::kIPCIDR, "2001:db8::/32", "P"},
      {"IP-CIDR,10.0.0.0/8,P,src", RuleType::kSrcIPCIDR, "10.0.0.0/8", "P"},
      {"SRC-IP-CIDR,10.0.0.0/8,P", RuleType::kSrcIPCIDR, "10.0.0.0/8", "P"},
      {"IP-SUFFIX,0.0.0.5/8,P", RuleType::kIPSuffix, "0.0.0.5/8", "P"},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", RuleType::kSrcIPSuffix, "0.0.0.5/8", "P"},
      {"GEOIP,LAN,P", RuleType::kGeoIP, "lan", "P"},
      {"SRC-GEOIP,lan,P", RuleType::kSrcGeoIP, "lan", "P"},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    // Stops at the first line that fails to build, because the checks below dereference the
    // result. The error text is read only when the assertion fails.
    ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
    EXPECT_EQ((*r)->RuleType(), c.type) << c.line;
    EXPECT_EQ((*r)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*r)->Adapter(), c.adapter) << c.line;
  }
}

// "src" matches the source and never resolves, "no-resolve" only stops the
// resolution, and both are compared exactly.
TEST(ParseRule, AddressRuleParams) {
  struct Case {
    std::string_view line;
    bool source;
    bool resolves;
  } cases[] = {
      {"IP-CIDR,10.0.0.0/8,P", false, true},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", false, false},
      {"IP-CIDR,10.0.0.0/8,P,src", true, false},
      {"IP-CIDR,10.0.0.0/8,P,SRC", false, true},
      {"SRC-IP-CIDR,10.0.0.0/8,P", true, false},
      {"IP-SUFFIX,0.0.0.1/8,P,no-resolve", false, false},
      {"SRC-GEOIP,lan,P", true, false},
      {"GEOIP,lan,P", false, true},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    ASSERT_TRUE(r) << c.line;
    Metadata m;
    m.SrcIP = lib::netip::MustParseAddr("10.0.0.1");
    m.Host = "example.com";
    bool asked = false;
    RuleMatchHelper h;
    // Only records the call and leaves the destination empty, so a destination rule still misses
    // after asking. For the plain IP-CIDR line this gives matched false and asked true; with src
    // it gives true and false.
    h.ResolveIP = [&asked] { asked = true; };
    EXPECT_EQ((*r)->Match(m, h).matched, c.source) << c.line;
    EXPECT_EQ(asked, c.resolves) << c.line;
  }
}

TEST(ParseRule, Errors) {
  struct Case {
    std::string_view type;
    std::string_view payload;
    std::string_view error;
  };
  // These rows go straight to ParseRule, so type and payload arrive exactly as written, lower-case
  // "domain" included. In "a//b" the slash separates names, which leaves an empty one in the
  // middle.
  const Case cases[] = {
      {"DOMAIN", "", "missing subsequent parameters: DOMAIN"},
      {"UID", "1000", "uid rule not support this platform"},
      {"domain", "a.com", "unsupported rule type: domain"},
      {"FOO", "x", "unsupported rule type: FOO"},
      {"IP-CIDR", "10.0.0.0", "payloadRule error"},
      {"IP-CIDR6", "fe80::1%eth0/64", "payloadRule error"},
      {"SRC-IP-SUFFIX", "x/8", "payloadRule error"},
      {"RULE-SET", "", "missing subsequent parameters: RULE-SET"},
      {"DST-PORT", "*", "payloadRule error"},
      {"NETWORK", "all", "unsupported network type, only TCP/UDP"},
      {"IN-NAME", "a//b", "in name couldn't be empty"},
  };
  for (const auto& c : cases) {
    auto r = ParseRule(c.type, c.payload, "P", {}, nullptr);
    ASSERT_FALSE(r) << c.type;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto regex = ParseRule("DOMAIN-REGEX", "(a", "P", {}, nullptr);
  ASSERT_FALSE(regex);
  // Only a fragment is looked for, since the rest of the message is the regex engine's wording.
  EXPECT_NE(regex.error().Message().find("missing closing parenthesis"), std::string::npos);
  // MATCH needs no payload, and ParseRuleFunction is ParseRule.
  auto match = ParseRuleFunction()("MATCH", "", "DIRECT", {}, nullptr);
  ASSERT_TRUE(match);
  EXPECT_EQ((*match)->RuleType(), RuleType::kMatch);
}

// A rule walk like the dispatcher's: first match wins.
std::string Walk(const std::vector<RulePtr>& rules, Metadata& m, const RuleMatchHelper& h) {
  // m is not const because matching a process rule can call the helper, which fills in m during
  // the walk. Later rules then see those fields. An empty string means that no rule matched.
  for (const auto& r : rules) {
    auto res = r->Match(m, h);
    if (res.matched) return res.adapter;
  }
  return "";
}

TEST(RuleWalk, SingleRuleTestsDoNotAllocate) {
  std::vector<RulePtr> rules;
  // On the connection below only MATCH hits, so a walk has to test the whole list. AND fails
  // because the suffix fits but the network is TCP, not udp; NOT fails because "example" is found
  // in the host.
  for (auto line : {"DOMAIN,a.example.com,A", "DOMAIN-SUFFIX,example.org,B",
                    "DOMAIN-KEYWORD,tracker,C", "DOMAIN-WILDCARD,*.example.net,D",
                    "DOMAIN-REGEX,^ads?\\.,E", "DST-PORT,8000-8080/9000,F", "SRC-PORT,1,G",
                    "DSCP,46,H", "NETWORK,udp,I", "IN-NAME,mixed/socks,J", "IN-TYPE,tun,K",
                    "PROCESS-NAME,curl,L", "PROCESS-PATH-REGEX,^/opt/,M",
                    "AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),N",
                    "OR,((DOMAIN,x.com),(DST-PORT,1)),O", "NOT,((DOMAIN-KEYWORD,example)),P",
                    "MATCH,DIRECT"}) {
    auto r = Line(line);
    ASSERT_TRUE(r) << line;
    rules.push_back(*r);
  }
  Metadata m;
  m.Host = "WWW.Example.COM";
  m.DstPort = 443;
  m.NetWork = constant::NetWork::kTCP;
  m.Process = "firefox";
  m.ProcessPath = "/usr/lib/firefox/firefox";
  // The callbacks stay unset: the process fields are filled in above and the list holds no address
  // rules.
  RuleMatchHelper helper;
  Walk(rules, m, helper);  // first search of the thread sets up the engine's scratch space
  // The counter sees allocations at all.
  counting = true;
  allocations = 0;
  {
    // 100 characters do not fit a string's inline buffer, so this makes exactly one heap
    // allocation. Freeing it is not counted.
    std::string probe(100, 'x');
    benchmark_sink = probe.data();
  }
  // Turned off before the assertion, whose own work must not reach the counter.
  counting = false;
  ASSERT_EQ(allocations, 1u);
  counting = true;
  allocations = 0;
  std::string last;
  // 17 rules times 100 rounds makes 1700 Match calls, and a single allocation in one of them fails
  // the test. The loop goes on after a hit, unlike Walk.
  for (int i = 0; i < 100; ++i) {
    for (const auto& r : rules) {
      auto res = r->Match(m, helper);
      if (res.matched) {
        // Short target names fit the string's own buffer.
        last = res.adapter;
      }
    }
  }
  counting = false;
  EXPECT_EQ(allocations, 0u);
  // Shows that the loop really reached MATCH, so the zero above does not come from rules that
  // never ran.
  EXPECT_EQ(last, "DIRECT");
}

// Holds one UDP socket bound to 127.0.0.1 in a forked child.
struct UdpChild {
  pid_t pid = -1;
  // Write end of the pipe the child blocks on; closing it is the signal to exit.
  int hold = -1;
  uint16_t port = 0;
  // The close must come first. The child leaves its read only at end of file, so waiting before
  // closing would hang.
  ~UdpChild() {
    if (hold >= 0) close(hold);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  // Forks a child that binds the socket and sends back its port, in host byte order. The report
  // pipe carries the port, the keep pipe holds the child alive. Meant to be called once per
  // object.
  bool Start() {
    int report[2], keep[2];
    if (pipe(report) || pipe(keep)) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(report[0]);
      // Without this the child would hold a write end of its own pipe and never see end of file.
      close(keep[1]);
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      // The port stays 0, so the kernel picks a free one and getsockname reads it back.
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(sa);
      // Stays 0 if a socket call fails, which the parent takes as failure.
      uint16_t p = 0;
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        p = ntohs(sa.sin_port);
      }
      (void)!write(report[1], &p, sizeof(p));
      char c;
      (void)!read(keep[0], &c, 1);
      // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
      // could print test output twice.
      _exit(0);
    }
    // With the parent's copy closed, a child that dies early makes the read below return 0 instead
    // of blocking.
    close(report[1]);
    close(keep[0]);
    // Stored before the read, so the destructor can end the child even when Start returns false.
    hold = keep[1];
    bool ok = read(report[0], &port, sizeof(port)) == sizeof(port) && port != 0;
    close(report[0]);
    return ok;
  }
};

TEST(RuleWalk, StrictModeLooksProcessesUpOnlyWhenARuleAsks) {
  UdpChild child;
  ASSERT_TRUE(child.Start());
  char exe[4096];
  // The child is a fork without exec, so it runs the same executable and this path is the one its
  // lookup should give. readlink adds no terminating NUL, hence the explicit length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
  ASSERT_GT(n, 0);
  const std::string path(exe, static_cast<size_t>(n));
  const std::string name = std::filesystem::path(path).filename().string();

  std::vector<RulePtr> rules;
  for (const std::string& line :
       {std::string("DOMAIN,first.example,A"), std::string("NETWORK,tcp,B"),
        "PROCESS-NAME," + name + ",C", std::string("MATCH,D")}) {
    auto r = Line(line);
    ASSERT_TRUE(r) << line;
    rules.push_back(*r);
  }
  // Each call has its own metadata and done flag, so one run stands for one connection.
  auto run = [&](std::string host, int& lookups) {
    Metadata m;
    m.NetWork = constant::NetWork::kUDP;
    m.Host = std::move(host);
    m.SrcIP = lib::netip::MustParseAddr("127.0.0.1");
    m.SrcPort = child.port;
    bool done = false;
    RuleMatchHelper helper;
    // What the dispatcher hands the rules in "strict" mode: a lookup at most
    // once per connection, and only when called.
    helper.FindProcess = [&] {
      // Set before the lookup, so a failed one is not tried again; the process fields then stay
      // empty and the walk falls through to D.
      if (done) return;
      done = true;
      ++lookups;
      auto found = component::process::FindProcessName("udp", m.SrcIP, m.SrcPort);
      if (!found) return;
      m.Uid = found->uid;
      m.ProcessPath = found->path;
      m.Process = std::filesystem::path(found->path).filename().string();
    };
    std::string target = Walk(rules, m, helper);
    EXPECT_TRUE(m.Process.empty() || m.ProcessPath == path);
    return target;
  };
  int lookups = 0;
  // The DOMAIN rule hits first and the walk ends before PROCESS-NAME, so no lookup is made.
  EXPECT_EQ(run("first.example", lookups), "A");
  EXPECT_EQ(lookups, 0);
  lookups = 0;
  // Here DOMAIN misses and NETWORK,tcp misses a UDP connection, so PROCESS-NAME is reached, asks
  // once and finds the child.
  EXPECT_EQ(run("other.example", lookups), "C");
  EXPECT_EQ(lookups, 1);
}

}  // namespace
}  // namespace tarvok::rules
