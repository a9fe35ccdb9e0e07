// Real clients' first bytes: what openssl s_client, curl and headless
// Chromium (over QUIC) send is sniffed to the names they were told to use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "component/sniffer/parse.h"
#include "component/sniffer/quic.h"

namespace tarvok::component::sniffer {
namespace {

using namespace std::chrono_literals;
namespace tu = common::testutil;

// Accepts one connection on a loopback port and reads what the client sends
// first, until `enough` says it has it or 10 s pass.
class FirstBytes {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it back.
  // Listening starts here, so a client launched before Read is called waits in the backlog.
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

  // Takes a new connection on each call and closes it before returning. The wait for the client
  // and the reading have ten seconds each, so a call may last about twenty. On a timeout, a closed
  // connection or a failed recv it returns what has arrived so far, possibly nothing, and leaves
  // the caller's parser to fail on it.
  template <typename Enough>
  std::vector<std::byte> Read(Enough enough) {
    std::vector<std::byte> got;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return got;
    int c = accept(fd_, nullptr, nullptr);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!enough(std::span<const std::byte>(got)) && std::chrono::steady_clock::now() < end) {
      pollfd q{c, POLLIN, 0};
      // Short waits bring the loop back to its deadline check when the client goes quiet.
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

// A TLS record header is five bytes with the body length in its last two, so NeededLength is not
// consulted until those have arrived.
bool WholeRecord(std::span<const std::byte> b) {
  return b.size() >= 5 && b.size() >= NeededLength(b);
}

TEST(SnifferPeer, OpensslAndCurlClientHellos) {
  tu::TempDir dir("sniff");
  struct Case {
    std::vector<std::string> argv;
    std::string name;
  };
  // The listeners come before the cases because their ports are written into the command lines.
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
  // Same order as cases: the loop pairs the two by index.
  FirstBytes* sides[] = {&openssl_side, &curl_side};
  for (size_t i = 0; i < cases.size(); ++i) {
    tu::PeerProcess client(cases[i].argv, dir.File("client" + std::to_string(i) + ".log"));
    ASSERT_TRUE(client.Started());
    // The client gets no answer to its hello. Read closes the connection once the first record is
    // in, so the handshake fails on the client's side and the test judges just the bytes it sent.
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
  // The request has no body, so the blank line after the headers is its end.
  auto bytes = side.Read([](std::span<const std::byte> b) {
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    return s.find("\r\n\r\n") != std::string_view::npos;
  });
  auto host = SniffHTTP(bytes);
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  // The URL spells the host in mixed case and carries a port, while the result is expected in
  // lower case without it.
  EXPECT_EQ(*host, "web.example");
}

// Nothing ever answers the Initial packets, so Chromium resends them until
// its load fails; the sniffer has to find the name in what arrives (a
// ClientHello with a post-quantum key share spans more than one packet).
class NoSender final : public constant::PacketSender {
 public:
  // The test feeds datagrams to Inspect itself, so these overrides need no behaviour.
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  boost::asio::awaitable<Status> DoSniff(std::shared_ptr<constant::Metadata>) override {
    co_return Status();
  }
  boost::asio::awaitable<void> Process(std::shared_ptr<constant::PacketConn>,
                                       std::shared_ptr<constant::WriteBackProxy>) override {
    co_return;
  }
  lib::netip::Addr RestoreReadFrom(lib::netip::Addr ip) const override { return ip; }
  boost::asio::awaitable<void> Send(std::shared_ptr<constant::PacketAdapter>) override { co_return; }
};

TEST(SnifferPeer, ChromiumQuicInitial) {
  std::string chromium = tu::FindProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound before the browser starts, since the origin needs the port and early datagrams then
  // queue in the socket.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string origin = "name.test:" + std::to_string(ntohs(addr.sin_port));
  tu::TempDir dir("chromium-quic");

  std::string output;
  // RunCommand blocks until the browser exits, so it runs beside the receiving loop. The timeout
  // command ends Chromium at 40 s and kills it 5 s later, at 45 s, inside RunCommand's own 60 s.
  std::thread browser([&] {
    auto r = tu::RunCommand(
        tu::QuietChromium({"timeout", "-k", "5", "40", chromium, "--headless"},
                          dir.Path() / "profile",
                          {"--enable-quic", "--origin-to-force-quic-on=" + origin,
                           "--host-resolver-rules=MAP name.test 127.0.0.1, MAP * ~NOTFOUND",
                           "--dump-dom", "https://" + origin + "/"}),
        60s);
    output = r.output;
  });
  NoSender inner_sender;
  // The deleter does nothing because inner_sender lives on the stack. It is declared before both
  // the pointer and the sniffing sender, so it outlives them.
  std::shared_ptr<constant::PacketSender> inner(&inner_sender, [](constant::PacketSender*) {});
  QuicPacketSender sniffing(inner, [](constant::Metadata&, std::string) {});
  int datagrams = 0;
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (!sniffing.Result() && !sniffing.Closed() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    // Larger than any UDP payload, so no datagram is cut short.
    std::byte buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // An empty datagram also gives 0 here, which for UDP does not mean the peer has closed.
    if (n <= 0) continue;
    ++datagrams;
    (void)sniffing.Inspect(std::span<const std::byte>(buf, static_cast<size_t>(n)));
  }
  close(fd);
  // The thread writes output, so it must be joined before the checks below read it.
  browser.join();
  // Tells a browser that sent nothing from a sniffer that missed the name.
  EXPECT_GT(datagrams, 0) << output;
  EXPECT_EQ(sniffing.Result(), std::optional<std::string>("name.test")) << datagrams << " datagrams";
}

}  // namespace
}  // namespace tarvok::component::sniffer
