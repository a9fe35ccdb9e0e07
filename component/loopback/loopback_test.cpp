/*
 * Drives the loopback detector with wrappers around real sockets and with connections that are
 * nothing but two fixed addresses. A typical test records a connection, builds the metadata that
 * its far side would produce, expects a refusal, then closes or drops the wrapper and expects the
 * same metadata to pass. Results depend on that order, because a record lives only as long as its
 * wrapper. The test of CheckAccepted also depends on the environment switch, and the interface
 * table test swaps a lister that other tests share.
 */
#include "component/loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"

namespace tarvok::component::loopback {
namespace {

using common::net::Address;
using common::net::testing::Await;
using common::net::testing::Worker;
using lib::netip::MustParseAddr;
using lib::netip::MustParseAddrPort;

namespace asio = boost::asio;

// What an outbound hands back: a connection with its chain.
class EngineConn final : public constant::Conn {
 public:
  // Shares ownership of inner, so a test can keep its own reference to the dialled connection.
  // I/O, deadlines and addresses are forwarded, which gives the detector the real socket's two
  // ends.
  explicit EngineConn(std::shared_ptr<common::net::Conn> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    return inner_->Write(b);
  }
  Status Close() override { return inner_->Close(); }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  // A fixed chain, untouched by AppendToChains, lets a test see that the detector's wrapper passes
  // on the chain of the connection it wraps.
  constant::Chain Chains() const override { return constant::Chain{"DIRECT"}; }
  std::string RemoteDestination() const override { return inner_->RemoteAddr().Host(); }

 private:
  std::shared_ptr<common::net::Conn> inner_;
};

// The packet counterpart of EngineConn. LocalAddr comes from the real socket, and its port is what
// the detector records.
class EnginePacketConn final : public constant::PacketConn {
 public:
  // The plain connection is converted first because WaitReadFrom is forwarded to the enhanced
  // type.
  explicit EnginePacketConn(std::shared_ptr<common::net::PacketConn> inner)
      : inner_(common::net::packet::NewEnhancePacketConn(std::move(inner))) {}
  asio::awaitable<Result<common::net::packet::LentPacket>> WaitReadFrom() override {
    return inner_->WaitReadFrom();
  }
  asio::awaitable<Result<common::net::PacketInfo>> ReadFrom(std::span<std::byte> b) override {
    return inner_->ReadFrom(b);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, Address to) override {
    return inner_->WriteTo(b, std::move(to));
  }
  // Succeeds without touching the metadata: the tests give destinations as IP literals, so there
  // is no name to resolve.
  asio::awaitable<Status> ResolveUDP(lib::runtime::Context,
                                     std::shared_ptr<constant::Metadata>) override {
    co_return Status();
  }
  Status Close() override { return inner_->Close(); }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return constant::Chain{"DIRECT"}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  std::shared_ptr<common::net::packet::EnhancePacketConn> inner_;
};

// Builds a flow from its source and destination only. InIP and InPort stay unset, so a test that
// plays a listener's inbound must fill them in afterwards.
constant::Metadata Inbound(std::string_view src, uint16_t src_port, std::string_view dst) {
  constant::Metadata m;
  m.SrcIP = MustParseAddr(src);
  m.SrcPort = src_port;
  // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and do not
  // compile in a function that returns one.
  EXPECT_TRUE(m.SetRemoteAddress(dst).has_value());
  return m;
}

// Plays the loop over real sockets: the dialled socket's local end turns up as the accepted
// connection's remote end.
TEST(Loopback, RefusesAConnectionFromItsOwnOutboundSocket) {
  Worker w;
  // Port 0 lets the kernel pick a free port, so the address has to be read back through Addr().
  auto ln = common::net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln.has_value());
  auto detector = std::make_shared<Detector>(false);

