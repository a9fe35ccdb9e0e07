// Against the deployed kcptun programs: our client through kcptun-server to
// an echo target, and kcptun-client into our server, on loopback; and
// kcptun-client into our server inside a network namespace whose loopback
// drops UDP datagrams at random (nftables numgen; this kernel has no netem).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_util.h"
#include "transport/kcptun/kcptun.h"

namespace tarvok::transport::kcptun {
namespace {

namespace net = common::net;
namespace tu = common::testutil;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// Takes the port as its argument and serves each connection on its own thread until the peer
// closes its sending side, so several tunnelled streams can be echoed at once.
constexpr const char* kEchoScript = R"(
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
def serve(c):
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// One combination that both ends must share; PeerArgs turns it into program flags and OurConfig
// into a Config.
struct Variant {
  const char* crypt;
  bool nocomp;
  int smuxver;
  const char* mode;
};

// Each row has a different cipher, with compression, smux version and mode varied alongside
// instead of tried in every combination.
const Variant kVariants[] = {
    {"aes", false, 1, "fast"},      {"aes-128", true, 2, "fast2"}, {"aes-192", false, 2, "normal"},
    {"blowfish", true, 1, "fast3"}, {"cast5", false, 1, "fast"},   {"3des", true, 2, "fast"},
    {"tea", false, 2, "fast"},      {"xtea", true, 1, "fast"},     {"salsa20", false, 1, "fast"},
    {"none", true, 2, "fast"},      {"twofish", false, 2, "fast2"},
};

std::vector<std::string> PeerArgs(const Variant& v, const std::string& key) {
  std::vector<std::string> a = {"--key", key, "--crypt", v.crypt, "--mode", v.mode, "--smuxver",
                                std::to_string(v.smuxver), "--quiet"};
  // A bare flag: its absence means compression is on, matching NoComp = false in OurConfig.
  if (v.nocomp) a.push_back("--nocomp");
  return a;
}

// Must say the same as PeerArgs, so a field added to Variant belongs in both. Whatever is left
// unset here is filled in when New runs FillDefaults.
Config OurConfig(const Variant& v, const std::string& key) {
  Config c;
  c.Key = key;
  c.Crypt = v.crypt;
  c.Mode = v.mode;
  c.SmuxVer = v.smuxver;
  c.NoComp = v.nocomp;
  return c;
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The second term changes every 128 bytes, so blocks that were swapped or repeated show up:
  // bytes 0 and 256 would both be 0 from the product alone, but come out as 0 and 2. The whole
  // pattern repeats after 32768 bytes.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13) ^ (i >> 7));
  return v;
}

boost::asio::awaitable<Result<bool>> EchoThrough(std::shared_ptr<Client> client, net::Address server, size_t size) {
  // Runs only when OpenStream needs a new session; a call that lands on a live slot never dials.
  // Port 0 lets the system pick a free local port for each socket.
  DialFunc dial = [server](Context) -> boost::asio::awaitable<Result<Dialed>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    if (!pc) co_return lib::runtime::Fail(pc.error());
    co_return Dialed{*pc, server};
  };
  auto opening = client->OpenStream(Context::Background(), dial);
  auto stream = co_await std::move(opening);
  if (!stream) co_return lib::runtime::Fail(stream.error());
  auto data = Pattern(size);
  // The whole payload is written before the first read, so early echoes wait in buffers. The
  // largest size used with this function, 400000, is well below the default stream buffer of
  // 2097152.
  auto writing = (*stream)->Write(std::as_bytes(std::span<const uint8_t>(data)));
  auto w = co_await std::move(writing);
  if (!w) co_return lib::runtime::Fail(w.error());
  std::vector<uint8_t> got;
  std::vector<std::byte> buf(65536);
  (void)(*stream)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // The 10-second read deadline is set once, so it bounds the whole loop and not each read. It is
  // shorter than the 30 seconds given to RunOn, so a silent peer is reported as an error of the
  // stream.
  while (got.size() < data.size()) {
    auto reading = (*stream)->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return lib::runtime::Fail(n.error());
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    got.insert(got.end(), p, p + *n);
  }
  (void)(*stream)->Close();
  // False means enough bytes came back but they differ; failures to open, write or read are
  // returned as errors.
  co_return got == data;
}

TEST(KcptunPeer, OurClientThroughKcptunServer) {
  if (tu::FindProgram("kcptun-server").empty()) GTEST_SKIP() << "kcptun not installed";
  tu::TempDir dir("kcptun-peer");
  uint16_t echo_port = tu::FreeTCPPort();
  tu::PeerProcess echo({"python3", "-c", kEchoScript, std::to_string(echo_port)}, dir.File("echo.log"));
  ASSERT_TRUE(echo.WaitForTCPPort(echo_port)) << echo.Log();
  for (const auto& v : kVariants) {
    // Each variant gets its own port and server process, because the cipher and the other settings
    // are fixed on the command line.
    uint16_t port = tu::FreeUDPPort();
    auto args = PeerArgs(v, "peer-key");
    std::vector<std::string> argv = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                     "127.0.0.1:" + std::to_string(echo_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    tu::PeerProcess server(argv, dir.File(std::string("server-") + v.crypt + ".log"));
    ASSERT_TRUE(server.WaitForUDPPort(port)) << server.Log();
    auto config = OurConfig(v, "peer-key");
    // With three slots, the four sizes below use slots 0, 1, 2 and 0, so the last stream runs over
    // a session that has already carried one.
    config.Conn = 3;
    auto client = *Client::New(config);
    auto addr = net::Address::IP("udp", "127.0.0.1", port);
    // 70000 and 400000 exceed the 16-bit length of an smux frame, so they must be split and put
    // together again; 1 and 5 cover tiny payloads.
    for (size_t size : {size_t(1), size_t(70000), size_t(400000), size_t(5)}) {
      auto r = RunOn(SharedRuntime().Next(), EchoThrough(client, addr, size), std::chrono::seconds(30));
      // Asserted before the result is read, with the peer's log attached, since the cause of a
      // failure may show only on its side.
      ASSERT_TRUE(r) << v.crypt << " " << size << ": " << r.error().Message() << "\n" << server.Log();
      EXPECT_TRUE(*r) << v.crypt << " " << size;
    }
    client->Close();
  }
}

TEST(KcptunPeer, WrongKeyFailsWithoutHanging) {
  if (tu::FindProgram("kcptun-server").empty()) GTEST_SKIP() << "kcptun not installed";
  tu::TempDir dir("kcptun-peer");
  uint16_t echo_port = tu::FreeTCPPort();
  tu::PeerProcess echo({"python3", "-c", kEchoScript, std::to_string(echo_port)}, dir.File("echo.log"));
  ASSERT_TRUE(echo.WaitForTCPPort(echo_port)) << echo.Log();
  uint16_t port = tu::FreeUDPPort();
  auto args = PeerArgs(kVariants[0], "right");
  std::vector<std::string> argv = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                   "127.0.0.1:" + std::to_string(echo_port)};
  argv.insert(argv.end(), args.begin(), args.end());
  tu::PeerProcess server(argv, dir.File("server.log"));
  ASSERT_TRUE(server.WaitForUDPPort(port)) << server.Log();
  // Same variant as the server's, so the key is the only difference.
  auto client = *Client::New(OurConfig(kVariants[0], "wrong"));
  auto r = RunOn(SharedRuntime().Next(), EchoThrough(client, net::Address::IP("udp", "127.0.0.1", port), 100),
                 std::chrono::seconds(30));
  ASSERT_FALSE(r);
  // Nothing tells the client that its key is wrong. The server does not answer datagrams it cannot
  // verify, so the failure has to surface as the read deadline passing.
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  client->Close();
}

boost::asio::awaitable<void> EchoStream(std::shared_ptr<Conn> c) {
  std::vector<std::byte> buf(65536);
  // Each write is awaited before the buffer is filled again, so echoed bytes are not overwritten
  // while in use. A failed read, which includes the end of the stream, or a failed write leaves
  // the loop and closes the stream.
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    auto writing = c->Write(std::span<const std::byte>(buf).first(*n));
    auto w = co_await std::move(writing);
    if (!w) break;
  }
  (void)c->Close();
}

