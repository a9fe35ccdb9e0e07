// The "ssh" outbound against OpenSSH's sshd in namespaces of its own (see
// ssh_testing.h): logins, host keys, forwards, the shared connection and its
// reconnects, refused forwards and a dialer proxy on the way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapter/outbound/socks5.h"
#include "adapter/outbound/ssh.h"
#include "adapter/outbound/ssh_testing.h"
#include "adapter/outbound/table_testing.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "component/proxydialer/testing.h"
#include "lib/runtime/future.h"
#include "log/log.h"
#include "transport/ssh/client.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace testutil = common::testutil;
using net::Address;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::Worker;
using namespace std::chrono_literals;

using testing::Bridge;
using testing::KeyFixture;
using testing::kEchoPort;
using testing::kHttpPort;
using testing::kPage;
using testing::kPassword;
using testing::kSshPort;
using testing::SshWorld;

// Drives the adapter end to end through one world of servers that is started once for the whole
// suite and shared through static members. A test fills an SshOption with Base or WithPassword,
// turns it into an adapter with Make and passes streams through it with Echo or a coroutine of its
// own. The coroutines report their outcome as text, which Await brings back to the test thread for
// comparison. Dials go through a bridge in front of the server, which tests use to cut
// connections, and the difference in Logins before and after shows whether dials shared a
// connection.
class SshPeer : public ::testing::Test {
 protected:
  // A world that cannot start is not a failure: its reason is copied to skip_ before the delete,
  // because why dies with the world, and the null pointer then tells SetUp to skip.
  static void SetUpTestSuite() {
    world_ = new SshWorld();
    if (!world_->Start()) {
      skip_ = world_->why;
      delete world_;
      world_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    if (!world_) GTEST_SKIP() << skip_;
  }

  // Holds neither a credential nor a host key, so each test adds what it is about. The port is the
  // bridge's, not the server's own, so that CutAll can reach the connection.
  static SshOption Base(std::string user = "peer") {
    SshOption o;
    o.Name = "ssh";
    o.Server = "127.0.0.1";
    o.Port = world_->bridge->port();
    o.UserName = std::move(user);
    return o;
  }
  static SshOption WithPassword() {
    auto o = Base();
    o.Password = kPassword;
    return o;
  }
  std::shared_ptr<Ssh> Make(const SshOption& o) {
    auto made = NewSsh(o);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : nullptr;
  }
  // Blocks the test thread while the stream runs on the worker, with a bound of 60 s. The result
  // is "ok" or the text of what failed, so one comparison covers the dial and the transfer alike.
  std::string Echo(std::shared_ptr<Ssh> a, size_t size = 100000) {
    return Await(w_.ex(), testing::Stream(a, Address::IP("tcp", "127.0.0.1", kEchoPort), size), 60s);
  }

  static inline SshWorld* world_ = nullptr;
  static inline std::string skip_;
  Worker w_;
};

TEST_F(SshPeer, LogsInWithPasswordAndKeys) {
  struct Case {
    const char* name;
    std::string key;
    std::string passphrase;
  } cases[] = {
      {"password", "", ""},
      {"ed25519", KeyFixture("ed25519"), ""},
      {"ed25519 encrypted", KeyFixture("ed25519_enc"), "open sesame"},
      {"rsa", KeyFixture("rsa"), ""},
      {"rsa encrypted", KeyFixture("rsa_enc"), "open sesame"},
      {"rsa PEM encrypted", KeyFixture("rsa_pem_enc"), "open sesame"},
      {"ecdsa", KeyFixture("ecdsa"), ""},
      {"ecdsa PKCS#8", KeyFixture("ecdsa_pkcs8"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Base();
    // The password goes only to the case without a key. Given to the others too, it could log in
    // where the key failed and hide that.
    if (c.key.empty()) o.Password = kPassword;
    o.PrivateKey = c.key;
    o.PrivateKeyPassphrase = c.passphrase;
    int before = world_->Logins();
    EXPECT_EQ(Echo(Make(o)), "ok") << world_->sshd->Log();
    EXPECT_EQ(world_->Logins(), before + 1);
  }
}

// NewSsh does no network work, so bad credentials pass construction and show up as the error of
// the dial.
TEST_F(SshPeer, RefusedLoginsFailTheDial) {
  auto o = Base();
  o.Password = "wrong";
  EXPECT_TRUE(Echo(Make(o)).starts_with("ssh: unable to authenticate")) << world_->sshd->Log();
  // No method at all: the server's refusal of "none".
  EXPECT_TRUE(Echo(Make(Base())).starts_with("ssh: unable to authenticate"));
  // A key the server does not know, then the password: the second method wins.
  auto both = WithPassword();
  both.PrivateKey = KeyFixture("ecdsa_pkcs8");
  EXPECT_EQ(Echo(Make(both)), "ok");
}

TEST_F(SshPeer, HostKeysArePinnedOnEveryConnection) {
  auto o = WithPassword();
  // Text after the base64 part, as public key files carry it, must not keep the entry from
  // matching.
  o.HostKey = {world_->host_ed25519 + " comment"};
  auto pinned = Make(o);
  EXPECT_EQ(Echo(pinned), "ok");
  // The reconnect after a cut is checked again.
  world_->bridge->CutAll();
  EXPECT_EQ(Echo(pinned), "ok");

  // Another key: every dial fails and names the server's key.
  o.HostKey = {world_->host_rsa};
  // The pin is the server's RSA key, but the server shows its Ed25519 key unless asked for
  // another. A failed handshake leaves no connection to share, so the second dial makes its own
  // and reports the same mismatch.
  auto wrong = Make(o);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Echo(wrong), "host key mismatch, server send :" + world_->host_ed25519);
  }

  // "host-key-algorithms" makes the server show its RSA key.
  o.HostKeyAlgorithms = {"ssh-rsa"};
  // The same RSA pin that just failed now matches, since the algorithm list changed the key the
  // server presents.
  EXPECT_EQ(Echo(Make(o)), "ok");
  o.HostKey = {world_->host_ed25519};
  EXPECT_EQ(Echo(Make(o)), "host key mismatch, server send :" + world_->host_rsa);
}

TEST_F(SshPeer, UncheckedHostKeyIsLoggedAsKeyscanReportsIt) {
  auto scan = world_->ns->Run({"ssh-keyscan", "-t", "ed25519", "-p", std::to_string(kSshPort), "127.0.0.1"});
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  std::string scanned;
  std::istringstream lines(scan.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[127.0.0.1]")) scanned = line.substr(line.find(' ') + 1);
  }
  ASSERT_FALSE(scanned.empty()) << scan.output;
  EXPECT_EQ(scanned, world_->host_ed25519);

  // Subscribed before Make, because the warning about the absent host key is logged during
  // construction and would be missed later.
  auto sub = *log::Subscribe();
  auto adapter = Make(WithPassword());
  EXPECT_EQ(Echo(adapter), "ok");
  world_->bridge->CutAll();
  EXPECT_EQ(Echo(adapter), "ok");
  int at_construction = 0, per_connection = 0;
  while (auto e = sub.TryReceive()) {
    if (e->log_level != log::LogLevel::kWarning) continue;
    if (e->payload.find("no \"host-key\" given") != std::string::npos) ++at_construction;
    if (e->payload.find(scanned) != std::string::npos) ++per_connection;
  }
  log::UnSubscribe(sub);
  // One adapter and two connections: the general warning comes once, the key itself once on the
  // first dial and once after the cut.
  EXPECT_EQ(at_construction, 1);
  EXPECT_EQ(per_connection, 2);
}

// What c delivers until its end: the bytes, or "read: <error>" for any
// other failure.
asio::awaitable<std::string> ReadToEnd(std::shared_ptr<constant::Conn> c) {
  std::string got;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto read = c->Read(buf);
    auto n = co_await std::move(read);
    if (!n) {
      // End of stream is the normal way out. Another error drops the bytes gathered so far and
      // returns only its text, so a cut transfer cannot pass for a complete one.
      if (!Is(n.error(), lib::runtime::ErrEOF())) co_return "read: " + n.error().Message();
      co_return got;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// HTTP/1.0 lets the server mark the end of the page by closing, so reading to the end yields the
// headers and the whole body without parsing a length. The error text of a failed step is returned
// in the page's place.
asio::awaitable<std::string> HttpGet(std::shared_ptr<Ssh> a, std::string host) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstPort = kHttpPort;
  auto dial = a->DialContext({}, m);
  auto c = co_await std::move(dial);
  if (!c) co_return c.error().Message();
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + 20s);
  std::string req = "GET /hello.txt HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  auto write = (*c)->Write(Bytes(req));
  if (auto w = co_await std::move(write); !w) co_return w.error().Message();
  auto rest = ReadToEnd(*c);
  std::string got = co_await std::move(rest);
  (void)(*c)->Close();
  co_return got;
}

TEST_F(SshPeer, ForwardsByNameAndByAddress) {
  auto a = Make(WithPassword());
  // 3 << 20 is 3 MiB, more than the 2 MiB window, so the transfer cannot finish unless the window
  // is refilled on the way.
  EXPECT_EQ(Echo(a, 3 << 20), "ok");
  auto page = Await(w_.ex(), HttpGet(a, "localhost"), 30s);
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200")) << page;
  EXPECT_TRUE(page.ends_with(kPage)) << page;
  page = Await(w_.ex(), HttpGet(a, "127.0.0.1"), 30s);
  EXPECT_TRUE(page.ends_with(kPage)) << page;
}

// Half close: the echo sees our end, answers what it got and ends too. Then
// a read pending on a second channel fails as soon as that channel closes.
asio::awaitable<std::string> HalfCloseThenClose(std::shared_ptr<Ssh> a) {
  auto first = a->DialContext({}, testing::To(Address::IP("tcp", "127.0.0.1", kEchoPort), constant::NetWork::kTCP));
  auto c = co_await std::move(first);
  if (!c) co_return c.error().Message();
  auto* closer = net::FindCapability<net::WriteCloser>(c->get());
  if (closer == nullptr) co_return "no half close";
  const std::string words = "last words";
  auto write = (*c)->Write(Bytes(words));
  if (auto w = co_await std::move(write); !w) co_return w.error().Message();
  (void)closer->CloseWrite();
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + 20s);
  // Ends normally only when the far end closes as well; the deadline set above turns a lost half
  // close into a read error instead of a hang.
  auto rest = ReadToEnd(*c);
  std::string got = co_await std::move(rest);
  (void)(*c)->Close();
  std::vector<std::byte> buf(64);

