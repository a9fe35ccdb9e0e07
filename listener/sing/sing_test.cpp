/*
 * Runs the listener handler over in-memory pipes and scripted packet connections and checks what
 * reaches a recording Tunnel. Fixture ties a worker, the tunnel and the handler together. Tests
 * either Start a handler coroutine and wait for its records with WaitFor, or run it to its end
 * with Await. The tunnel stores records on the worker's side under mu_ while the test reads them
 * from its own thread. A test that starts a stream must close the client end, since that ends the
 * handler's task and lets Fixture finish.
 */
#include "listener/sing/sing.h"

#include <condition_variable>
#include <atomic>
#include <deque>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "common/net/testing.h"
#include "lib/mux/markers.h"
#include "lib/runtime/runtime.h"
#include "transport/mux/client.h"
#include "transport/uot/conn.h"

namespace tarvok::listener::sing {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::Worker;
using lib::runtime::Fail;

// Records every record, echoes streams, and keeps datagrams for the test.
class RecordingTunnel final : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(std::shared_ptr<Conn> conn,
                                      std::shared_ptr<constant::Metadata> m) override {
    // Recorded before the first read, so WaitFor can succeed although the client has sent nothing.
    Record(m, nullptr);
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto reading = conn->Read(buf);
      auto n = co_await std::move(reading);
      // The client's Close shows up here as a failed read; leaving the loop lets the handler's
      // NewConnection complete.
      if (!n) break;
      auto writing = conn->Write(std::span(buf).first(*n));
      auto w = co_await std::move(writing);
      if (!w) break;
    }
    (void)conn->Close();
  }
  // Keeps the packet itself, so its payload stays readable and its reply path usable until the
  // test drops it.
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet,
                       std::shared_ptr<constant::Metadata> m) override {
    Record(m, std::move(packet));
  }
  // The handler does not ask for the table, so null is enough.
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

  // Waits (boundedly) for n records.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate also counts records stored before the call. The 30-second limit turns a
    // missing record into a failed assertion instead of a hang.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return records.size() >= n; });
  }

  // Public, so that a test can hold it while it reads the two vectors and handler tasks may still
  // be adding to them.
  std::mutex mu_;
  std::vector<std::shared_ptr<constant::Metadata>> records;
  std::vector<std::shared_ptr<constant::UDPPacket>> packets;

 private:
  void Record(const std::shared_ptr<constant::Metadata>& m,
              std::shared_ptr<constant::UDPPacket> packet) {
    std::lock_guard lock(mu_);
    // A clone is a snapshot that later changes to m cannot reach.
    records.push_back(m->Clone());
    // Streams pass null, so the two vectors can differ in index: after one stream and one
    // datagram, records[1] belongs to packets[0].
    if (packet) packets.push_back(std::move(packet));
    cv_.notify_all();
  }
  std::condition_variable cv_;
};

// A packet connection that hands out scripted datagrams, then fails its
// reads with end_error; writes are kept.
class ScriptedPacketConn final : public PacketConn {
 public:
  // The class derives from PacketConn alone and lends no packets, so the handler takes its
  // pooled-buffer branch with it.
  ScriptedPacketConn(asio::any_io_executor ex, Error end_error)
      : ex_(ex), end_(std::move(end_error)) {}
  std::deque<std::pair<std::string, Address>> script;
  std::vector<std::pair<std::string, Address>> written;
  bool closed = false;

  asio::awaitable<Result<common::net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    // An empty script fails at once, and this is what ends the handler's read loop.
    if (script.empty()) co_return Fail(end_);
    // The binding copies the pair, so data and from outlive the pop_front below.
    auto [data, from] = script.front();
    script.pop_front();
    // There is no length check, so scripted texts must fit the caller's buffer; the handler's is
    // 16 KiB.
    std::memcpy(buf.data(), data.data(), data.size());
    co_return common::net::PacketInfo{data.size(), from};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, Address to) override {
    written.emplace_back(std::string(reinterpret_cast<const char*>(b.data()), b.size()), to);
    co_return b.size();
  }
  Status Close() override {
    closed = true;
    return Status();
  }
  // Differs from the address the flow test puts into the context, so that test can tell which of
  // the two was used.
  Address LocalAddr() const override { return Address::IP("udp", "127.0.0.1", 9000); }
  // Deadlines can be ignored, because reads and writes here complete without waiting.
  Status SetReadDeadline(common::net::Deadline) override { return Status(); }
  Status SetWriteDeadline(common::net::Deadline) override { return Status(); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  Error end_;
};

