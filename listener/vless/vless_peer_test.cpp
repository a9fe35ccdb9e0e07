// Our VLESS client and server against Debian's v2ray 4.34: its VLESS server
// for our client and its VLESS client for our server, without flow, over
// plain TCP, TLS, WebSocket and HTTP/2, TCP and UDP (our client's UDP is
// XUDP in v2ray's multiplexing; v2ray's is plain VLESS UDP). Everything runs
// on 127.0.0.1; the v2ray configurations are written into a temporary
// directory.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "adapter/outbound/vless.h"
#include "common/net/tcp.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "lib/runtime/test_util.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/vless/server.h"

namespace tarvok::listener::vless {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace net = common::net;
namespace outbound = adapter::outbound;
namespace testutil = common::testutil;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using listener::testing::Echo;
using listener::testing::Exchange;
using listener::testing::Target;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Lets the tests skip, not fail, on a machine without the program.
bool HaveV2ray() { return !testutil::FindProgram("v2ray").empty(); }

// The order of the members matters: they are initialized as declared, and the two file paths need
// both the directory and the certificate.
struct Files {
  testutil::TempDir dir{"vless-peer"};
  component::ca::testing::TestCert cert = component::ca::testing::MakeCert(
      {.common_name = "vless.test", .dns_names = {"vless.test"}, .ip_addresses = {"127.0.0.1"}});
  std::string cert_file = dir.Write("cert.pem", cert.pem).string();
  std::string key_file = dir.Write("key.pem", cert.key_pem).string();
};

// One carrier as both ends name it.
struct Carrier {
  // Serves as a label in failure messages and as part of the configuration and log file names, so
  // it must differ between carriers.
  std::string name;
  std::string network;  // v2ray's
  bool tls = false;
};
// Our client is tested over all five. Our server is tested only over "tls" and "ws+tls", the two
// that pass the filter in V2rayClientThroughOurServer.
const Carrier kCarriers[] = {
    {"tcp", "tcp", false}, {"tls", "tcp", true}, {"ws", "ws", false}, {"ws+tls", "ws", true}, {"h2", "h2", true},
};

// Builds v2ray's transport settings for either role. The server flag matters only with TLS: a
// server gets the certificate files, a client the name to ask for.
json::object StreamSettings(const Carrier& c, const Files& f, bool server) {
  json::object s{{"network", c.network}};
  // The path has to match what the tests give to our own end, "/vl" here and "/h2" below; change
  // them together.
  if (c.network == "ws") s["wsSettings"] = json::object{{"path", "/vl"}};
  if (c.network == "h2") s["httpSettings"] = json::object{{"path", "/h2"}, {"host", json::array{"vless.test"}}};
  if (c.tls) {
    s["security"] = "tls";
    if (server) {
      s["tlsSettings"] = json::object{
          {"certificates", json::array{json::object{{"certificateFile", f.cert_file}, {"keyFile", f.key_file}}}}};
    } else {
      // allowInsecure is needed because v2ray is not given anything that would make it trust the
      // test certificate.
      s["tlsSettings"] = json::object{{"serverName", "vless.test"}, {"allowInsecure", true}};
    }
  }
  return s;
}

// Writes the configuration, starts v2ray and waits until the port accepts TCP, so the port must be
// one of its TCP inbounds. The caller has to keep the returned pointer for as long as it needs the
// process. The name keeps the files of different carriers apart.
std::unique_ptr<testutil::PeerProcess> StartV2ray(const Files& f, const json::object& config, uint16_t port,
                                                  std::string_view name) {
  auto path = f.dir.Write(fmt::format("{}.json", name), json::serialize(config));
  auto p = std::make_unique<testutil::PeerProcess>(
      std::vector<std::string>{"v2ray", "-config", path.string()}, f.dir.File(fmt::format("{}.log", name)));
  EXPECT_TRUE(p->WaitForTCPPort(port)) << p->Log();
  return p;
}

asio::awaitable<std::string> StreamThrough(std::shared_ptr<outbound::Vless> client, uint16_t port) {
  auto dial = client->DialContext({}, Target(constant::NetWork::kTCP, port));
  auto c = co_await std::move(dial);
  // Failures are returned as text. The comparison in the test then fails and prints the cause in
  // place of the expected answer.
  if (!c) co_return c.error().Message();
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  // Under the deadline of 10 s a silent peer ends the exchange with whatever had arrived, "|" and
  // the error.
  auto ex = Exchange(*c, "through v2ray");
  auto out = co_await std::move(ex);
  (void)(*c)->Close();
  co_return out;
}

// Sends two datagrams in turn and waits for each answer before sending the next, so the order of
// the answers is never in doubt. With the "U:" echo server the result is "U:one;U:two;".
asio::awaitable<std::string> DatagramThrough(std::shared_ptr<outbound::Vless> client, uint16_t port) {
  auto listen = client->ListenPacketContext({}, Target(constant::NetWork::kUDP, port));
  auto pc = co_await std::move(listen);
  if (!pc) co_return pc.error().Message();
  (void)(*pc)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  std::string out;
  for (std::string x : {"one", "two"}) {
    auto w = (*pc)->WriteTo(std::as_bytes(std::span(x)), net::Address::IP("udp", "127.0.0.1", port));
    if (auto wrote = co_await std::move(w); !wrote) co_return wrote.error().Message();
    std::vector<std::byte> buf(2048);
    auto r = (*pc)->ReadFrom(buf);
    auto got = co_await std::move(r);
    // Keeps the answers so far: if only the second one is missing, the text is "U:one;" followed
    // by the error.
    if (!got) co_return out + got.error().Message();
    out += std::string(reinterpret_cast<const char*>(buf.data()), got->size) + ";";
  }
  (void)(*pc)->Close();
  co_return out;
}

TEST(VlessPeer, OurClientThroughV2raysServer) {
  if (!HaveV2ray()) GTEST_SKIP() << "v2ray not installed";
  Files f;
  // The stream server echoes unchanged, the datagram server puts "U:" in front. That prefix shows
  // that an answer came from the echo server and is not the sent datagram coming back.
  Echo stream(SOCK_STREAM, ""), datagrams(SOCK_DGRAM, "U:");
  for (const Carrier& c : kCarriers) {
    // Each carrier gets its own v2ray process on its own port, with its own client.
    uint16_t port = testutil::FreeTCPPort();
    json::object config{
        {"log", json::object{{"loglevel", "warning"}}},
        {"inbounds", json::array{json::object{
                         {"listen", "127.0.0.1"},
                         {"port", port},
                         {"protocol", "vless"},
                         {"settings", json::object{{"clients", json::array{json::object{{"id", kUUID}}}},
                                                   {"decryption", "none"}}},
                         {"streamSettings", StreamSettings(c, f, true)}}}},
        {"outbounds", json::array{json::object{{"protocol", "freedom"}}}}};
    auto peer = StartV2ray(f, config, port, "server-" + c.name);
    outbound::VlessOption o;
    o.Name = "vl";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = kUUID;
    o.UDP = true;
    o.TLS = c.tls;
    o.SkipCertVerify = true;
    o.ServerName = "vless.test";
    // Carrier names v2ray's transport, and our client takes the same word. The paths and the host
    // below must equal those in StreamSettings.
    o.Network = c.network;
    o.WSOpts.Path = "/vl";
    o.HTTP2Opts.Host = {"vless.test"};
    o.HTTP2Opts.Path = "/h2";
    auto client = outbound::NewVless(o);
    // Ends the test here on failure, since the client is dereferenced below.
    ASSERT_TRUE(client) << client.error().Message();
    // The stream and the datagrams go through the same client, one after the other. v2ray's log is
    // added to the message because the cause may lie at its end.
    EXPECT_EQ(RunOn(SharedRuntime().Next(), StreamThrough(*client, stream.port())), "through v2ray")
        << c.name << "\n" << peer->Log();
    EXPECT_EQ(RunOn(SharedRuntime().Next(), DatagramThrough(*client, datagrams.port())), "U:one;U:two;")
        << c.name << "\n" << peer->Log();
  }
}

// Speaks plain TCP to v2ray's local inbound; the VLESS part runs between v2ray and our server. The
// expected result is the text that was sent.
asio::awaitable<std::string> RawStream(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto c = co_await std::move(dial);
  if (!c) co_return "dial failed";
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto exchange = Exchange(*c, "from v2ray");
  auto out = co_await std::move(exchange);
  (void)(*c)->Close();
  co_return out;
}

asio::awaitable<std::string> RawDatagram(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 gives the socket a free local port to receive the answer on.
  auto pc = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
  if (!pc) co_return "listen failed";
  (void)(*pc)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  // Sent once and not repeated, so a lost datagram shows up as the read error after the 10 s
  // deadline.
  std::string x = "dgram";
  auto w = (*pc)->WriteTo(std::as_bytes(std::span(x)), net::Address::IP("udp", "127.0.0.1", port));
  (void)co_await std::move(w);
  std::vector<std::byte> buf(2048);
  auto r = (*pc)->ReadFrom(buf);
  auto got = co_await std::move(r);
  (void)(*pc)->Close();
  // Checked after closing, so the socket is closed on failure as well; the data is already in buf.
  if (!got) co_return got.error().Message();
  co_return std::string(reinterpret_cast<const char*>(buf.data()), got->size);
}

// v2ray's VLESS client through our server over each TLS carrier, TCP and
// UDP; with mux, both travel in one VMess-multiplexed stream (command 3).
void V2rayClientThroughOurServer(bool with_mux) {
  Files f;
  Echo stream(SOCK_STREAM, ""), datagrams(SOCK_DGRAM, "U:");
  // Our server needs TLS (or the encryption) and serves no HTTP/2 PUT
  // stream: TLS and WebSocket in TLS.
  for (const Carrier& c : kCarriers) {
    if (!c.tls || c.network == "h2") continue;
    // Made anew for each carrier, so the records checked at the end belong to this round alone.
    auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
    config::VlessServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = std::vector<config::VlessUser>{{"alice", kUUID, ""}};
    cfg.Certificate = f.cert.pem;
    cfg.PrivateKey = f.cert.key_pem;
    if (c.network == "ws") cfg.WsPath = "/vl";
    auto server = New(tunnel, {}, cfg);
    ASSERT_TRUE(server) << server.error().Message();
    // The server listens on port 0, so v2ray's configuration can be written only after the server
    // has started.
    uint16_t server_port = (*server)->AddrList().at(0).Port();
    uint16_t tcp_in = testutil::FreeTCPPort();
    uint16_t udp_in = testutil::FreeUDPPort();
    // An inbound that passes whatever arrives on its port to one fixed address. The raw clients
    // need no proxy protocol, and v2ray still has a destination to name in its VLESS request.
    auto door = [](uint16_t port, std::string network, uint16_t to) {
      return json::object{{"listen", "127.0.0.1"},
                          {"port", port},
                          {"protocol", "dokodemo-door"},
                          {"settings", json::object{{"address", "127.0.0.1"}, {"port", to}, {"network", network}}}};
    };
    // Both inbounds lead to the single VLESS outbound, so the stream and the datagram use the same
    // user and carrier.
    json::object config{
        {"log", json::object{{"loglevel", "warning"}}},
        {"inbounds", json::array{door(tcp_in, "tcp", stream.port()), door(udp_in, "udp", datagrams.port())}},
        {"outbounds",
         json::array{json::object{
             {"protocol", "vless"},
             {"settings",
              json::object{{"vnext", json::array{json::object{
                                         {"address", "127.0.0.1"},
                                         {"port", server_port},
                                         {"users", json::array{json::object{{"id", kUUID}, {"encryption", "none"}}}}}}}}},
             {"streamSettings", StreamSettings(c, f, false)}}}}};
    if (with_mux) {
      // Added to the finished object at index 0, the only outbound, so the two variants differ in
      // nothing else.
      config["outbounds"].as_array()[0].as_object()["mux"] = json::object{{"enabled", true}, {"concurrency", 8}};
    }
    // Readiness is judged by the TCP inbound alone; a UDP port accepts no connection that could be
    // waited for.
    auto peer = StartV2ray(f, config, tcp_in, "client-" + c.name);
    EXPECT_EQ(RunOn(SharedRuntime().Next(), RawStream(tcp_in)), "from v2ray") << c.name << "\n" << peer->Log();
    EXPECT_EQ(RunOn(SharedRuntime().Next(), RawDatagram(udp_in)), "U:dgram") << c.name << "\n" << peer->Log();
    auto records = tunnel->Records();
    // The stream and the datagram must each have left a record, and more are allowed. The check
    // also guards the indexing below.
    ASSERT_GE(records.size(), 2u) << c.name;
    EXPECT_EQ(records[0]->InUser, "alice");
    // The configuration above sets no name, so the default one is expected.
    EXPECT_EQ(records[0]->InName, "DEFAULT-VLESS");
    (void)(*server)->Close();
  }
}

TEST(VlessPeer, V2raysClientThroughOurServer) {
  if (!HaveV2ray()) GTEST_SKIP() << "v2ray not installed";
  V2rayClientThroughOurServer(false);
}

TEST(VlessPeer, V2raysMultiplexedClientThroughOurServer) {
  if (!HaveV2ray()) GTEST_SKIP() << "v2ray not installed";
  // With mux on, the request takes the kCommandMux branch of Service::NewConnection, where the
  // destination is the mux marker and not the echo server. The same answers must still come back,
  // although both kinds of traffic share one stream.
  V2rayClientThroughOurServer(true);
}

}  // namespace
}  // namespace tarvok::listener::vless