  auto second = a->DialContext({}, testing::To(Address::IP("tcp", "127.0.0.1", kEchoPort), constant::NetWork::kTCP));
  auto idle = co_await std::move(second);
  if (!idle) co_return idle.error().Message();
  auto ex = co_await asio::this_coro::executor;
  auto pending = asio::co_spawn(ex, (*idle)->Read(buf), asio::use_awaitable);
  auto pause = lib::runtime::Sleep(100ms);
  (void)co_await std::move(pause);
  auto started = net::DeadlineClock::now();
  (void)(*idle)->Close();
  auto n = co_await std::move(pending);
  if (n) co_return "read after close";
  if (net::DeadlineClock::now() - started > 2s) co_return "close was slow";
  co_return got + " / " + n.error().Message();
}

TEST_F(SshPeer, HalfCloseAndClose) {
  auto a = Make(WithPassword());
  // Left of the slash is what the echo returned after our half close; right of it is the error of
  // a read on a channel closed at our end, which must not look like an ordinary end of stream.
  EXPECT_EQ(Await(w_.ex(), HalfCloseThenClose(a), 30s), "last words / use of closed network connection");
}

asio::awaitable<std::string> TwoAtOnce(std::shared_ptr<Ssh> a, Address origin) {
  auto ex = co_await asio::this_coro::executor;
  auto first = asio::co_spawn(ex, testing::Stream(a, origin), asio::use_awaitable);
  auto second = asio::co_spawn(ex, testing::Stream(a, origin), asio::use_awaitable);
  std::string one = co_await std::move(first);
  std::string two = co_await std::move(second);
  co_return one + " " + two;
}