// Members are destroyed in reverse order, so the worker goes last, after the handler and the
// tunnel that its tasks use.
struct Fixture {
  Worker worker;
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
  std::shared_ptr<ListenerHandler> handler;

  explicit Fixture(Additions additions = {}) {
    ListenerConfig config;
    config.Tunnel = tunnel;
    config.Type = constant::Type::kSHADOWSOCKS;
    config.Additions = std::move(additions);
    // The Result is dereferenced without a check, so the tests rely on a default MuxOption being
    // accepted.
    handler = *NewListenerHandler(std::move(config));
  }
  // Waits for every task that Start began, so none is left suspended on a
  // pipe (and leaked with the handler) when the worker stops.
  ~Fixture() {
    // 3000 rounds of 10 ms give the tasks about 30 seconds before the check below reports them.
    for (int i = 0; i < 3000 && running.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(running.load(), 0) << "handler tasks still running";
  }
  asio::any_io_executor ex() { return worker.ex(); }

  template <typename T>
  void Start(asio::awaitable<T> task) {
    // Raised before the spawn, so the destructor cannot see zero between Start and the task's
    // first step.
    ++running;
    // The lambda captures nothing and takes parameters instead: these are moved into the coroutine
    // frame, while captures would be lost with the temporary closure at the end of the statement.
    lib::runtime::Spawn(ex(), [](std::atomic<int>* running,
                                 asio::awaitable<T> task) -> asio::awaitable<void> {
      (void)co_await std::move(task);
      --*running;
    }(&running, std::move(task)));
  }
  std::atomic<int> running{0};
};

// Its network is "tcp" even in tests whose flows become UDP; RawAddr rebuilds the raw address with
// the network of the record.
const Address kClient = Address::IP("tcp", "192.0.2.7", 40000);

std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(SingHandler, PlainStreamGetsAddressesServerAndContextAdditionsInOrder) {
  Fixture f({adapter::inbound::WithInName("ss-in"), adapter::inbound::WithSpecialRules("sub")});
  auto [client, server] = common::net::deadline::Pipe(f.ex());
  // A context user with no "Additions" list still becomes InUser; the
  // context's own additions come after the server's and override them.
  auto ctx = WithUser(WithAdditions(Context(), {adapter::inbound::WithInName("override")}), "alice");
  // Started rather than awaited, because NewConnection returns only when the echo loop ends, which
  // needs the client to close first.
  f.Start(f.handler->NewConnection(
      ctx, server, {"shadowsocks", kClient, Address::Domain("tcp", "example.com", 443)}));
  ASSERT_TRUE(f.tunnel->WaitFor(1));
  (void)client->Close();
  auto m = f.tunnel->records[0];
  EXPECT_EQ(m->NetWork, constant::NetWork::kTCP);
  EXPECT_EQ(m->Type, constant::Type::kSHADOWSOCKS);
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->SrcIP.String(), "192.0.2.7");
  EXPECT_EQ(m->RawSrcAddr.String(), "192.0.2.7:40000");
  // The raw destination is filled for IP addresses only, and this one is a domain.
  EXPECT_FALSE(m->RawDstAddr.Valid());
  EXPECT_EQ(m->InName, "override");
  // The context's list does not set this field, so the server's value stays.
  EXPECT_EQ(m->SpecialRules, "sub");
  EXPECT_EQ(m->InUser, "alice");
}

