// Real clients' first bytes: what openssl s_client and curl send is sniffed
// to the names they were told to use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "component/sniffer/parse.h"

namespace tarvok::component::sniffer {
namespace {

using namespace std::chrono_literals;
namespace tu = common::testutil;

// Accepts one connection on a loopback port and reads what the client sends
// first, until `enough` says it has it or 10 s pass.
class FirstBytes {
 public:
  FirstBytes() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 4);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~FirstBytes() { close(fd_); }
  uint16_t port() const { return port_; }

  template <typename Enough>
  std::vector<std::byte> Read(Enough enough) {
    std::vector<std::byte> got;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return got;
    int c = accept(fd_, nullptr, nullptr);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!enough(std::span<const std::byte>(got)) && std::chrono::steady_clock::now() < end) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 200) != 1) continue;
      std::byte buf[4096];
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    close(c);
    return got;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

bool WholeRecord(std::span<const std::byte> b) {
  return b.size() >= 5 && b.size() >= NeededLength(b);
}

TEST(SnifferPeer, OpensslAndCurlClientHellos) {
  tu::TempDir dir("sniff");
  struct Case {
    std::vector<std::string> argv;
    std::string name;
  };
  FirstBytes openssl_side;
  FirstBytes curl_side;
  const std::vector<Case> cases = {
      {{tu::FindProgram("openssl"), "s_client", "-connect",
        "127.0.0.1:" + std::to_string(openssl_side.port()), "-servername", "peer.example"},
       "peer.example"},
      {{tu::FindProgram("curl"), "-sk", "--max-time", "3", "--resolve",
        "curl.example:" + std::to_string(curl_side.port()) + ":127.0.0.1",
        "https://curl.example:" + std::to_string(curl_side.port()) + "/"},
       "curl.example"},
  };
  FirstBytes* sides[] = {&openssl_side, &curl_side};
  for (size_t i = 0; i < cases.size(); ++i) {
    tu::PeerProcess client(cases[i].argv, dir.File("client" + std::to_string(i) + ".log"));
    ASSERT_TRUE(client.Started());
    auto bytes = sides[i]->Read(WholeRecord);
    auto host = SniffTLS(bytes);
    ASSERT_TRUE(host.has_value()) << cases[i].name << ": " << host.error().Message();
    EXPECT_EQ(*host, cases[i].name);
  }
}

TEST(SnifferPeer, CurlHttpRequest) {
  tu::TempDir dir("sniff");
  FirstBytes side;
  std::string port = std::to_string(side.port());
  tu::PeerProcess client({tu::FindProgram("curl"), "-s", "--max-time", "3", "--resolve",
                          "Web.Example:" + port + ":127.0.0.1", "http://Web.Example:" + port + "/x"},
                         dir.File("curl.log"));
  auto bytes = side.Read([](std::span<const std::byte> b) {
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    return s.find("\r\n\r\n") != std::string_view::npos;
  });
  auto host = SniffHTTP(bytes);
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  EXPECT_EQ(*host, "web.example");
}

}  // namespace
}  // namespace tarvok::component::sniffer