TEST_F(SshPeer, ConcurrentDialsShareOneConnection) {
  auto a = Make(WithPassword());
  int before = world_->Logins();
  EXPECT_EQ(Await(w_.ex(), TwoAtOnce(a, Address::IP("tcp", "127.0.0.1", kEchoPort)), 60s), "ok ok");
  EXPECT_EQ(Echo(a), "ok");
  EXPECT_EQ(world_->Logins(), before + 1);
}

asio::awaitable<std::string> ManyAtOnce(std::shared_ptr<Ssh> a, Address origin, int count) {
  auto ex = co_await asio::this_coro::executor;
  // Futures start at once, so the dials and their channel opens overlap.
  std::vector<lib::runtime::Future<std::string>> running;
  for (int i = 0; i < count; ++i) {
    running.push_back(lib::runtime::SpawnFuture(ex, testing::Stream(a, origin, 20000 + 997 * static_cast<size_t>(i))));
  }
  int ok = 0;
  std::string first_fault;
  // Goes through all futures even after a fault, so no stream is left running when the coroutine
  // returns. A failed future and a stream's own error text are treated alike.
  for (auto& r : running) {
    auto result = r.Get();
    auto done = co_await std::move(result);
    std::string got = done ? *done : done.error().Message();
    if (got == "ok") {
      ++ok;
    } else if (first_fault.empty()) {
      first_fault = got;
    }
  }
  co_return fmt::format("{} ok{}", ok, first_fault.empty() ? "" : ", first fault: " + first_fault);
}

