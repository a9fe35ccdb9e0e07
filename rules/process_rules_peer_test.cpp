// curl as the program that process rules must find: the test opens an HTTP
// listener on loopback, lets curl fetch from it, and matches the accepted
// connection's source against PROCESS-NAME and PROCESS-PATH rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "component/process/process.h"
#include "rules/common/payload.h"
#include "rules/parser.h"

// POSIX leaves this declaration to the program. It is passed on so that curl runs with the test's
// environment.
extern char** environ;

namespace tarvok::rules {
namespace {

std::string FindCurl() {
  for (const char* p : {"/usr/bin/curl", "/bin/curl", "/usr/local/bin/curl"}) {
    // Symbolic links are resolved because the path is later compared with the one the process
    // lookup reports, which names the real file.
    if (access(p, X_OK) == 0) return std::filesystem::canonical(p).string();
  }
  return "";
}

RulePtr Line(const std::string& line) {
  auto cut = common::ParseRulePayload(line, true);
  auto r = ParseRule(cut.type, cut.payload, cut.target, cut.params, nullptr);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The null
  // result is caught by the caller's ASSERT_TRUE.
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().Message());
  return r ? *r : nullptr;
}

TEST(ProcessRulesPeer, CurlIsFoundByNameAndPath) {
  const std::string curl = FindCurl();
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";

  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  // Listening starts before curl is spawned, so its connection can queue until accept is called.
  ASSERT_EQ(listen(lfd, 4), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";

  pid_t pid;
  // argv needs writable char pointers, so the arguments live in strings that outlast the spawn
  // call. curl gives up by itself after 20 seconds.
  std::string a0 = "curl", a1 = "-s", a2 = "-o", a3 = "/dev/null", a4 = "--max-time", a5 = "20";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(),
                  const_cast<char*>(url.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid, curl.c_str(), nullptr, nullptr, argv, environ), 0);

  // Waits up to 20000 ms, so a curl that never connects cannot block the test in accept.
  pollfd p{lfd, POLLIN, 0};
  int ready = poll(&p, 1, 20000);
  int cfd = ready == 1 ? accept(lfd, nullptr, nullptr) : -1;
  if (cfd < 0) {
    // The child is killed and reaped here because FAIL returns from the test at once.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(lfd);
    FAIL() << "curl did not connect";
  }
  // The far end of the accepted socket is curl's own address and port, which is the source of the
  // connection as a rule sees it.
  sockaddr_in peer{};
  socklen_t plen = sizeof(peer);
  getpeername(cfd, reinterpret_cast<sockaddr*>(&peer), &plen);

  constant::Metadata m;
  m.NetWork = constant::NetWork::kTCP;
  m.SrcIP = lib::netip::MustParseAddr("127.0.0.1");
  m.SrcPort = ntohs(peer.sin_port);
  int lookups = 0;
  constant::RuleMatchHelper helper;
  helper.FindProcess = [&] {
    // Only the first call looks the process up; later rules reuse the fields stored in m. A failed
    // ASSERT in here leaves just the lambda.
    if (lookups++) return;
    auto found = component::process::FindProcessName("tcp", m.SrcIP, m.SrcPort);
    ASSERT_TRUE(found) << found.error().Message();
    m.ProcessPath = found->path;
    m.Process = std::filesystem::path(found->path).filename().string();
  };

  // The upper-case CURL shows that process names are compared without regard to case.
  auto by_name = Line("PROCESS-NAME,CURL,viaName");
  auto by_path = Line("PROCESS-PATH," + curl + ",viaPath");
  auto by_regex = Line("PROCESS-PATH-REGEX,/curl$,viaRegex");
  auto other = Line("PROCESS-NAME,wget,no");
  ASSERT_TRUE(by_name && by_path && by_regex && other);
  // The matching runs while curl still waits for its reply, so its socket is open when the lookup
  // searches for it.
  EXPECT_FALSE(other->Match(m, helper).matched);
  auto r = by_name->Match(m, helper);
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.adapter, "viaName");
  EXPECT_TRUE(by_path->Match(m, helper).matched) << m.ProcessPath;
  EXPECT_TRUE(by_regex->Match(m, helper).matched);
  EXPECT_EQ(m.Process, "curl");
  EXPECT_EQ(m.ProcessPath, curl);

  // Let curl finish normally.
  char buf[2048];
  (void)!read(cfd, buf, sizeof(buf));
  // A 204 reply has no body, so the headers alone complete it. The size less one leaves out the
  // terminating NUL.
  const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  (void)!write(cfd, reply, sizeof(reply) - 1);
  close(cfd);
  close(lfd);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit status 0 shows that curl accepted the reply and was not ended by a signal or its time
  // limit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tarvok::rules