  // The engine dials directly to one of its own listeners...
  auto accepted = boost::asio::co_spawn(w.ex(), (*ln)->Accept(), boost::asio::use_future);
  // The accept is started before the dial and its future collected after it, so neither side waits
  // for the other to be finished first.
  auto dialled = Await(w.ex(), dialer::DialContext({}, "tcp", (*ln)->Addr().String()));
  ASSERT_TRUE(dialled.has_value()) << dialled.error().Message();
  // Kept in its own variable so that the pointer can be compared with the one NewConn returns.
  auto out = std::make_shared<EngineConn>(*dialled);
  auto recorded = detector->NewConn(out);
  EXPECT_NE(recorded.get(), out.get()) << "recorded connections are wrapped";
  EXPECT_EQ(recorded->Chains(), constant::Chain{"DIRECT"});
  auto in = accepted.get();
  ASSERT_TRUE(in.has_value());

  // ...and the listener hands the same connection to the dispatcher, which
  // would send it out directly again.
  const auto src = (*in)->RemoteAddr().AddrPort();
  auto m = Inbound(src.Addr().String(), src.Port(), (*ln)->Addr().String());
  // The listener's own address is what CheckConn compares with the recorded remote end. With only
  // the source filled in, half of the pair would be missing.
  m.InIP = (*ln)->Addr().AddrPort().Addr();
  m.InPort = (*ln)->Addr().Port();
  auto refused = detector->CheckConn(m);
  ASSERT_FALSE(refused.has_value());
  // The kind and the text are checked separately: the error must still be recognised as ErrReject
  // after the destination has been added to its message.
  EXPECT_TRUE(Is(refused.error(), ErrReject()));
  EXPECT_EQ(refused.error().Message(),
            "reject loopback connection to: " + (*ln)->Addr().String());

  // The same source in its IPv4-mapped form, as a dual-stack socket reports it. It must lead to
  // the same record as the plain IPv4 form.
  auto mapped = Inbound("::ffff:" + src.Addr().String(), src.Port(), (*ln)->Addr().String());
  mapped.InIP = m.InIP;
  mapped.InPort = m.InPort;
  EXPECT_FALSE(detector->CheckConn(mapped).has_value());
  // The same source going elsewhere is another socket that shares the port.
  EXPECT_TRUE(detector->CheckConn(Inbound(src.Addr().String(), src.Port(), "127.0.0.1:80")));
  EXPECT_TRUE(detector->CheckConn(Inbound("127.0.0.1", src.Port() + 1, "127.0.0.1:80")));