TEST_F(SshPeer, ThirtyTwoDialsAtOnceAllGoThroughOneConnection) {
  auto a = Make(WithPassword());
  int before = world_->Logins();
  EXPECT_EQ(Await(w_.ex(), ManyAtOnce(a, Address::IP("tcp", "127.0.0.1", kEchoPort), 32), 120s), "32 ok")
      << world_->sshd->Log();
  EXPECT_EQ(world_->Logins(), before + 1);
}

// The expected byte follows from the offset alone, so reader and writer need not agree on chunk
// sizes. The first term repeats every 256 bytes and the second changes every 512, so shifted data
// shows: offset 0 gives 0, while offset 512 gives 0 ^ 1 = 1.
uint8_t PatternByte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

// Write sizes that straddle packet (32 KiB) and window (2 MiB) edges.
constexpr size_t kOddSizes[] = {1, 4095, 32767, 32769, 3, 65537, 200003, 7, 1 << 20, 2 * 1024 * 1024 + 5};

// "" when all went out, else the error.
asio::awaitable<std::string> WritePattern(std::shared_ptr<net::Conn> c, size_t total) {
  std::vector<uint8_t> chunk;
  for (size_t done = 0, k = 0; done < total; ++k) {
    // Cycles through the sizes and trims the last chunk to what is left. For 4 MiB one round
    // writes 3480915 bytes; the second round reaches its ninth size, 1 << 20, with 378207 bytes to
    // go and writes just those.
    size_t n = std::min(kOddSizes[k % std::size(kOddSizes)], total - done);
    chunk.resize(n);
    for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(done + i);
    auto write = c->Write(std::as_bytes(std::span(chunk)));
    auto w = co_await std::move(write);
    if (!w) co_return w.error().Message();
    done += n;
  }
  co_return std::string();
}

// total bytes out through an echo behind c and back at once, compared as
// they come.
asio::awaitable<std::string> BothWaysOver(std::shared_ptr<net::Conn> c, size_t total) {
  (void)c->SetReadDeadline(net::DeadlineClock::now() + 90s);
  auto ex = co_await asio::this_coro::executor;
  // Writing runs beside the reads below. Sent first and read afterwards, the echoed bytes would
  // fill the window with nobody taking them, and both directions could stall.
  auto writing = lib::runtime::SpawnFuture(ex, WritePattern(c, total));
  std::vector<std::byte> buf(70000);
  size_t got = 0;
  for (size_t k = 0; got < total; ++k) {
    // Starts three places further on than the writer and stays within the buffer: the first read
    // asks for 32769 bytes, the fourth for 70000 instead of 200003.
    size_t want = std::min(kOddSizes[(k + 3) % std::size(kOddSizes)], buf.size());
    auto read = c->Read(std::span(buf).first(want));
    auto n = co_await std::move(read);
    if (!n) co_return fmt::format("read at {}: {}", got, n.error().Message());
    for (size_t i = 0; i < *n; ++i) {
      if (static_cast<uint8_t>(buf[i]) != PatternByte(got + i)) co_return fmt::format("mismatch at {}", got + i);
    }
    got += *n;
  }
  auto result = writing.Get();
  auto wrote = co_await std::move(result);
  (void)c->Close();
  // Two layers can fail: the future itself, and the writer, which reports its error as a non-empty
  // string.
  if (!wrote) co_return "write: " + wrote.error().Message();
  if (!wrote->empty()) co_return "write: " + *wrote;
  co_return "ok";
}

asio::awaitable<std::string> BothWays(std::shared_ptr<Ssh> a, size_t total) {
  auto dial = a->DialContext({}, testing::To(Address::IP("tcp", "127.0.0.1", kEchoPort), constant::NetWork::kTCP));
  auto c = co_await std::move(dial);
  if (!c) co_return c.error().Message();
  auto moved = BothWaysOver(*c, total);
  std::string got = co_await std::move(moved);
  co_return got;
}

