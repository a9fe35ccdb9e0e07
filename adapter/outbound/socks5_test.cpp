/*
 * Checks the SOCKS5 outbound byte by byte against scripted connections, and its UDP association
 * against a small server on loopback. The stream tests feed canned server replies and compare both
 * the error text and what the client wrote. The UDP tests use UDPFixture, whose Open runs the
 * server's half of the handshake beside ListenPacketContext and keeps the server's end of the TCP
 * connection, so that a test can close it or watch it close.
 */
#include "adapter/outbound/socks5.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "constant/metadata.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace rt = lib::runtime;
using net::Address;
using net::testing::Await;
using net::testing::ScriptConn;
using net::testing::Worker;
using Bytes = std::string;

// Builds the string one byte at a time, so zero bytes are kept; a plain literal would stop at the
// first one. Values must lie in 0 to 255.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out += char(b);
  return out;
}

// No TLS and no user name, which the fixed message sizes in Associate depend on; UDP is on.
Socks5Option Option(std::string server = "127.0.0.1", int port = 1080) {
  Socks5Option o;
  o.Name = "socks";
  o.Server = std::move(server);
  o.Port = port;
  o.UDP = true;
  return o;
}

std::shared_ptr<constant::Metadata> Target(std::string host, std::string ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  // An empty ip leaves DstIP at its default instead of parsing an empty string.
  if (!ip.empty()) m->DstIP = lib::netip::MustParseAddr(ip);
  m->DstPort = port;
  return m;
}

// Returns an empty string on success and the error text otherwise, so one comparison covers both
// outcomes.
asio::awaitable<std::string> Handshake(std::shared_ptr<Socks5> s, std::shared_ptr<net::Conn> conn,
                                       std::shared_ptr<constant::Metadata> m) {
  auto shake = s->StreamConnContext({}, conn, std::move(m));
  auto c = co_await std::move(shake);
  co_return c ? std::string() : c.error().Message();
}

TEST(Socks5Connect, MethodAndReplyTable) {
  const Bytes bound = B({1, 10, 0, 0, 1, 0x04, 0x38});
  // CONNECT by name: type 3, length 11, the name, then port 0x01bb, which is 443.
  const Bytes request_name = B({5, 1, 0, 3, 11}) + "example.com" + B({1, 0xbb});
  struct Case {
    std::string name;
    std::string user, pass;
    Bytes script;
    std::string err;
    Bytes wrote;
  };
  // Each script holds the server's answers back to back: method choice, authentication status
  // where used, then the reply. Where the handshake stops early, the expected output ends before
  // the request, proving that none was sent.
  const std::vector<Case> cases = {
      {"no authentication", "", "", B({5, 0, 5, 0, 0}) + bound, "", B({5, 1, 0}) + request_name},
      {"user with an empty password is offered as such", "u", "", B({5, 2, 1, 0, 5, 0, 0}) + bound,
       "", B({5, 1, 2, 1, 1, 'u', 0}) + request_name},
      {"no user against method 2", "", "", B({5, 2}), "auth failed", B({5, 1, 0})},
      {"no acceptable method", "", "", B({5, 0xff}), "SOCKS need auth", B({5, 1, 0})},
      {"failure reply", "", "", B({5, 0, 5, 5, 0}) + bound, "SOCKS error: 5",
       B({5, 1, 0}) + request_name},
      {"failure reply after authentication", "u", "p", B({5, 2, 1, 0, 5, 2, 0}) + bound,
       "SOCKS error: 2", B({5, 1, 2, 1, 1, 'u', 1, 'p'}) + request_name},
      {"rejected password", "u", "p", B({5, 2, 1, 1}), "rejected username/password",
       B({5, 1, 2, 1, 1, 'u', 1, 'p'})},
  };
  Worker w;
  for (const auto& c : cases) {
    auto o = Option();
    o.UserName = c.user;
    o.Password = c.pass;
    auto s = *NewSocks5(o);
    auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{c.script});
    // The target has an IP as well as a name; the expected request shows that the name wins.
    EXPECT_EQ(Await(w.ex(), Handshake(s, conn, Target("example.com", "192.0.2.1", 443))), c.err)
        << c.name;
    EXPECT_EQ(conn->written, c.wrote) << c.name;
  }
  // Without a host name the IP goes as type 1 or 4.
  auto s = *NewSocks5(Option());
  auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{B({5, 0, 5, 0, 0}) + bound});
  EXPECT_EQ(Await(w.ex(), Handshake(s, conn, Target("", "192.0.2.1", 53))), "");
  EXPECT_EQ(conn->written, B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 1, 0, 53}));
}