// Sub-streams of a multiplexed session reach the dispatcher with their own
// destinations and the parent's context; the session stream never does.
TEST(SingHandler, MuxMarkerStreamServesSubStreamsWithParentContext) {
  Fixture f({adapter::inbound::WithInName("ss-in")});
  auto ex = f.ex();
  Fixture* fixture = &f;
  transport::mux::ClientOptions options;
  options.protocol = "smux";
  // Plays the part of a protocol server: each dial makes a new pipe, gives one end to the handler
  // as a marker stream and returns the other to the mux client. The user "bob" is set on the
  // session only.
  options.dial = [ex, fixture](Context) -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
    auto [client, server] = common::net::deadline::Pipe(ex);
    fixture->Start(fixture->handler->NewConnection(
        WithUser(Context(), "bob"), server,
        {"", kClient,
         Address::Domain("tcp", std::string(lib::mux::kMuxDestination),
                         lib::mux::kMuxDestinationPort)}));
    // The handler's task is already started, so the session's first bytes will find a reader.
    co_return client;
  };
  auto mux = *transport::mux::Client::New(options);
  // The mux client is passed as an argument, so the coroutine frame holds its own reference.
  auto echoed = Await(ex, [](std::shared_ptr<transport::mux::Client> mux)
                              -> asio::awaitable<std::string> {
    std::string got;
    for (const char* host : {"a.example", "b.example"}) {
      auto dialing = mux->DialContext(Context(), Address::Domain("tcp", host, 80));
      auto conn = co_await std::move(dialing);
      if (!conn) co_return conn.error().Message();
      std::string msg = std::string("hi ") + host;
      auto writing = (*conn)->Write(std::as_bytes(std::span(msg)));
      (void)co_await std::move(writing);
      std::vector<std::byte> buf(64);
      size_t have = 0;
      // One Read may return only part of the echo, so this collects until all 12 bytes of "hi
      // a.example" are back.
      while (have < msg.size()) {
        auto reading = (*conn)->Read(std::span(buf).subspan(have));
        auto n = co_await std::move(reading);
        if (!n) co_return n.error().Message();
        have += *n;
      }
      got += Text(std::span(buf).first(have)) + ";";
      (void)(*conn)->Close();
    }
    co_return got;
  }(mux));
  EXPECT_EQ(echoed, "hi a.example;hi b.example;");
  ASSERT_TRUE(f.tunnel->WaitFor(2));
  // Ends the session stream, so the task started in dial finishes and the destructor's count can
  // reach zero.
  mux->Close();
  std::lock_guard lock(f.tunnel->mu_);
  ASSERT_EQ(f.tunnel->records.size(), 2u);
  EXPECT_EQ(f.tunnel->records[0]->Host, "a.example");
  EXPECT_EQ(f.tunnel->records[1]->Host, "b.example");
  // The name comes from the server's additions, while user and source are inherited from the
  // session stream.
  for (const auto& m : f.tunnel->records) {
    EXPECT_EQ(m->InName, "ss-in");
    EXPECT_EQ(m->InUser, "bob");
    EXPECT_EQ(m->SrcIP.String(), "192.0.2.7");
  }
}