  // Close goes through the wrapper, not through out: the wrapper is what ties the record to the
  // connection, so closing out directly would bypass it.
  ASSERT_TRUE(recorded->Close().has_value());
  EXPECT_TRUE(detector->CheckConn(m).has_value()) << "closing removes the record";
  (void)(*in)->Close();
  (void)(*ln)->Close();
}

// A connection with fixed ends and nothing behind them: the detector looks
// at the addresses alone.
class FixedConn final : public constant::Conn {
 public:
  // Takes both ends as "ip:port" text, with IPv6 in brackets. Any pair can be recorded this way
  // without opening a socket or depending on which port the kernel hands out.
  FixedConn(std::string_view local, std::string_view remote)
      : local_(Address::IP("tcp", MustParseAddrPort(local))),
        remote_(Address::IP("tcp", MustParseAddrPort(remote))) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override { co_return 0; }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  // Keeps no state, so it can be called repeatedly and from several threads at once, which the
  // record removal test does.
  Status Close() override { return {}; }
  Address LocalAddr() const override { return local_; }
  Address RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(common::net::Deadline) override { return {}; }
  Status SetWriteDeadline(common::net::Deadline) override { return {}; }
  // An empty executor, which cannot run anything. That is enough while a test only records, checks
  // and closes.
  asio::any_io_executor Executor() const override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  Address local_, remote_;
};

// An inbound record as a listener builds it: source, the listener's own
// address, and the destination the client asked for.
constant::Metadata Accepted(std::string_view src, std::string_view in, std::string_view dst,
                            constant::Type type = constant::Type::kSOCKS5) {
  constant::Metadata m;
  // The type decides whether the requested destination counts as the far end. It does for captured
  // traffic such as kTUN, and does not for a proxy request such as kSOCKS5.
  m.Type = type;
  const auto s = MustParseAddrPort(src);
  m.SrcIP = s.Addr();
  m.SrcPort = s.Port();
  const auto i = MustParseAddrPort(in);
  m.InIP = i.Addr();
  m.InPort = i.Port();
  EXPECT_TRUE(m.SetRemoteAddress(dst).has_value());
  return m;
}

// Walks through the combinations of source, listener address and destination against one record,
// then checks how the record ends when its ends are shared or its wrapper is merely dropped.
TEST(Loopback, BothEndsMustMatch) {
  auto detector = std::make_shared<Detector>(false);
  // The engine holds 127.0.0.1:40000 -> its own listener 127.0.0.1:7890.
  auto out = detector->NewConn(std::make_shared<FixedConn>("127.0.0.1:40000", "127.0.0.1:7890"));
  using constant::Type;
  struct Case {
    const char* src;
    const char* in;
    const char* dst;
    Type type;
    bool refused;
  } cases[] = {
      {"127.0.0.1:40000", "127.0.0.1:7890", "198.51.100.7:443", Type::kSOCKS5, true},  // the loop, via a listener
      {"127.0.0.1:40000", "127.0.0.1:1", "127.0.0.1:7890", Type::kTUN, true},  // captured on its way out
      {"127.0.0.1:40000", "127.0.0.1:1", "127.0.0.1:7890", Type::kREDIR, true},
      {"127.0.0.1:40000", "127.0.0.1:1", "127.0.0.1:7890", Type::kTPROXY, true},
      {"[::ffff:127.0.0.1]:40000", "127.0.0.1:7890", "198.51.100.7:443", Type::kSOCKS5, true},
      // A client that the kernel gave the same port, towards another address.
      {"127.0.0.1:40000", "127.0.0.1:7891", "198.51.100.7:443", Type::kSOCKS5, false},
      {"127.0.0.1:40001", "127.0.0.1:7890", "198.51.100.7:443", Type::kSOCKS5, false},
      {"127.0.0.2:40000", "127.0.0.1:7890", "198.51.100.7:443", Type::kSOCKS5, false},
      // A proxy client on that port asking for the very address our socket
      // from the same port is connected to: two sockets, no loop.
      {"127.0.0.1:40000", "127.0.0.1:1080", "127.0.0.1:7890", Type::kSOCKS5, false},
      {"127.0.0.1:40000", "127.0.0.1:8080", "127.0.0.1:7890", Type::kHTTP, false},
  };
  for (const auto& c : cases) {
    auto st = detector->CheckConn(Accepted(c.src, c.in, c.dst, c.type));
    EXPECT_EQ(!st.has_value(), c.refused) << c.src << " " << c.in << " " << c.dst;
  }
  // Two open connections with the same ends: closing one keeps the other's.
  auto twin = detector->NewConn(std::make_shared<FixedConn>("127.0.0.1:40000", "127.0.0.1:7890"));
  // The twin raised the count for these ends from 1 to 2. This close takes it back to 1, so the
  // next check must still refuse.
  ASSERT_TRUE(out->Close().has_value());
  EXPECT_FALSE(detector->CheckConn(Accepted("127.0.0.1:40000", "127.0.0.1:7890", "198.51.100.7:443")));
  // Dropped without Close: the record goes with it.
  twin.reset();
  // Dropping the twin took the count from 1 to 0, and only then may the same metadata pass.
  EXPECT_TRUE(detector->CheckConn(Accepted("127.0.0.1:40000", "127.0.0.1:7890", "198.51.100.7:443")));

  Worker w;
  // The address passed here is the peer, not the one to bind. The local port is the kernel's
  // choice and is read back below.
  auto listened = Await(w.ex(), dialer::ListenPacket({}, "udp", "", MustParseAddrPort("127.0.0.1:53")));
  ASSERT_TRUE(listened.has_value()) << listened.error().Message();
  auto pc = detector->NewPacketConn(std::make_shared<EnginePacketConn>(*listened));
  // Read before pc is dropped, because the last check needs the port when the wrapper no longer
  // exists.
  const uint16_t port = pc->LocalAddr().Port();
  EXPECT_FALSE(detector->CheckPacketConn(Inbound("127.0.0.1", port, "198.51.100.1:53")));
  pc.reset();
  EXPECT_TRUE(detector->CheckPacketConn(Inbound("127.0.0.1", port, "198.51.100.1:53")));
}

// A connection's record goes once, whoever closes it how often (several
// threads at once, then the destructor): its twin with the same ends keeps
// its own.
TEST(Loopback, ARecordGoesOnceWhateverClosesIt) {
  // Two wrappers with equal ends give a count of 2. If each Close took one off, the second call on
  // conn would already erase the twin's share.
  auto detector = std::make_shared<Detector>(false);
  const auto loop = [] { return Accepted("127.0.0.1:40000", "127.0.0.1:7890", "198.51.100.7:443"); };
  auto twin = detector->NewConn(std::make_shared<FixedConn>("127.0.0.1:40000", "127.0.0.1:7890"));
  auto conn = detector->NewConn(std::make_shared<FixedConn>("127.0.0.1:40000", "127.0.0.1:7890"));
  {
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) {
      // Each thread copies the pointer, so the wrapper outlives every call made on it. In all 4 *
      // 100 = 400 closes compete for a single removal.
      closers.emplace_back([conn] {
        for (int j = 0; j < 100; ++j) (void)conn->Close();
      });
    }
    // Once the threads are joined their copies are gone, so the reset that follows releases the
    // last reference and runs the destructor on a connection that is already closed.
    for (auto& t : closers) t.join();
  }
  conn.reset();
  // 400 closes and one destructor may take the count from 2 to 1 and no further.
  EXPECT_FALSE(detector->CheckConn(loop())) << "the twin's record went too";
  twin.reset();
  EXPECT_TRUE(detector->CheckConn(loop()));
}

