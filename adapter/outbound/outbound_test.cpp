/*
 * Checks the built-in outbounds and the base class they share: identity, capabilities, dial
 * options, UDP resolving and the wrapping of connections. Small coroutine helpers call the
 * adapter's asynchronous methods, and Await runs them on a Worker while the test thread blocks.
 * Where addresses or the moment of connecting matter, the tests use real loopback sockets instead
 * of mocks. The resolver and hosts tests place their own objects in process-wide slots and set
 * those to null at the end, so that later tests do not see them.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "adapter/outbound/builtin.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "component/loopback/loopback.h"
#include "component/resolver/resolver.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound {
namespace {

namespace net = common::net;
using net::testing::Await;

// Holds both pointers in the coroutine frame during the call. The result is written into m itself,
// so a test reads the address from the object it passed in.
boost::asio::awaitable<Status> Resolve(std::shared_ptr<Base> b,
                                       std::shared_ptr<constant::Metadata> m) {
  auto aw = b->ResolveUDP(lib::runtime::Context::Background(), m);
  co_return co_await std::move(aw);
}

TEST(Base, IdIsStableAndDistinctAndFirstInJson) {
  auto a = NewRejectDrop();
  auto b = NewRejectDrop();
  EXPECT_EQ(a->Id(), a->Id());
  EXPECT_NE(a->Id(), b->Id());
  // The id differs from one instance to the next, so the expected text is built from Id().
  // Comparing the whole text also fixes the order of the keys.
  EXPECT_EQ(*a->MarshalJSON(), R"({"id":")" + a->Id() + R"(","type":"RejectDrop"})");
}

TEST(Builtins, TypesAndCapabilities) {
  struct Case {
    std::shared_ptr<Base> a;
    std::string name;
    constant::AdapterType type;
    bool l3;
  };
  const Case cases[] = {
      {NewDirect(), "DIRECT", constant::AdapterType::kDirect, true},
      {NewCompatible(), "COMPATIBLE", constant::AdapterType::kCompatible, true},
      {NewReject(), "REJECT", constant::AdapterType::kReject, false},
      {NewRejectDrop(), "REJECT-DROP", constant::AdapterType::kRejectDrop, false},
      {NewPass(), "PASS", constant::AdapterType::kPass, false},
  };
  constant::Metadata m;
  for (const auto& c : cases) {
    EXPECT_EQ(c.a->Name(), c.name);
    EXPECT_EQ(c.a->Type(), c.type) << c.name;
    EXPECT_EQ(c.a->IsL3Protocol(m), c.l3) << c.name;
    EXPECT_TRUE(c.a->SupportUDP()) << c.name;
    EXPECT_EQ(c.a->Addr(), "") << c.name;
    EXPECT_EQ(c.a->SupportWithDialer(), constant::NetWork::kInvalidNet);
  }
}

TEST(Reject, ResolveUDPFillsUnspecifiedWithoutLookup) {
  net::testing::Worker w;
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  EXPECT_TRUE(Await(w.ex(), Resolve(NewReject(), m)).has_value());
  // The unspecified address is enough for traffic that goes nowhere, and a look-up of this name
  // would not have given it. The host name must survive.
  EXPECT_EQ(m->DstIP.String(), "0.0.0.0");
  EXPECT_EQ(m->Host, "example.com");
}

TEST(Base, ResolveUDPLeavesAKnownAddress) {
  net::testing::Worker w;
  auto m = std::make_shared<constant::Metadata>();
  // Names under .invalid are reserved never to resolve, so an attempted look-up would show as a
  // failure.
  m->Host = "name.invalid";
  m->DstIP = lib::netip::MustParseAddr("10.0.0.1");
  auto direct = NewDirect();
  // The Base form only fills a missing address.
  EXPECT_TRUE(Await(w.ex(), Resolve(std::static_pointer_cast<Base>(NewPass()), m)).has_value());
  EXPECT_EQ(m->DstIP.String(), "10.0.0.1");
}

TEST(NewConn, WrapsPipesForDeadlinesButNotSockets) {
  net::testing::Worker w;
  auto direct = NewDirect();
  auto [a, b] = net::Pipe(w.ex());
  auto over_pipe = NewConn(a, *direct);
  EXPECT_EQ(over_pipe->Chains().Names(), std::vector<std::string>{"DIRECT"});
  // A pipe has no remote IP address, so there is no destination to report.
  EXPECT_EQ(over_pipe->RemoteDestination(), "");
  auto pair = net::testing::TcpPair(w.ex(), w.ex());
  auto over_tcp = NewConn(pair.client, *direct);
  // The socket itself is the upstream, which shows that no deadline wrapper was put between it and
  // the outbound's connection.
  EXPECT_EQ(over_tcp->Upstream(), pair.client.get());
  EXPECT_EQ(over_tcp->RemoteDestination(), "127.0.0.1");
  (void)pair.client->Close();
  (void)pair.server->Close();
}

TEST(NewPacketConn, LocalAddressesAreDistinct) {
  net::testing::Worker w;
  auto direct = NewDirect();
  // Succeeds without touching the metadata; this test is about addresses, not resolving.
  auto resolve = [](lib::runtime::Context, std::shared_ptr<constant::Metadata>)
      -> boost::asio::awaitable<Status> { co_return Status{}; };
  auto u1 = *net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0));
  auto u2 = *net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0));
  auto p1 = NewPacketConn(u1, *direct, resolve);
  auto p2 = NewPacketConn(u2, *direct, resolve);
  // Both connections come from the same outbound with the same resolver, so the address has to
  // differ per connection, while the network part is simply the outbound's name.
  EXPECT_NE(p1->LocalAddr().String(), p2->LocalAddr().String());
  EXPECT_EQ(p1->LocalAddr().Network(), "DIRECT");
  (void)p1->Close();
  (void)p2->Close();
}

TEST(DirectWithOption, TakesTheBasicKeys) {
  DirectOption o;
  o.Name = "my-direct";
  // The interface need not exist: the test only reads the settings back and never dials.
  o.Basic.Interface = "eth9";
  o.Basic.RoutingMark = 7;
  o.Basic.IPVersion = "ipv6-prefer";
  o.Basic.TFO = true;
  auto d = NewDirectWithOption(o);
  EXPECT_EQ(d->Prefer(), constant::DNSPrefer::kIPv6Prefer);
  EXPECT_EQ(d->ProxyInfo().Interface, "eth9");
  EXPECT_EQ(d->ProxyInfo().RoutingMark, 7);
  EXPECT_TRUE(d->ProxyInfo().TFO);
  EXPECT_EQ(NewRejectWithOption({"no"})->Type(), constant::AdapterType::kReject);
}

// What one dialer option sets, as text.
std::string Effect(const component::dialer::Option& o) {
  component::dialer::detail::option r;
  // A dialer option is a function that changes a settings object. Applying it to a fresh one and
  // listing the fields that are no longer zero shows what it does. An option that changed two
  // fields would come out joined, such as "tfo+mptcp", and so would not match a list that expects
  // two separate options.
  o(r);
  std::vector<std::string> out;
  if (!r.interface_name.empty()) out.push_back("interface " + r.interface_name);
  if (r.routing_mark != 0) out.push_back("mark " + std::to_string(r.routing_mark));
  if (r.network != 0) out.push_back("only " + std::to_string(r.network));
  if (r.prefer != 0) out.push_back("prefer " + std::to_string(r.prefer));
  if (r.tfo) out.push_back("tfo");
  if (r.mp_tcp) out.push_back("mptcp");
  std::string joined;
  for (const auto& e : out) joined += (joined.empty() ? "" : "+") + e;
  return joined;
}

// The default arguments stand for settings left out, so each case spells out only what it changes.
BasicOption Basic(std::string ip_version, bool tfo = false, bool mptcp = false,
                  std::string iface = "", int mark = 0) {
  BasicOption o;
  o.IPVersion = std::move(ip_version);
  o.TFO = tfo;
  o.MPTCP = mptcp;
  o.Interface = std::move(iface);
  o.RoutingMark = mark;
  return o;
}

TEST(Base, DialOptionsFollowTheSettingsInOrder) {
  struct Case {
    BasicOption basic;
    std::vector<std::string> want;
  };
  // The order is interface, mark, address family, fast open, multipath. The plain "ipv4" and
  // "ipv6" forms restrict dialing to one family, the "-prefer" forms only rank it, and both "" and
  // "dual" add no option at all.
  const Case cases[] = {
      {Basic(""), {}},
      {Basic("ipv6-prefer", true), {"prefer 6", "tfo"}},
      {Basic("ipv4", true, true, "eth9", 7), {"interface eth9", "mark 7", "only 4", "tfo", "mptcp"}},
      {Basic("ipv6"), {"only 6"}},
      {Basic("ipv4-prefer"), {"prefer 4"}},
      {Basic("dual"), {}},
  };
  for (const auto& c : cases) {
    auto d = NewDirectWithOption({c.basic, "d"});
    std::vector<std::string> got;
    // Effects are collected one per option, so the comparison covers their number and order as
    // well as their content.
    for (const auto& o : d->DialOptions()) got.push_back(Effect(o));
    EXPECT_EQ(got, c.want) << c.basic.IPVersion;
  }
}

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Dial(
    std::shared_ptr<Base> b, std::shared_ptr<constant::Metadata> m) {
  auto aw = b->DialContext(lib::runtime::Context::Background(), m);
  co_return co_await std::move(aw);
}

boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> Accept(
    std::shared_ptr<net::Listener> ln) {
  auto aw = ln->Accept();
  co_return co_await std::move(aw);
}

TEST(Direct, RefusesTrafficFromItsOwnSockets) {
  net::testing::Worker w;
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  auto direct = NewDirect();
  auto to_ln = std::make_shared<constant::Metadata>();
  to_ln->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  to_ln->DstPort = ln->Addr().Port();
  auto out = Await(w.ex(), Dial(direct, to_ln));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ((*out)->Chains().Names(), std::vector<std::string>{"DIRECT"});
  auto in = Await(w.ex(), Accept(ln));
  ASSERT_TRUE(in.has_value());

  // The accepted side comes from DIRECT's own socket: sending it out again
  // through DIRECT would loop.
  auto back = std::make_shared<constant::Metadata>(*to_ln);
  // Builds the metadata an inbound would record for the accepted connection. Its source is the
  // local address of the socket DIRECT has just opened, which is what the loop check has to
  // recognise.
  back->SrcIP = (*in)->RemoteAddr().AddrPort().Addr();
  back->SrcPort = (*in)->RemoteAddr().Port();
  // The listener that accepted it records its own address as the inbound's.
  back->InIP = (*in)->LocalAddr().AddrPort().Addr();
  back->InPort = (*in)->LocalAddr().Port();
  auto refused = Await(w.ex(), Dial(direct, back));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), component::loopback::ErrReject())) << refused.error().Message();

  // Closing the first connection forgets its address.
  (void)(*out)->Close();
  // The same metadata is now let through, so the refusal depended on the first connection being
  // open. No Accept is needed for this dial, because the system completes the connection in the
  // listener's queue.
  auto again = Await(w.ex(), Dial(direct, back));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (void)(*again)->Close();
  (void)(*in)->Close();
  (void)ln->Close();
}

// Writes before it accepts, and the order matters: a fast-open connection is not made until the
// first write, so accepting first would wait for a client that has not connected yet.
boost::asio::awaitable<std::string> WriteThenRead(std::shared_ptr<constant::Conn> out,
                                                  std::shared_ptr<net::Listener> ln) {
  // Static, so the bytes outlive any single run of the coroutine.
  static const std::string kX = "x";
  auto w = out->Write(net::testing::Bytes(kX));
  auto wrote = co_await std::move(w);
  EXPECT_TRUE(wrote.has_value());
  auto accepting = ln->Accept();
  auto in = co_await std::move(accepting);
  if (!in) co_return "";
  std::array<std::byte, 8> buf;
  auto reading = (*in)->Read(buf);
  auto r = co_await std::move(reading);

  (void)(*in)->Close();
  if (!r) co_return "";
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *r);
}

TEST(Direct, FastOpenConnectsWithTheFirstWrite) {
  net::testing::Worker w;
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  auto d = NewDirectWithOption({Basic("", true), "d"});
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = ln->Addr().Port();
  // The dial reports success although nothing has been connected yet, so an unreachable server
  // would only show up at the first write.
  auto c = Await(w.ex(), Dial(d, m));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The dispatcher sees that the first write is still to come, and hands
  // the client's first bytes to it.
  EXPECT_TRUE(net::NeedHandshake(c->get()));
  EXPECT_EQ(Await(w.ex(), WriteThenRead(*c, ln)), "x");
  // After the first write the connection exists, and the flag must drop so that later data is not
  // treated as first bytes.
  EXPECT_FALSE(net::NeedHandshake(c->get()));
  (void)(*c)->Close();
  (void)ln->Close();
}

TEST(Direct, IPVersionChoosesTheFamilyOfAHostName) {
  namespace resolver = component::resolver;
  // A static hosts entry with a single IPv4 address answers for the name, which keeps DNS out of
  // the test.
  component::trie::DomainTrie<resolver::HostValue> trie;
  ASSERT_TRUE(trie.Insert("v4only.test",
                          *resolver::NewHostValueByIPs({lib::netip::MustParseAddr("127.0.0.1")})));
  resolver::DefaultHosts.Store(std::make_shared<const resolver::Hosts>(std::move(trie)));
  net::testing::Worker w;
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  // "ipv4" and "dual" can use the one address there is. "ipv6" must fail rather than fall back to
  // the other family.
  for (auto [version, ok] : {std::pair{"ipv4", true}, {"dual", true}, {"ipv6", false}}) {
    auto d = NewDirectWithOption({Basic(version), "d"});
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "v4only.test";
    m->DstPort = ln->Addr().Port();
    auto c = Await(w.ex(), Dial(d, m));
    EXPECT_EQ(c.has_value(), ok) << version;
    if (c) {
      EXPECT_EQ((*c)->RemoteAddr().AddrPort().Addr().String(), "127.0.0.1");
      (void)(*c)->Close();
      // Takes the connection off the listener's queue, so each round starts with an empty one.
      auto in = Await(w.ex(), Accept(ln));
      if (in) (void)(*in)->Close();
    }
  }
  resolver::DefaultHosts.Store(nullptr);
  (void)ln->Close();
}

// Answers every lookup with one address.
class FixedResolver final : public component::resolver::Resolver {
 public:
  explicit FixedResolver(std::string ip) : ip_(lib::netip::MustParseAddr(ip)) {}
  void ClearCache() override {}
  boost::asio::awaitable<Result<lib::dns::Message>> ExchangeContext(lib::runtime::Context,
                                                                    lib::dns::Message) override {
    co_return Fail("unused");
  }
  bool Invalid() const override { return true; }
  boost::asio::awaitable<Result<component::resolver::Addrs>> LookupIP(lib::runtime::Context,
                                                                      std::string) override {
    lookups++;
    co_return component::resolver::Addrs{ip_};
  }
  boost::asio::awaitable<Result<component::resolver::Addrs>> LookupIPv4(
      lib::runtime::Context ctx, std::string host) override {
    // Not a coroutine itself: it hands on LookupIP's awaitable, so the family asked for makes no
    // difference to the answer.
    return LookupIP(std::move(ctx), std::move(host));
  }
  boost::asio::awaitable<Result<component::resolver::Addrs>> LookupIPv6(
      lib::runtime::Context ctx, std::string host) override {
    return LookupIP(std::move(ctx), std::move(host));
  }
  void ResetConnection() override {}
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(lib::runtime::Context,
                                                                  std::string) override {
    co_return Fail("unused");
  }
  std::atomic<int> lookups{0};

 private:
  lib::netip::Addr ip_;
};

TEST(Direct, ResolveUDPAgainWhenTheDirectResolverDiffers) {
  namespace resolver = component::resolver;
  // The two addresses differ only in their last number, which tells the cases which resolver
  // answered.
  auto main_r = std::make_shared<FixedResolver>("127.0.0.8");
  auto direct_r = std::make_shared<FixedResolver>("127.0.0.9");
  struct Case {
    std::shared_ptr<resolver::Resolver> default_r, direct_r;
    std::string known;  // "" for none
    std::string want;
  };
  // In the first case the direct resolver differs from the default one, so the known address
  // ending in .1 is replaced by its answer, .9. With one resolver in both slots the known address
  // is kept, and only a missing one is looked up, giving .8.
  const Case cases[] = {
      {main_r, direct_r, "127.0.0.1", "127.0.0.9"},  // distinct: always asked again
      {main_r, main_r, "127.0.0.1", "127.0.0.1"},    // the same one: a known address stays
      {main_r, main_r, "", "127.0.0.8"},
  };
  net::testing::Worker w;
  for (const auto& c : cases) {
    resolver::DefaultResolver.Store(c.default_r);
    resolver::DirectHostResolver.Store(c.direct_r);
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "name.test";
    // An empty text leaves the address unset, which is the state that calls for a look-up even
    // with a single resolver.
    if (!c.known.empty()) m->DstIP = lib::netip::MustParseAddr(c.known);
    EXPECT_TRUE(Await(w.ex(), Resolve(NewDirect(), m)).has_value());
    EXPECT_EQ(m->DstIP.String(), c.want);
  }
  resolver::DefaultResolver.Store(nullptr);
  resolver::DirectHostResolver.Store(nullptr);
}

}  // namespace
}  // namespace tarvok::adapter::outbound