// The status from Serve is dropped because the tests stop the server by closing its socket, which
// makes Serve return an error. Holding s by value keeps the server alive until then.
boost::asio::awaitable<void> RunServer(std::shared_ptr<Server> s, std::shared_ptr<net::PacketConn> pc) {
  // The handler is a plain function and cannot await, so it starts the echo as a task on the
  // stream's executor.
  auto serving = s->Serve(pc, [](std::shared_ptr<Conn> c) { lib::runtime::Spawn(c->Executor(), EchoStream(c)); });
  co_await std::move(serving);
}

// Blocking loopback TCP round trip from the test thread, bounded by socket
// time-outs.
bool TcpEcho(uint16_t port, const std::vector<uint8_t>& data) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each blocking send or receive to 20 seconds, not the whole exchange.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  size_t sent = 0;
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  // Sends at most 32768 bytes at a time and collects what has come back in between. Sending
  // everything first could fill the buffers in both directions and leave both ends stuck. If each
  // send is taken whole, 70000 bytes go out as 32768, 32768 and 4464.
  while (ok && got.size() < data.size()) {
    if (sent < data.size()) {
      ssize_t n = send(fd, data.data() + sent, std::min<size_t>(data.size() - sent, 32768), 0);
      if (n <= 0) ok = false; else sent += static_cast<size_t>(n);
    }
    while (ok && got.size() < sent) {
      // While there is more to send, the receive only takes what is already there; after the last
      // send it waits.
      ssize_t n = recv(fd, buf, sizeof buf, sent < data.size() ? MSG_DONTWAIT : 0);
      // Nothing to read yet, so go back to sending. Once all is sent, the same error code means
      // the 20-second limit has passed and falls through to the failure below.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && sent < data.size()) break;
      if (n <= 0) { ok = false; break; }
      got.insert(got.end(), buf, buf + n);
    }
  }
  close(fd);
  return ok && got == data;
}

