/*
 * Checks the Shadowsocks outbound first by construction alone, then by real traffic over loopback
 * against the Shadowsocks listener running in the same process. A traffic test builds a Pair,
 * which owns the listener, the echo targets behind it and the worker they run on, then points a
 * client at the pair's port and waits for each exchange on that worker. The listener hands its
 * traffic to a DirectTunnel, whose records show what the server understood, so a test can check
 * both the echoed bytes and the destination or network that arrived. The first-write tests also
 * put a counting connection between client and socket, to see when bytes leave.
 */
#include "adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>

#include "adapter/inbound/inbound.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrapper.h"
#include "common/net/wrappers.h"
#include "constant/metadata.h"
#include "listener/http/testing.h"
#include "listener/shadowsocks/shadowsocks.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::Address;
using net::testing::Await;
using net::testing::Worker;
using outbound::testing::Stream;

// Gives options that build as they are when the cipher is valid, with UDP on, so a test states
// just what it changes. The default password matches the one Pair gives its server.
ShadowSocksOption Option(std::string cipher, int port, std::string password = "pw") {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = std::move(cipher);
  o.Password = std::move(password);
  o.UDP = true;
  return o;
}

// Each case edits a fresh set of valid options and states the exact error text, address included,
// since that text is what a user sees for a bad configuration. Cipher names are case-sensitive
// here: the upper-case name is refused and repeated as it was written.
TEST(ShadowSocksAdapter, ConstructionTable) {
  struct Case {
    std::function<void(ShadowSocksOption&)> edit;
    std::string error;  // empty: builds
  };
  const Case cases[] = {
      {[](auto& o) { o.Cipher = "AES-128-GCM"; },
       "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {[](auto& o) { o.Cipher = "aegis-128l"; }, ""},
      {[](auto& o) {
         // With this cipher the password stands for the key itself: the expected error counts 5
         // bytes, not the 8 characters written, so the length is measured after decoding.
         o.Cipher = "2022-blake3-aes-128-gcm";
         o.Password = "c2hvcnQ=";
       },
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-128-gcm initialize error: bad key: need 16 bytes, got 5"},
      {[](auto& o) { o.Plugin = "obfs"; }, "ss 127.0.0.1:8388 obfs mode error: "},
      {[](auto& o) {
         // An unknown mode is repeated after the colon; the case before this one sets no mode, so
         // its message ends at the colon.
         o.Plugin = "obfs";
         o.PluginOpts["mode"] = "websocket";
       },
       "ss 127.0.0.1:8388 obfs mode error: websocket"},
      {[](auto& o) { o.UDPOverTCPVersion = 3; },
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {[](auto& o) { o.Plugin = "something-else"; }, ""},
      {[](auto& o) { o.Cipher = "none"; }, ""},
      {[](auto& o) { o.Cipher = "aes-128-gcm-siv"; }, ""},
      {[](auto& o) { o.Cipher = "rc4-md5"; }, ""},
  };
  // The options are rebuilt on each round, so an edit cannot leak into the next case.
  for (const auto& c : cases) {
    auto o = Option("aes-128-gcm", 8388);
    c.edit(o);
    auto ss = NewShadowSocks(o);
    if (c.error.empty()) {
      EXPECT_TRUE(ss) << ss.error().Message();
    } else {
      // Fatal, because the next line reads the error, which exists only when construction failed.
      ASSERT_FALSE(ss);
      EXPECT_EQ(ss.error().Message(), c.error);
    }
  }
  // An IPv6 server has to be bracketed, or its last group would run into the port.
  auto v6 = Option("aes-128-gcm", 8388);
  v6.Server = "::1";
  EXPECT_EQ((*NewShadowSocks(v6))->Addr(), "[::1]:8388");
  // The kcptun plug-in turns UDP over TCP on by itself: the options here never ask for it.
  auto kcp = Option("aes-128-gcm", 8388);
  kcp.Plugin = "kcptun";
  EXPECT_TRUE((*NewShadowSocks(kcp))->SupportUOT());
}

// Our client against our server: every family of method, TCP and the three
// UDP paths (plain, UDP over TCP version 1 and 2).
struct Pair {
  // Declared first and so destroyed last: the members below, whose sockets run on this worker, are
  // released while it still exists.
  Worker w;
  std::shared_ptr<listener::testing::DirectTunnel> tunnel =
      std::make_shared<listener::testing::DirectTunnel>();
  std::shared_ptr<listener::shadowsocks::Listener> server;
  std::shared_ptr<net::Listener> echo;
  std::shared_ptr<net::PacketConn> udp_echo;

  explicit Pair(const std::string& server_cipher) {
    adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
    listener::config::ShadowsocksServer c;
    c.Enable = true;
    c.Cipher = server_cipher;
    c.Password = "pw";
    c.Udp = true;
    // TCP and UDP on one port, as clients expect: a UDP port that is free,
    // tried until its TCP twin is free too.
    auto probe = *net::ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
    // Read before the probe is closed, as the number is all that is kept from it.
    uint16_t port = probe->LocalAddr().Port();
    (void)probe->Close();
    // Each failed try waits 10 ms, except every thirtieth, which moves to another port. If all 300
    // fail, that makes 290 waits, about 3 seconds, before giving up.
    for (int i = 0; i < 300 && !server; ++i) {
      c.Listen = "127.0.0.1:" + std::to_string(port);
      if (auto made = listener::shadowsocks::New(c, tunnel, {})) {
        server = *made;
      } else if (i % 30 == 29) {
        // Keeps the port between 20000 and 59999. From 50000 the sum is 57919, the remainder 17919
        // and the new port 37919. The sum is computed as int, so it cannot wrap at 65535 before
        // the remainder is taken.
        port = uint16_t(20000 + (port + 7919) % 40000);  // that one stays taken: another
      } else {
        // The probe's socket is released on its executor shortly after.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // A constructor cannot use the fatal test assertions, and going on would leave server null for
    // Port() and the destructor to dereference.
    if (!server) std::abort();
    echo = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), net::testing::EchoAccepted(echo));
    udp_echo = *net::ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), net::testing::EchoPackets(udp_echo));
  }
  // Closing here, before any member is destroyed, ends the accept and receive loops while the
  // worker can still run them.
  ~Pair() {
    (void)server->Close();
    (void)echo->Close();
    (void)udp_echo->Close();
  }
  int Port() const { return server->AddrList()[0].Port(); }
};

// Our own server on loopback loses nothing: one datagram, no second try.
asio::awaitable<std::string> OneDatagram(std::shared_ptr<ShadowSocks> ss, Address target) {
  return outbound::testing::Datagram(ss, target, "query", 1, std::chrono::seconds(20));
}

// The two names in a case may differ on purpose: the server takes "AES-128-GCM" where the client
// wants lower case, and the client's "none" meets the server's "dummy". The 40000-byte stream is
// longer than two AEAD chunks of 16,383 bytes, so chunk borders are crossed as well.
TEST(ShadowSocksAdapter, ClientAgainstOurServer) {
  struct Case {
    const char* client;
    const char* server;
  };
  for (const Case& c : {Case{"aes-128-gcm", "AES-128-GCM"}, Case{"aes-256-gcm", "aes-256-gcm"},
                        Case{"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
                        Case{"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
                        Case{"aes-256-ccm", "aes-256-ccm"}, Case{"aes-128-cfb", "aes-128-cfb"},
                        Case{"chacha20-ietf", "chacha20-ietf"}, Case{"none", "dummy"},
                        Case{"aez-384", "aez-384"}, Case{"aegis-256", "aegis-256"}}) {
    SCOPED_TRACE(c.client);
    Pair p(c.server);
    auto ss = *NewShadowSocks(Option(c.client, p.Port()));
    EXPECT_EQ(Await(p.w.ex(), Stream(ss, p.echo->Addr(), 40000)), "ok");
    EXPECT_EQ(Await(p.w.ex(), OneDatagram(ss, p.udp_echo->LocalAddr())), "query");
  }
}

// Version 0 has to work like 1 and 2, whereas the construction table shows 3 being refused. The
// echo alone would not prove that the server unpacked the stream, so the tunnel's record must say
// UDP although the carrier is TCP.
TEST(ShadowSocksAdapter, UdpOverTcpBothVersions) {
  for (int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    Pair p("aes-128-gcm");
    auto o = Option("aes-128-gcm", p.Port());
    o.UDPOverTCP = true;
    o.UDPOverTCPVersion = version;
    auto ss = *NewShadowSocks(o);
    EXPECT_EQ(Await(p.w.ex(), OneDatagram(ss, p.udp_echo->LocalAddr())), "query");
    auto records = p.tunnel->Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0]->NetWork, constant::NetWork::kUDP);
  }
}

// Counts the writes that reach the socket to the server.
class CountingConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Not a coroutine: the count rises as soon as Write is called, before the returned operation
  // runs, so a write that fails later is counted too.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    ++writes;
    return inner_->Write(b);
  }
  std::atomic<int> writes{0};
};