// UDP over TCP: version 1 names each packet's destination, version 2 in
// connect mode takes the request's; replies travel back framed.
TEST(SingHandler, UdpOverTcpMarkersCarryDatagramsBothWays) {
  struct Case {
    const char* name;
    uint8_t version;
    bool connect;
  };
  for (const Case& c : {Case{"v1", 1, false}, Case{"v2 packet", 2, false},
                        Case{"v2 connect", 2, true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto [client, server] = common::net::deadline::Pipe(f.ex());
    const auto target = Address::IP("udp", "198.51.100.1", 53);
    // The version number selects the marker host, so one handler call covers both protocol
    // versions.
    auto marker = Address::Domain("tcp", std::string(transport::uot::MagicAddress(c.version)), 0);
    f.Start(f.handler->NewConnection(Context(), server, {"", kClient, marker}));
    std::shared_ptr<PacketConn> pc;
    // Version 1 starts with datagrams straight away; version 2 needs a request that carries the
    // mode and a destination.
    if (c.version == 1) {
      pc = transport::uot::NewConn(client);
    } else {
      transport::uot::Request req;
      req.connect = c.connect;
      req.destination = transport::socks5::ParseAddrToSocksAddr(target);
      pc = *transport::uot::NewLazyConn(client, std::move(req));
    }
    std::string query = "query";
    Await(f.ex(), [](std::shared_ptr<PacketConn> pc, std::string q,
                     Address to) -> asio::awaitable<void> {
      auto writing = pc->WriteTo(std::as_bytes(std::span(q)), to);
      (void)co_await std::move(writing);
    }(pc, query, target));
    ASSERT_TRUE(f.tunnel->WaitFor(1));
    std::shared_ptr<constant::UDPPacket> packet;
    {
      std::lock_guard lock(f.tunnel->mu_);
      auto m = f.tunnel->records[0];
      EXPECT_EQ(m->NetWork, constant::NetWork::kUDP);
      // The expected destination is the same in all three cases, whether it came with the datagram
      // or from the request.
      EXPECT_EQ(m->DstIP.String(), "198.51.100.1");
      EXPECT_EQ(m->DstPort, 53);
      // Copied out under the lock, so the packet can be used below without holding it.
      packet = f.tunnel->packets[0];
    }
    EXPECT_EQ(Text(packet->Data()), "query");
    auto reply = Await(f.ex(), [](std::shared_ptr<constant::UDPPacket> p, std::shared_ptr<PacketConn> pc,
                                  Address from) -> asio::awaitable<std::string> {
      // The pipe is unbuffered: the reply is written while this task reads.
      lib::runtime::Spawn(pc->Executor(), [](std::shared_ptr<constant::UDPPacket> p,
                                             Address from) -> asio::awaitable<void> {
        // The text lives in the spawned coroutine's own frame, so the bytes stay valid while the
        // write is suspended.
        std::string answer = "answer";
        auto writing = p->WriteBack(std::as_bytes(std::span(answer)), from);
        (void)co_await std::move(writing);
      }(p, from));
      std::vector<std::byte> buf(64);
      auto reading = pc->ReadFrom(buf);
      auto got = co_await std::move(reading);
      if (!got) co_return got.error().Message();
      co_return Text(std::span(buf).first(got->size)) + "@" + got->from.String();
    }(packet, pc, target));
    // The address is the one given to WriteBack, which shows that a reply's source survives the
    // framing in each mode.
    EXPECT_EQ(reply, "answer@198.51.100.1:53");
    // The reply was read before this point; after the close below the handler clears the reply
    // path, and a WriteBack would fail.
    packet->Drop();
    (void)client->Close();
  }
}

TEST(SingHandler, UotV2RequestThatCannotBeReadIsNotDispatched) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The first case closes the stream without a byte, so the request ends in EOF. The second sends
  // the single byte 0x05, which is refused as a connect flag.
  for (const Case& c : {Case{"", "read UoT request: EOF"},
                        Case{"\x05", "read UoT request: UoT request: bad connect flag"}}) {
    Fixture f;
    auto [client, server] = common::net::deadline::Pipe(f.ex());
    auto marker = Address::Domain("tcp", std::string(lib::mux::kUotV2Destination), 0);
    // The write runs as its own task, because the pipe needs the handler to be reading at the same
    // time.
    lib::runtime::Spawn(f.ex(), [](std::shared_ptr<Conn> c, std::string b) -> asio::awaitable<void> {
      if (!b.empty()) {
        auto writing = c->Write(std::as_bytes(std::span(b)));
        (void)co_await std::move(writing);
      }
      (void)c->Close();
    }(client, c.bytes));
    auto st = Await(f.ex(), f.handler->NewConnection(Context(), server, {"", kClient, marker}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // The handler returns before it builds a packet connection, so not even a record is made.
    EXPECT_TRUE(f.tunnel->records.empty());
  }
}

// Every datagram of one packet connection shares one flow key; a second
// connection from the same client gets another; replies after the end and
// replies without an address fail.
TEST(SingHandler, PacketConnectionFlowsAndWriteBack) {
  Fixture f;
  const auto src = Address::IP("udp", "192.0.2.7", 5353);
  std::vector<std::shared_ptr<ScriptedPacketConn>> conns;
  // Both rounds use the same source, so a difference in flow key can only come from the
  // connection.
  for (int i = 0; i < 2; ++i) {
    auto pc = std::make_shared<ScriptedPacketConn>(f.ex(), lib::runtime::ErrEOF());
    pc->script.push_back({"one", Address::IP("udp", "198.51.100.1", 53)});
    pc->script.push_back({"two", Address::IP("udp", "198.51.100.2", 53)});
    // The destination in the metadata is left empty on purpose: the records must take theirs from
    // the scripted datagrams.
    auto st = Await(f.ex(), f.handler->NewPacketConnection(
                                WithInAddr(Context(), Address::IP("udp", "10.0.0.1", 8388)), pc,
                                {"", src, Address()}));
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(pc->closed);
    conns.push_back(pc);
  }
  // Two connections with two datagrams each: indexes 0 and 1 belong to the first, 2 and 3 to the
  // second. WaitFor is not needed, since the tunnel is called before NewPacketConnection returns.
  ASSERT_EQ(f.tunnel->packets.size(), 4u);
  auto key = [&](size_t i) { return f.tunnel->packets[i]->LocalAddr().String(); };
  EXPECT_EQ(key(0), key(1));
  EXPECT_NE(key(0), key(2));
  EXPECT_EQ(key(2), key(3));
  // The key's network is the inbound type's name, and the client's real address is kept as its raw
  // address.
  EXPECT_EQ(f.tunnel->packets[0]->LocalAddr().Network(), "ShadowSocks");
  EXPECT_EQ(f.tunnel->packets[0]->LocalAddr().RawAddr().String(), "192.0.2.7:5353");
  auto* in = dynamic_cast<constant::UDPPacketInAddr*>(f.tunnel->packets[0].get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->InAddr().String(), "10.0.0.1:8388");
  EXPECT_EQ(f.tunnel->records[1]->DstIP.String(), "198.51.100.2");
  EXPECT_EQ(f.tunnel->records[0]->InIP.String(), "10.0.0.1");

  auto write_back = [&](Address from) {
    return Await(f.ex(), [](std::shared_ptr<constant::UDPPacket> p,
                            Address from) -> asio::awaitable<std::string> {
      std::string b = "x";
      auto writing = p->WriteBack(std::as_bytes(std::span(b)), from);
      auto w = co_await std::move(writing);
      co_return w ? std::string("ok") : w.error().Message();
    }(f.tunnel->packets[0], from));
  };
  EXPECT_EQ(write_back(Address::IP("udp", "198.51.100.1", 53)), "writeBack to closed connection");
  // The connection has ended here as well, but the address is checked first, so this error is the
  // one returned.
  EXPECT_EQ(write_back(Address()), "address is invalid");
  // Neither failed reply may have reached the connection.
  EXPECT_TRUE(conns[0]->written.empty());
  for (auto& p : f.tunnel->packets) p->Drop();
}

TEST(SingHandler, PacketConnectionEndsQuietlyOnlyForOrdinaryEnds) {
  struct Case {
    Error end;
    bool ok;
  };
  // The ends take different routes through ShouldIgnorePacketError: a sentinel, a time-out, an
  // errno and a wrapped sentinel. The last one matches none of them and must stay an error.
  const Case cases[] = {
      {lib::runtime::ErrEOF(), true},
      {lib::runtime::ErrTimeout(), true},
      {Error::FromErrno(ECONNRESET), true},
      {lib::runtime::Errorf("read: {}", lib::runtime::ErrClosed()), true},
      {Error::New("broken record"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end.Message());
    EXPECT_EQ(ShouldIgnorePacketError(c.end), c.ok);
    Fixture f;
    // With no script the very first read fails with c.end, so the result depends on that error
    // alone.
    auto pc = std::make_shared<ScriptedPacketConn>(f.ex(), c.end);
    auto st = Await(f.ex(), f.handler->NewPacketConnection(
                                Context(), pc, {"", Address::IP("udp", "192.0.2.7", 1), {}}));
    EXPECT_EQ(bool(st), c.ok);
  }
}

// A server that decodes its own target: plain targets get the extra
// additions, a marker target is unwrapped.
TEST(SingHandler, HandleSocketDispatchesTargetsAndUnwrapsMarkers) {
  Fixture f;
  {
    auto [client, server] = common::net::deadline::Pipe(f.ex());
    auto target = transport::socks5::ParseAddr("example.org:80");
    // HandleSocket takes the encoded address by value, so the bytes are copied out of the parsed
    // target.
    std::vector<uint8_t> bytes(target.Bytes().begin(), target.Bytes().end());
    f.Start(f.handler->HandleSocket(bytes, server,
                                                        {adapter::inbound::WithInUser("carol")}));
    ASSERT_TRUE(f.tunnel->WaitFor(1));
    (void)client->Close();
    EXPECT_EQ(f.tunnel->records[0]->Host, "example.org");
    EXPECT_EQ(f.tunnel->records[0]->InUser, "carol");
  }
  {
    auto [client, server] = common::net::deadline::Pipe(f.ex());
    // The marker host is encoded as an ordinary SOCKS domain target with port 0; only the host
    // decides that it is unwrapped.
    auto target = transport::socks5::ParseAddr(std::string(lib::mux::kUotV1Destination) + ":0");
    std::vector<uint8_t> bytes(target.Bytes().begin(), target.Bytes().end());
    f.Start(f.handler->HandleSocket(bytes, server,
                                                        {adapter::inbound::WithInUser("dave")}));
    auto pc = transport::uot::NewConn(client);
    std::string q = "q";
    Await(f.ex(), [](std::shared_ptr<PacketConn> pc, std::string q) -> asio::awaitable<void> {
      // The destination travels with the datagram, since the marker target names none.
      auto writing = pc->WriteTo(std::as_bytes(std::span(q)), Address::IP("udp", "203.0.113.9", 7));
      (void)co_await std::move(writing);
    }(pc, q));
    // The count goes on from the block above, so this flow is the second record.
    ASSERT_TRUE(f.tunnel->WaitFor(2));
    (void)client->Close();
    std::lock_guard lock(f.tunnel->mu_);
    EXPECT_EQ(f.tunnel->records[1]->NetWork, constant::NetWork::kUDP);
    EXPECT_EQ(f.tunnel->records[1]->DstIP.String(), "203.0.113.9");
    // The extra additions reach the inner flow through the context that HandleSocket creates for
    // marker streams.
    EXPECT_EQ(f.tunnel->records[1]->InUser, "dave");
    for (auto& p : f.tunnel->packets) p->Drop();
  }
}

TEST(SingHandler, SmallContracts) {
  constant::Metadata m;
  m.Type = constant::Type::kTUN;
  m.SrcIP = lib::netip::MustParseAddr("10.1.1.1");
  m.SrcPort = 1234;
  m.DstPort = 80;
  auto md = ConvertMetadata(m);
  EXPECT_EQ(md.Protocol, "Tun");
  EXPECT_EQ(md.Source.String(), "10.1.1.1:1234");
  // Neither Host nor DstIP is set yet, so the text is "<nil>", which does not parse as an IP and
  // becomes a domain.
  EXPECT_EQ(md.Destination.Host(), "<nil>");
  m.DstIP = lib::netip::MustParseAddr("::1");
  EXPECT_TRUE(ConvertMetadata(m).Destination.IsIP());

  // A null tunnel is enough, because the calls below fail before the tunnel is used.
  Dialer dialer(nullptr, "");
  auto udp = dialer.DialContext(Context(), "udp", Address::IP("udp", "127.0.0.1", 1));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "unsupported network udp");
  EXPECT_EQ(dialer.ListenPacket(Context(), {}).error().Message(), "unsupported ListenPacket");

  Fixture f;
  auto [client, server] = common::net::deadline::Pipe(f.ex());
  // Called directly, since NewConnection would send this plain domain to the tunnel and never
  // reach this error.
  auto st = Await(f.ex(), f.handler->ParseSpecialFqdn(
                              Context(), server, {"", kClient, Address::Domain("tcp", "x.y", 1)}));
  EXPECT_EQ(st.error().Message(), "not special fqdn");

  ListenerConfig bad;
  // A rate text that does not parse must stop the creation of the handler rather than count as no
  // limit.
  bad.MuxOption.Brutal.Up = "10 kbps";
  EXPECT_FALSE(NewListenerHandler(bad));
}

}  // namespace
}  // namespace tarvok::listener::sing