TEST(KcptunPeer, KcptunClientIntoOurServer) {
  if (tu::FindProgram("kcptun-client").empty()) GTEST_SKIP() << "kcptun not installed";
  tu::TempDir dir("kcptun-peer");
  for (const auto& v : kVariants) {
    // The socket and the server task share one executor.
    auto ex = SharedRuntime().Next();
    auto pc = *net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    uint16_t udp_port = pc->LocalAddr().AddrPort().Port();
    auto server = *Server::New(OurConfig(v, "peer-key"));
    // Runs until the socket is closed at the end of this round, when the pending read fails and
    // Serve closes its sessions.
    lib::runtime::Spawn(ex, RunServer(server, pc));
    uint16_t tcp_port = tu::FreeTCPPort();
    auto args = PeerArgs(v, "peer-key");
    std::vector<std::string> argv = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(tcp_port), "-r",
                                     "127.0.0.1:" + std::to_string(udp_port), "--conn", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    tu::PeerProcess client(argv, dir.File(std::string("client-") + v.crypt + ".log"));
    // Shows only that the client's local TCP port is open; the first echo is what proves the
    // tunnel itself.
    ASSERT_TRUE(client.WaitForTCPPort(tcp_port)) << client.Log();
    // Each size uses a TCP connection of its own, so the server sees a new stream each time.
    for (size_t size : {size_t(1), size_t(70000), size_t(400000)}) {
      EXPECT_TRUE(TcpEcho(tcp_port, Pattern(size))) << v.crypt << " " << size << "\n" << client.Log();
    }
    (void)pc->Close();
  }
}