// The kernel reuses an ephemeral port for sockets with different
// destinations: with many connections held, new local clients get ports the
// engine's own sockets have, and none of them may be taken for a loop.
// A listener that sends on what it accepts by itself (the REALITY
// pass-through) asks every live detector: a connection whose ends are one
// of the engine's own connections seen from the other side is refused.
TEST(Loopback, AcceptedConnectionsFromTheEnginesOwnSockets) {
  // With the switch on, NewDetector returns a detector that records nothing, and the rows that
  // expect a refusal would fail. A value ParseBool does not know counts as not switched off.
  const char* off = std::getenv("DISABLE_LOOPBACK_DETECTOR");
  if (off != nullptr && detail::ParseBool(off).value_or(false))
    GTEST_SKIP() << "the detector is switched off";
  // CheckAccepted is given no detector and asks the live ones, so this one must exist for as long
  // as the checks run.
  auto detector = NewDetector();
  auto recorded =
      detector->NewConn(std::make_shared<FixedConn>("127.0.0.1:50000", "127.0.0.1:7890"));
  auto ip = [](std::string_view ap) { return Address::IP("tcp", MustParseAddrPort(ap)); };
  struct Case {
    const char* remote;
    const char* local;
    bool refused;
  } cases[] = {
      {"127.0.0.1:50000", "127.0.0.1:7890", true},
      {"[::ffff:127.0.0.1]:50000", "[::ffff:127.0.0.1]:7890", true},
      {"127.0.0.1:50001", "127.0.0.1:7890", false},  // another client
      {"127.0.0.1:50000", "127.0.0.1:7891", false},  // the port shared with another socket
  };
  for (const auto& c : cases) {
    auto st = CheckAccepted(ip(c.remote), ip(c.local), "127.0.0.1:7890");
    EXPECT_EQ(!st.has_value(), c.refused) << c.remote << " " << c.local;
    // The destination handed to CheckAccepted plays no part in the match and only appears in the
    // message.
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrReject()));
      EXPECT_EQ(st.error().Message(), "reject loopback connection to: 127.0.0.1:7890");
    }
  }
  ASSERT_TRUE(recorded->Close().has_value());
  EXPECT_TRUE(CheckAccepted(ip("127.0.0.1:50000"), ip("127.0.0.1:7890"), "x").has_value())
      << "closing removes the record";
}