TEST(Socks5, AdapterAnswers) {
  auto o = Option("::1", 1080);
  // No hop of this name has to exist, because building the adapter does no network work.
  o.DialerProxy = "hop";
  o.UDP = false;
  auto s = *NewSocks5(o);
  EXPECT_EQ(s->Addr(), "[::1]:1080");
  EXPECT_EQ(s->Type(), constant::AdapterType::kSocks5);
  EXPECT_FALSE(s->SupportUDP());
  EXPECT_TRUE((*NewSocks5(Option()))->SupportUDP());
  EXPECT_EQ(s->SupportWithDialer(), constant::NetWork::kTCP);
  EXPECT_EQ(s->ProxyInfo().DialerProxy, "hop");
  EXPECT_EQ(s->ToJSON()->at("type").as_string(), "Socks5");
}

// The server side of one UDP ASSOCIATE: answers with bound and hands the
// connection back, so a test can watch or end it.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> Associate(std::shared_ptr<net::Listener> ln,
                                                              Bytes bound) {
  auto accept = ln->Accept();
  auto c = co_await std::move(accept);
  if (!c) co_return Fail(c.error());
  std::byte buf[64];
  size_t want = 3, got = 0;
  // Greeting (3 bytes), then the request for 0.0.0.0:0 (10 bytes).
  for (int step = 0; step < 2; ++step) {
    got = 0;
    while (got < want) {
      // TCP may deliver a message in pieces, so this loops until it is whole, and asks for no more
      // than is missing so as not to eat into the next one.
      auto read = (*c)->Read(std::span(buf).subspan(got, want - got));
      auto n = co_await std::move(read);
      if (!n) co_return Fail(n.error());
      got += *n;
    }
    Bytes answer = step == 0 ? B({5, 0}) : B({5, 0, 0}) + bound;
    auto write = (*c)->Write(net::testing::Bytes(answer));
    (void)co_await std::move(write);
    want = 10;
  }
  co_return *c;
}

// The workers are declared first and so destroyed last, after the sockets that run on them.
struct UDPFixture {
  Worker client, server;
  std::shared_ptr<net::Listener> ln;
  std::shared_ptr<net::PacketConn> relay;
  std::shared_ptr<net::Conn> guard;  // the server's end of the guarding connection

  UDPFixture() {
    // Port 0 lets the system pick a free port; Open and RelayBound read the real one back.
    ln = *net::ListenTCP(server.ex(), Address::IP("tcp", "127.0.0.1", 0));
    relay = *net::ListenUDP(server.ex(), Address::IP("udp", "127.0.0.1", 0));
  }
  ~UDPFixture() {
    (void)ln->Close();
    (void)relay->Close();
    // guard is null if Open never got a finished handshake from the server side.
    if (guard) (void)guard->Close();
  }
  Bytes RelayBound(bool unspecified) const {
    // The port goes high byte first: 5353 becomes 20, 233.
    uint16_t p = relay->LocalAddr().Port();
    return unspecified ? B({1, 0, 0, 0, 0, p >> 8, p & 0xff})
                       : B({1, 127, 0, 0, 1, p >> 8, p & 0xff});
  }
  // Runs ListenPacketContext against a server that answers bound.
  Result<std::shared_ptr<constant::PacketConn>> Open(Bytes bound) {
    // The server side has to be started first, since Await blocks this thread until the client's
    // half is done.
    auto server_side = asio::co_spawn(server.ex(), Associate(ln, bound), asio::use_future);
    auto s = *NewSocks5(Option("127.0.0.1", ln->Addr().Port()));
    auto m = Target("", "192.0.2.9", 53);
    m->NetWork = constant::NetWork::kUDP;
    auto pc = Await(client.ex(), Listen(s, m));
    // The wait is bounded because a client that fails before connecting would leave Accept pending
    // for good.
    if (server_side.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
      auto c = server_side.get();
      if (c) guard = *c;
    }
    return pc;
  }
  static asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Listen(
      std::shared_ptr<Socks5> s, std::shared_ptr<constant::Metadata> m) {
    // The coroutine's own copy of s keeps the adapter alive while its member coroutine runs.
    auto listen = s->ListenPacketContext({}, std::move(m));
    co_return co_await std::move(listen);
  }
};

struct Got {
  std::string data;
  std::string from;
  std::string err;
};
asio::awaitable<Got> ReadOne(std::shared_ptr<net::PacketConn> pc) {
  // The deadline set next turns a datagram that never arrives into an error after 20 seconds
  // instead of a hung test.
  std::vector<std::byte> buf(2048);
  (void)pc->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(20));
  auto read = pc->ReadFrom(buf);
  auto r = co_await std::move(read);
  Got g;
  if (!r) {
    g.err = r.error().Message();
    co_return g;
  }
  g.data.assign(reinterpret_cast<const char*>(buf.data()), r->size);
  g.from = r->from.String();
  co_return g;
}
asio::awaitable<Result<size_t>> SendTo(std::shared_ptr<net::PacketConn> pc, Bytes data,
                                       Address to) {
  // The span points into data, a parameter kept in the coroutine frame, so it outlives the write.
  auto write = pc->WriteTo(net::testing::Bytes(data), std::move(to));
  co_return co_await std::move(write);
}