// The flags start at the values the test rejects, so an exchange that ends early fails on them as
// well as on its outcome.
struct FirstWrite {
  std::string outcome;  // "ok", or what went wrong
  bool owed_before = false;
  bool owed_after = true;
  int writes = 0;  // writes on the socket for the first write of the stream
};

// Opens a stream to echo over a socket of our own to server, sends size
// bytes as its first write (an empty write is what the dispatcher sends
// when the client stays silent) and reads them back.
asio::awaitable<FirstWrite> FirstWriteExchange(std::shared_ptr<ShadowSocks> ss, Address server,
                                               Address echo, size_t size) {
  FirstWrite r;
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, server);
  auto raw = co_await std::move(dialing);
  if (!raw) co_return FirstWrite{"dial: " + raw.error().Message()};
  auto carrier = std::make_shared<CountingConn>(*raw);
  // The layers go over the counting connection, so whatever they send to the server passes through
  // its counter.
  auto opening = ss->StreamConnContext({}, carrier, outbound::testing::To(echo, constant::NetWork::kTCP));
  auto c = co_await std::move(opening);
  if (!c) co_return FirstWrite{"open: " + c.error().Message()};
  r.owed_before = net::NeedHandshake(c->get());
  // Opening must leave the socket untouched. A destination sent at this point would make a packet
  // of its own instead of travelling with the payload.
  if (carrier->writes.load() != 0) co_return FirstWrite{"wrote before the first write"};
  std::string msg(size, 'x');
  // A repeating alphabet rather than one letter, so lost or swapped bytes change the text.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + i % 26);
  auto writing = (*c)->Write(std::as_bytes(std::span(msg)));
  if (auto w = co_await std::move(writing); !w) co_return FirstWrite{"write: " + w.error().Message()};
  // Both values are taken before the second write, which would raise the count.
  r.writes = carrier->writes.load();
  r.owed_after = net::NeedHandshake(c->get());
  // After the first write the stream goes on as usual.
  const std::string more = "and more";
  auto second = (*c)->Write(std::as_bytes(std::span(more)));
  if (auto w = co_await std::move(second); !w) co_return FirstWrite{"write: " + w.error().Message()};
  // The echo must return both writes joined. With size 0 that is just the second text, which shows
  // that the empty first write added no payload.
  msg += more;
  std::string got;
  std::vector<std::byte> buf(16384);
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(20));
  // TCP keeps no write borders, so reads are gathered until the full length is there; the deadline
  // turns a missing byte into an error instead of a hang.
  while (got.size() < msg.size()) {
    auto reading = (*c)->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return FirstWrite{"read: " + n.error().Message()};
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  r.outcome = got == msg ? "ok" : "mismatch";
  co_return r;
}