// TCP tells connections apart by both ends, so the kernel may give one local port to sockets with
// different destinations. Holding 2000 connections makes such sharing likely among 500 new
// clients, and a check by local port alone would refuse some of them.
TEST(Loopback, ManyHeldConnectionsRefuseNoRealClient) {
  // Opens a loopback listener. sin_port stays 0, so the kernel picks the port, and name() reads it
  // back.
  auto listen = [](int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    return fd;
  };
  // Gives one end of a socket in the "ip:port" form that FixedConn and Accepted parse: the far end
  // when peer is true, the near end otherwise.
  auto name = [](int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (peer) {
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    } else {
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    }
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  };
  // Connects without binding first, which leaves the choice of the local port to the kernel. That
  // choice is what the test is about.
  auto connect_to = [](int listener) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  constexpr int kHeld = 2000;
  constexpr int kClients = 500;
  // The origins the engine relays to, and the engine's own listener. The
  // kernel completes connections up to the backlog without accept.
  std::vector<int> origins;
  // Connections are dealt out in turn, so each origin gets 2000 / 4 = 500. Linux caps a backlog at
  // net.core.somaxconn, so that limit has to leave room for the 500.
  for (int i = 0; i < 4; ++i) origins.push_back(listen(kHeld));
  const int engine = listen(kClients);

  auto detector = std::make_shared<Detector>(false);
  std::vector<int> fds;
  std::vector<std::shared_ptr<constant::Conn>> held;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = connect_to(origins[i % origins.size()]);
    fds.push_back(fd);
    // The FixedConn carries the real socket's addresses but does not own the descriptor. fds keeps
    // the socket open, and held keeps the record.
    held.push_back(detector->NewConn(std::make_shared<FixedConn>(name(fd, false), name(fd, true))));
  }
  const std::string engine_addr = name(engine, false);
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_to(engine);
    // Clients stay open too, so each one has a local port of its own towards the engine's
    // listener.
    fds.push_back(fd);
    // Adds 1 for each refusal. A client may share its source with a record, but engine_addr is not
    // the remote end of any held connection.
    refused += !detector->CheckConn(Accepted(name(fd, false), engine_addr, "198.51.100.7:443")).has_value();
  }
  EXPECT_EQ(refused, 0);
  // A held connection itself, seen from the other side, is still a loop.
  EXPECT_FALSE(detector->CheckConn(Accepted(name(fds[0], false), name(fds[0], true), "198.51.100.7:443")));
  held.clear();
  for (int fd : fds) ::close(fd);
  for (int fd : origins) ::close(fd);
  ::close(engine);
}

// Without an IP there is no pair of ends to store, so NewConn hands back the very pointer it was
// given instead of a wrapper.
TEST(Loopback, ConnectionsWithoutAnIPAddressAreNotRecorded) {
  Worker w;
  auto detector = std::make_shared<Detector>(false);
  auto [a, b] = common::net::Pipe(w.ex());
  auto engine = std::make_shared<EngineConn>(a);
  EXPECT_EQ(detector->NewConn(engine).get(), engine.get());
  // No source is set, and both checks must answer with success, not with an error about the absent
  // address.
  constant::Metadata no_source;
  EXPECT_TRUE(detector->CheckConn(no_source).has_value());
  EXPECT_TRUE(detector->CheckPacketConn(no_source).has_value());
}