TEST_F(SshPeer, EveryCipherCarriesFourMebibytesBothWays) {
  struct Case {
    const char* cipher;
    const char* mac;
    const char* extra = "";
  } cases[] = {
      {"chacha20-poly1305@openssh.com", ""},
      {"aes128-gcm@openssh.com", ""},
      {"aes256-gcm@openssh.com", ""},
      {"aes128-ctr", "hmac-sha2-256"},
      {"aes256-ctr", "hmac-sha2-512"},
      {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
      // The server starts a new key exchange every 256 KiB, in the middle
      // of the data both ways.
      {"chacha20-poly1305@openssh.com", "", "RekeyLimit 256K\n"},
      {"aes128-ctr", "hmac-sha2-256", "RekeyLimit 256K\n"},
  };
  // Each case gets a server with its own port and name, offering a single cipher, so the
  // negotiation cannot settle on another one.
  uint16_t port = kSshPort + 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " " + c.mac + " " + c.extra);
    std::string extra = fmt::format("Ciphers {}\n{}", c.cipher, c.extra);
    // Left out for the chacha20-poly1305 and GCM ciphers, which authenticate the data themselves.
    // The last case yields three lines: "Ciphers aes128-ctr", "RekeyLimit 256K" and "MACs
    // hmac-sha2-256".
    if (*c.mac) extra += fmt::format("MACs {}\n", c.mac);
    auto sshd = world_->StartSshd(fmt::format("sshd_{}", port), port, extra);
    ++port;
    ASSERT_TRUE(sshd) << world_->why;
    auto o = WithPassword();
    o.Port = sshd->bridge->port();
    auto a = Make(o);
    EXPECT_EQ(Await(w_.ex(), BothWays(a, 4 << 20), 120s), "ok") << sshd->sshd->Log();
    (void)a->Close();
  }
}

// The transport beneath the adapter with a small re-key limit of our own:
// the client starts the key exchanges, in the middle of the data.
asio::awaitable<std::string> RekeyedByUs(uint16_t port) {
  // Works on the transport client directly, because SshOption has no field for the re-key limit.
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, Address::IP("tcp", "127.0.0.1", port));
  auto conn = co_await std::move(dial);
  if (!conn) co_return conn.error().Message();
  transport::ssh::ClientConfig config;
  config.user = "peer";
  config.password = kPassword;
  config.rekey_bytes = 128 << 10;
  auto handshake = transport::ssh::Client::Handshake(*conn, config);
  auto client = co_await std::move(handshake);
  if (!client) co_return client.error().Message();
  auto open = (*client)->DialTCP({}, "127.0.0.1", kEchoPort);
  auto channel = co_await std::move(open);
  if (!channel) co_return channel.error().Message();
  auto moved = BothWaysOver(*channel, 2 << 20);
  std::string got = co_await std::move(moved);
  // The bound of 16 below is what 2 MiB at 128 KiB a key gives for a single direction, which
  // leaves room under the 32 for both.
  uint32_t exchanges = (*client)->KeyExchanges();
  (void)(*client)->Close();
  // 2 MiB each way at 128 KiB a key: about 32 exchanges.
  co_return fmt::format("{}, {}", got, exchanges >= 16 ? "re-keyed" : fmt::format("{} key exchanges", exchanges));
}

TEST_F(SshPeer, OurRekeyLimitStartsKeyExchangesMidTransfer) {
  EXPECT_EQ(Await(w_.ex(), RekeyedByUs(world_->bridge->port()), 120s), "ok, re-keyed") << world_->sshd->Log();
}

TEST_F(SshPeer, KilledSessionReconnectsOnTheNextDial) {
  auto a = Make(WithPassword());
  int before = world_->Logins();
  ASSERT_EQ(Echo(a), "ok");
  auto sessions = world_->Sessions();
  ASSERT_FALSE(sessions.empty());
  // SIGKILL leaves the server process no chance to say goodbye, so the client learns of the end
  // from the broken connection alone.
  for (pid_t p : sessions) ::kill(p, SIGKILL);
  // The watcher may not have seen the end yet; the dial must not fail on it.
  EXPECT_EQ(Echo(a), "ok") << world_->sshd->Log();
  EXPECT_EQ(world_->Logins(), before + 2);
}