// The destination leaves with the first bytes, in one write, whatever their
// size against the AEAD chunk (16,383 bytes, the IPv4 address 7 of them).
TEST(ShadowSocksAdapter, TheDestinationLeavesWithTheFirstWrite) {
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "none"}) {
    SCOPED_TRACE(method);
    Pair p(std::string(method) == "none" ? "dummy" : method);
    auto ss = *NewShadowSocks(Option(method, p.Port()));
    const Address server = Address::IP("tcp", "127.0.0.1", uint16_t(p.Port()));
    // With 7 address bytes, 16376 bytes of payload fill a chunk exactly and 16377 spill one byte
    // into a second. The largest size, 32771, comes to 32778 with the address: two full chunks and
    // 12 bytes, still expected in a single socket write.
    for (size_t size : {size_t{0}, size_t{1}, size_t{16383 - 7}, size_t{16383 - 6}, size_t{16383},
                        size_t{2 * 16383 + 5}}) {
      SCOPED_TRACE(size);
      auto r = Await(p.w.ex(), FirstWriteExchange(ss, server, p.echo->Addr(), size));
      EXPECT_EQ(r.outcome, "ok");
      EXPECT_TRUE(r.owed_before);
      EXPECT_FALSE(r.owed_after);
      EXPECT_EQ(r.writes, 1);
    }
    auto records = p.tunnel->Records();
    // One record for each of the six sizes, since all of them share this Pair. Fatal, because
    // records[0] is read next.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0]->DstPort, p.echo->Addr().Port());
  }
}

// The client must see a failure, and the tunnel must have been handed nothing: a stream the server
// cannot decrypt is dropped before any destination is dialled.
TEST(ShadowSocksAdapter, WrongPasswordReachesNothing) {
  Pair p("aes-128-gcm");
  auto ss = *NewShadowSocks(Option("aes-128-gcm", p.Port(), "other"));
  auto got = Await(p.w.ex(), Stream(ss, p.echo->Addr(), 10));
  EXPECT_NE(got, "ok");
  EXPECT_EQ(p.tunnel->Count(), 0u);
}

}  // namespace
}  // namespace tarvok::adapter::outbound