// Packet connections are recorded by local port alone, so the source address has to decide whether
// a flow is the engine's own.
TEST(Loopback, PacketFlowsFromItsOwnPort) {
  Worker w;
  auto detector = std::make_shared<Detector>(false);
  auto pc = Await(w.ex(), dialer::ListenPacket({}, "udp", "", MustParseAddrPort("127.0.0.1:53")));
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  // Bound to the wildcard address: recorded by its port.
  EXPECT_TRUE((*pc)->LocalAddr().AddrPort().Addr().IsUnspecified());
  const uint16_t port = (*pc)->LocalAddr().Port();
  auto recorded = detector->NewPacketConn(std::make_shared<EnginePacketConn>(*pc));

  auto any_lo = iface::ResolveInterfaceByAddr(MustParseAddr("127.0.0.1"));
  ASSERT_TRUE(any_lo.has_value());
  struct Case {
    const char* src;
    uint16_t port;
    bool refused;
  } cases[] = {
      {"127.0.0.1", port, true},
      {"127.0.0.2", port, true},          // loopback, though not an interface address
      {"::ffff:127.0.0.1", port, true},
      {"203.0.113.9", port, false},       // another host with the same port
      {"127.0.0.1", uint16_t(port + 1), false},
  };
  for (const auto& c : cases) {
    auto st = detector->CheckPacketConn(Inbound(c.src, c.port, "198.51.100.1:53"));
    EXPECT_EQ(!st.has_value(), c.refused) << c.src << ":" << c.port;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "reject loopback connection to: 198.51.100.1:53");
    }
  }
  ASSERT_TRUE(recorded->Close().has_value());
  EXPECT_TRUE(detector->CheckPacketConn(Inbound("127.0.0.1", port, "198.51.100.1:53")));
}

// Replaces the system's interface listing with one that fails, so the load error can be followed
// up to the caller.
Result<std::vector<iface::detail::SystemInterface>> BrokenTable() {
  return std::unexpected(Error::New("netlink dump failed"));
}

TEST(Loopback, PacketCheckNeedsTheInterfaceTable) {
  auto detector = std::make_shared<Detector>(false);
  iface::detail::SetListerForTesting(&BrokenTable);
  // Port 4000 was never recorded, yet the check must report the table's error instead of letting
  // the flow pass.
  auto st = detector->CheckPacketConn(Inbound("127.0.0.1", 4000, "198.51.100.1:53"));
  // Reset before the assertions: a failing ASSERT returns at once and would leave the broken
  // lister in place for later tests.
  iface::detail::SetListerForTesting(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "netlink dump failed");
}

// A disabled detector must not even wrap: the same pointer comes back from NewConn, so there is no
// record for CheckConn to find.
TEST(Loopback, DisabledDetectorPassesEverything) {
  Worker w;
  auto ln = common::net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln.has_value());
  auto detector = std::make_shared<Detector>(true);
  // Nobody accepts here. The kernel completes the handshake for a listening socket by itself, so
  // the dial still succeeds.
  auto dialled = Await(w.ex(), dialer::DialContext({}, "tcp", (*ln)->Addr().String()));
  ASSERT_TRUE(dialled.has_value());
  auto out = std::make_shared<EngineConn>(*dialled);
  EXPECT_EQ(detector->NewConn(out).get(), out.get());
  const auto local = out->LocalAddr().AddrPort();
  EXPECT_TRUE(detector->CheckConn(Inbound(local.Addr().String(), local.Port(), "127.0.0.1:1")));
  (void)(*ln)->Close();
}

TEST(Loopback, SwitchValues) {
  // want has three outcomes: an optional holding false is a valid "off", while nullopt means the
  // text was not understood. "tRuE" belongs to the latter, as case is not folded beyond the listed
  // spellings.
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {"1", true},   {"t", true},   {"T", true},    {"TRUE", true},   {"true", true},
      {"True", true}, {"0", false}, {"f", false},   {"FALSE", false}, {"False", false},
      {"yes", std::nullopt}, {"", std::nullopt}, {"tRuE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ParseBool(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarvok::component::loopback