TEST(KcptunLossy, KcptunClientIntoOurServerSurvivesDrops) {
  for (const char* p : {"kcptun-client", "nft"}) {
    if (tu::FindProgram(p).empty()) GTEST_SKIP() << p << " not installed";
  }
  std::string why;
  // Creating a namespace can fail on hosts that do not permit it; the test is then skipped with
  // the reason given.
  auto ns = tu::NetNamespace::Create("kcpsrv", &why);
  if (!ns) GTEST_SKIP() << why;
  tu::TempDir dir("kcptun-loss");

  lib::runtime::Runtime* inside = nullptr;
  // Threads inherit the network namespace of the thread that creates them, so the runtime has to
  // be built and started inside it.
  ASSERT_TRUE(ns->Within([&] {
    inside = new lib::runtime::Runtime(1);  // lives to the process end, as test runtimes do
    inside->Start();
  }));
  auto ex = inside->Next();
  std::shared_ptr<net::PacketConn> pc;
  // A socket belongs to the namespace in which it was opened, so the listen call has to run inside
  // as well.
  ASSERT_TRUE(ns->Within([&] {
    auto l = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    if (l) pc = *l;
  }));
  ASSERT_TRUE(pc);
  const uint16_t udp_port = pc->LocalAddr().AddrPort().Port();
  Config config;
  config.Key = "loss-key";
  config.Crypt = "aes";
  config.Mode = "fast";
  // One server stays up for all the cases, while each case starts a new client process.
  auto server = *Server::New(config);
  lib::runtime::Spawn(ex, RunServer(server, pc));

  struct Case {
    int one_in;  // drop rate 1/one_in
    const char* conn;
    size_t size;
  } cases[] = {{50, "1", 1000000}, {50, "3", 300000}, {10, "1", 300000}, {10, "2", 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("1/" + std::to_string(c.one_in) + " conn " + c.conn);
    // Flushing first replaces the previous case's rule and starts its counter from zero. With 50,
    // about one UDP datagram in 50 is dropped. Both directions pass the input hook on loopback, so
    // data and acknowledgements suffer alike, while the TCP legs are not touched.
    auto rules = dir.Write("rules.nft", "flush ruleset\ntable inet tvk {\n chain in {\n"
                                        "  type filter hook input priority 0;\n"
                                        "  meta l4proto udp numgen random mod " +
                                            std::to_string(c.one_in) + " == 0 counter drop\n }\n}\n");
    auto nft = ns->Run({"nft", "-f", rules.string()});
    ASSERT_EQ(nft.exit_code, 0) << nft.output;
    const uint16_t tcp_port = tu::FreeTCPPort();
    tu::PeerProcess client(ns->Command({"kcptun-client", "-l", "127.0.0.1:" + std::to_string(tcp_port), "-r",
                                        "127.0.0.1:" + std::to_string(udp_port), "--key", "loss-key", "--crypt",
                                        "aes", "--mode", "fast", "--conn", c.conn, "--quiet"}),
                           dir.File(std::string("client-") + std::to_string(c.one_in) + "-" + c.conn + ".log"));
    ASSERT_TRUE(ns->WaitForTCPPort(tcp_port, &client)) << client.Log();
    for (int i = 0; i < 2; ++i) {
      bool ok = false;
      ASSERT_TRUE(ns->Within([&] { ok = TcpEcho(tcp_port, Pattern(c.size)); }));
      EXPECT_TRUE(ok) << client.Log();
    }
    // Stopped before the counter is read and before the next case replaces the rules.
    client.Stop();
    // The rule did drop some: the path was lossy, not only configured so.
    auto listed = ns->Run({"nft", "list", "ruleset"});
    // nft prints the counter as "packets N bytes M", so finding "packets 0 " would mean nothing
    // was dropped. The trailing space is part of the match, and a count such as 10 does not
    // contain it.
    EXPECT_EQ(listed.output.find("packets 0 "), std::string::npos) << listed.output;
  }
  (void)pc->Close();
}

}  // namespace
}  // namespace tarvok::transport::kcptun