TEST_F(SshPeer, RefusedForwardGivesTheChannelError) {
  // This user may log in but not forward, so the error arises after a successful handshake, when
  // the channel is opened.
  auto o = Base("closed");
  o.Password = kPassword;
  auto a = Make(o);
  auto got = Echo(a);
  EXPECT_TRUE(got.starts_with("ssh: rejected:")) << got;
  EXPECT_NE(got.find("prohibited"), std::string::npos) << got;
  // The connection itself stays usable for the next try.
  EXPECT_TRUE(Echo(a).starts_with("ssh: rejected:"));
}

asio::awaitable<std::string> DialWithin(std::shared_ptr<Ssh> a, uint16_t port, std::chrono::milliseconds bound) {
  auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context::Background(), bound);
  auto dial = a->DialContext(ctx, testing::To(Address::IP("tcp", "127.0.0.1", port), constant::NetWork::kTCP));
  auto c = co_await std::move(dial);
  cancel();
  co_return c ? "connected" : c.error().Message();
}

TEST_F(SshPeer, EndedContextAbandonsASlowForward) {
  if (testutil::FindProgram("nft").empty()) GTEST_SKIP() << "nftables not installed";
  // The sshd's connection to this port never gets an answer.
  constexpr uint16_t kSilent = 9999;
  // Dropping the packets, unlike rejecting them, leaves the server's connect without an answer, so
  // the channel request stays open until the client gives up. The doubled braces are fmt's escape
  // for single ones. The table sits in the namespace the suite shares and is deleted at the end.
  auto drop = world_->ns->Run({"nft", fmt::format("add table inet slow; add chain inet slow out "
                                                   "{{ type filter hook output priority 0; }}; "
                                                   "add rule inet slow out tcp dport {} drop",
                                                   kSilent)});
  ASSERT_EQ(drop.exit_code, 0) << drop.output;
  auto a = Make(WithPassword());
  // Opened first so that the connection already exists: the 300 ms below then cover just the
  // channel request and not a handshake.
  auto open = Await(w_.ex(), a->DialContext({}, testing::To(Address::IP("tcp", "127.0.0.1", kEchoPort),
                                                             constant::NetWork::kTCP)));
  ASSERT_TRUE(open) << open.error().Message();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Await(w_.ex(), DialWithin(a, kSilent, 300ms), 10s), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // A channel already open keeps working while the abandoned request waits.
  const std::string ping = "still here";
  auto echoed = Await(w_.ex(), [](std::shared_ptr<constant::Conn> c, std::string text) -> asio::awaitable<std::string> {
    auto write = c->Write(Bytes(text));
    if (auto w = co_await std::move(write); !w) co_return w.error().Message();
    (void)c->SetReadDeadline(net::DeadlineClock::now() + 10s);
    auto read = net::testing::ReadN(c, text.size());
    co_return co_await std::move(read);
  }(*open, ping));
  EXPECT_EQ(echoed, ping);
  (void)(*open)->Close();
  (void)world_->ns->Run({"nft", "delete table inet slow"});
  (void)a->Close();
}

TEST_F(SshPeer, ReachesTheServerThroughADialerProxy) {
  const uint16_t socks_port = testutil::FreeTCPPort();
  testutil::PeerProcess micro({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)},
                              world_->dir.File("micro.log"));
  ASSERT_TRUE(micro.WaitForTCPPort(socks_port)) << micro.Log();
  Socks5Option s;
  s.Name = "socks";
  s.Server = "127.0.0.1";
  s.Port = socks_port;
  auto table = std::make_shared<component::proxydialer::testing::FixedTable>();
  auto hop = std::make_shared<testing::TableEntry>(*NewSocks5(s));
  table->Put(hop);
  // The "dialer-proxy" name is looked up in this process-wide table during the dial, so the table
  // must be in place before Echo.
  component::proxydialer::GlobalProxyTable().Store(table);
  auto o = WithPassword();
  o.DialerProxy = "socks";
  auto a = Make(o);
  EXPECT_EQ(a->ProxyInfo().DialerProxy, "socks");
  EXPECT_EQ(Echo(a), "ok");
  EXPECT_EQ(Echo(a), "ok");
  // Two streams but one dial of the hop: the proxy carries the SSH connection, and the channels
  // run inside it.
  EXPECT_EQ(hop->dials, 1);
  // Clears the global table so that later tests do not see the hop. The name set next then finds
  // nothing, and the dial has to fail.
  component::proxydialer::GlobalProxyTable().Store(nullptr);
  o.DialerProxy = "nobody";
  EXPECT_NE(Echo(Make(o)), "ok");
}

}  // namespace
}  // namespace tarvok::adapter::outbound