TEST(Socks5UDP, UnspecifiedRelayIsTheServerAndOnlyTheRelayIsHeard) {
  UDPFixture f;
  auto pc = f.Open(f.RelayBound(true));
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();

  // A payload's count, not the datagram's.
  auto sent = Await(f.client.ex(), SendTo(*pc, "hello", Address::IP("udp", "192.0.2.9", 53)));
  ASSERT_TRUE(sent.has_value());
  // The relay gets 15 bytes: a 10-byte header and these 5.
  EXPECT_EQ(*sent, 5u);
  ASSERT_TRUE(Await(f.client.ex(), SendTo(*pc, "q", Address::Domain("udp", "example.com", 53))));
  auto at_relay = Await(f.server.ex(), ReadOne(f.relay));
  EXPECT_EQ(at_relay.data, B({0, 0, 0, 1, 192, 0, 2, 9, 0, 53}) + "hello");
  auto by_name = Await(f.server.ex(), ReadOne(f.relay));
  EXPECT_EQ(by_name.data, B({0, 0, 0, 3, 11}) + "example.com" + B({0, 53}) + "q");
  // The client's socket address as the relay sees it, which is where replies must go.
  const Address client_at = Address::IP("udp", lib::netip::MustParseAddrPort(at_relay.from));

  // Someone who is not the relay is not heard; the relay's errors fail one
  // read each and leave the association usable.
  auto stranger = *net::ListenUDP(f.server.ex(), Address::IP("udp", "127.0.0.1", 0));
  const Bytes good = B({0, 0, 0, 1, 192, 0, 2, 9, 0, 53}) + "world";
  // Well formed and sent ahead of the replies. Were it accepted, the first read below would return
  // "spoof" in place of the expected error.
  ASSERT_TRUE(Await(f.server.ex(),
                    SendTo(stranger, B({0, 0, 0, 1, 6, 6, 6, 6, 0, 1}) + "spoof", client_at)));
  // In order: too short for a header; an IPv4 address cut after two bytes; a nonzero fragment
  // number; a source given by name; and a good datagram.
  struct Reply {
    Bytes datagram;
    std::string err;
  } replies[] = {
      {B({0, 0, 0, 1}), "insufficient length of packet"},
      {B({0, 0, 0, 1, 1, 2}), "failed to read UDP header"},
      {B({0, 0, 1, 1, 192, 0, 2, 9, 0, 53}) + "frag", "discarding fragmented payload"},
      {B({0, 0, 0, 3, 3}) + "a.b" + B({0, 53}) + "named", "parse udp addr error"},
      {good, ""},
  };
  // One read per datagram. The last one succeeding shows that the four errors before it did not
  // end the association.
  for (const auto& r : replies) {
    ASSERT_TRUE(Await(f.server.ex(), SendTo(f.relay, r.datagram, client_at)));
    auto got = Await(f.client.ex(), ReadOne(*pc));
    EXPECT_EQ(got.err, r.err);
    if (r.err.empty()) {
      EXPECT_EQ(got.data, "world");
      EXPECT_EQ(got.from, "192.0.2.9:53");
    }
  }
  (void)stranger->Close();
  (void)(*pc)->Close();
}

TEST(Socks5UDP, DomainBoundAddressIsRefusedAndTheConnectionClosed) {
  UDPFixture f;
  // A well-formed success reply whose bound address is the domain "relay", port 53.
  auto pc = f.Open(B({3, 5}) + "relay" + B({0, 53}));
  ASSERT_FALSE(pc.has_value());
  EXPECT_EQ(pc.error().Message(), "invalid UDP bind address");
  ASSERT_TRUE(f.guard);
  // End of stream at the server's end proves that the client closed the connection when it refused
  // the address.
  auto end = Await(f.server.ex(), net::testing::ReadAll(f.guard));
  EXPECT_TRUE(Is(end.err, rt::ErrEOF())) << end.err.Message();
}

TEST(Socks5UDP, TheGuardingConnectionsEndClosesTheSocket) {
  UDPFixture f;
  // Names the loopback address outright, covering the case where the relay is used as the server
  // gave it.
  auto pc = f.Open(f.RelayBound(false));
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  ASSERT_TRUE(f.guard);
  (void)f.guard->Close();
  auto got = Await(f.client.ex(), ReadOne(*pc));
  EXPECT_NE(got.err, "");
  // A timeout would mean the read merely ran into its 20-second deadline and the socket was never
  // closed.
  EXPECT_EQ(got.err.find("timeout"), std::string::npos) << got.err;
}

}  // namespace
}  // namespace tarvok::adapter::outbound
