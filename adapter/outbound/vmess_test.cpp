/*
 * Exercises the VMess outbound in-process, with the project's own codec playing the server. The
 * stream tests join two sockets with TcpPair, hand the client end to StreamConnContext so that no
 * dial takes place, and decode what arrives at the other end with ReadRequest or ServeOnce. The
 * UDP tests then pass the returned stream to ListenPacketOnStreamConn with the same metadata,
 * because stream and packet wrapper must agree on the encoding. The option tests need no
 * connection, and the dial tests use loopback ports.
 */
#include "adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/net/wrapper.h"
#include "common/utils/hash.h"
#include "constant/metadata.h"
#include "lib/runtime/context.h"
#include "lib/vmess/mux.h"
#include "lib/vmess/vmess.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace vm = lib::vmess;
using net::Address;
using net::testing::Await;
using net::testing::Worker;

// Shared by the client's option and the server-side readers; if they differed, the request could
// not be decoded.
constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// AlterID stays 0, which gives the AEAD request header that ReadRequest and ServeOnce decode.
VmessOption Option() {
  VmessOption o;
  o.Name = "vm";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.UUID = std::string(kUser);
  o.Cipher = "auto";
  o.UDP = true;
  return o;
}

// The refused row shows the order of the steps: "RC4-MD5" is reported as "rc4-md5", so
// lower-casing comes before the check. An empty cipher is an error and does not fall back to
// "auto".
TEST(VmessOutbound, SecurityNamesAreLowerCasedAndUnknownOnesRefused) {
  struct Case {
    std::string cipher;
    std::string error;  // empty: accepted
  } cases[] = {
      {"AES-128-GCM", ""},        {"Chacha20-Poly1305", ""}, {"NONE", ""}, {"Zero", ""},
      {"aes-128-cfb", ""},        {"Auto", ""},
      {"RC4-MD5", "vmess: unsupported security type: rc4-md5"},
      {"", "vmess: unsupported security type: "},
  };
  for (const auto& c : cases) {
    auto o = Option();
    o.Cipher = c.cipher;
    auto v = NewVmess(o);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.cipher << ": " << v.error().Message();
      // Accepted names are stored in lower case too, so the option read back differs from the one
      // given.
      std::string lower = c.cipher;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ((*v)->Option().Cipher, lower);
      EXPECT_EQ((*v)->Type(), constant::AdapterType::kVmess);
    } else {
      ASSERT_FALSE(v) << c.cipher;
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

// Encodings match in exact case: "XUDP" and "Packet" leave both flags off. The first row starts
// with packet_addr set and ends with XUDP alone, because "xudp" switches the other flag off.
TEST(VmessOutbound, PacketEncodingSetsTheFlagsAndXudpWins) {
  struct Case {
    std::string encoding;
    bool packet_addr;
    bool xudp;
    bool want_packet_addr;
    bool want_xudp;
  } cases[] = {
      {"xudp", true, false, false, true},
      {"packet", false, false, true, false},
      {"packetaddr", false, false, true, false},
      {"XUDP", false, false, false, false},
      {"Packet", false, false, false, false},
      {"", true, false, true, false},
      {"", true, true, false, true},
      {"other", false, true, false, true},
  };
  for (const auto& c : cases) {
    auto o = Option();
    o.PacketEncoding = c.encoding;
    o.PacketAddr = c.packet_addr;
    o.XUDP = c.xudp;
    auto v = NewVmess(o);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)->Option().PacketAddr, c.want_packet_addr) << c.encoding;
    EXPECT_EQ((*v)->Option().XUDP, c.want_xudp) << c.encoding;
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.want_xudp) << c.encoding;
  }
}

// The server side of one connection, with our own codec: the request
// header, and the first body chunk once one arrives (nothing when
// first_chunk is false).
struct Seen {
  // Empty on success. When it is set, the other fields hold only what was decoded before the
  // failure.
  std::string error;
  vm::RequestHeader header;
  std::vector<uint8_t> first_chunk;
};

// Collects raw bytes until the request header opens, then feeds the rest to a server session and
// returns at the first body chunk. TCP may split the request anywhere, so each stage has to cope
// with partial input.
asio::awaitable<Seen> ReadRequest(std::shared_ptr<net::Conn> c, bool first_chunk) {
  Seen seen;
  vm::UserKey user(*vm::ParseUuid(kUser));
  std::vector<uint8_t> in;
  std::byte buf[4096];
  std::optional<vm::ServerSession> session;
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) {
      seen.error = n.error().Message();
      co_return seen;
    }
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf), *n);
    if (session) {
      session->RequestBody().Feed(bytes);
    } else {
      in.insert(in.end(), bytes.begin(), bytes.end());
      // The auth id fills the first 16 bytes, and nothing can be decoded before it is whole.
      if (in.size() < 16) continue;
      std::span<const uint8_t, 16> auth(in.data(), 16);
      // Checks that the id was made with kUser's key, so a wrong user shows as "auth id" and not
      // as a header error.
      if (!user.DecodeAuthId(auth)) {
        seen.error = "auth id";
        co_return seen;
      }
      auto opened = vm::OpenAeadRequest(user.Cmd(), auth, std::span(in).subspan(16));
      if (!opened) {
        seen.error = opened.error().Message();
        co_return seen;
      }
      // Success without a value means the header is still incomplete. The next round decodes again
      // from the start, which is why in keeps all the bytes.
      if (!*opened) continue;
      seen.header = (*opened)->header;
      // Returns without waiting for a body; a caller that sends none would otherwise block in the
      // next read.
      if (!first_chunk) co_return seen;
      session.emplace(seen.header, false);
      // Body bytes may arrive together with the header. They begin after the 16 bytes of the auth
      // id and the size bytes the header took up.
      session->RequestBody().Feed(std::span(in).subspan(16 + (*opened)->size));
    }
    auto piece = session->RequestBody().Next();
    if (!piece) {
      seen.error = piece.error().Message();
      co_return seen;
    }
    // No piece yet means the chunk is incomplete, and the loop goes back to read more.
    if (*piece) {
      // Copied out, because the session ends with this coroutine.
      seen.first_chunk.assign((*piece)->data.begin(), (*piece)->data.end());
      co_return seen;
    }
  }
}

// A host takes precedence over an IP address, an address is sent as its text, and a record with
// neither gives "<nil>".
TEST(VmessOutbound, RequestNamesTheDestinationBeforeTheDialReturns) {
  auto v = *NewVmess(Option());
  struct Case {
    std::string host;
    std::string ip;
    std::string want_host;
  } cases[] = {
      {"a.test", "", "a.test"},
      {"a.test", "10.0.0.1", "a.test"},
      {"", "10.0.0.1", "10.0.0.1"},
      {"", "2001:db8::2", "2001:db8::2"},
      {"", "", "<nil>"},
  };
  Worker client, server;
  for (const auto& c : cases) {
    auto pair = net::testing::TcpPair(client.ex(), server.ex());
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kTCP;
    m->Host = c.host;
    if (!c.ip.empty()) m->DstIP = lib::netip::MustParseAddr(c.ip);
    m->DstPort = 8080;
    // Nothing is written after the stream returns: a plain TCP carrier
    // gets the request at once.
    auto stream = Await(client.ex(), v->StreamConnContext({}, pair.client, m));
    ASSERT_TRUE(stream) << stream.error().Message();
    // Asks for the header alone, since the client sends no body in this test.
    auto seen = Await(server.ex(), ReadRequest(pair.server, false));
    ASSERT_EQ(seen.error, "") << c.want_host;
    EXPECT_EQ(seen.header.command, vm::Command::kTcp);
    EXPECT_EQ(seen.header.address.Host(), c.want_host);
    EXPECT_EQ(seen.header.address.port, 8080);
    (void)pair.client->Close();
    (void)pair.server->Close();
  }
}

std::shared_ptr<constant::Metadata> Udp(std::string src, uint16_t src_port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  if (!src.empty()) m->SrcIP = lib::netip::MustParseAddr(src);
  m->SrcPort = src_port;
  m->DstIP = lib::netip::MustParseAddr("10.0.0.9");
  m->DstPort = 53;
  return m;
}

// The payload is taken by value, so the coroutine's frame keeps the bytes alive while the write is
// pending.
asio::awaitable<Status> SendTo(std::shared_ptr<constant::PacketConn> pc, std::string payload, Address to) {
  auto writing = pc->WriteTo(std::as_bytes(std::span(payload)), std::move(to));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return Fail(wrote.error());
  co_return Status();
}

// The id must depend on the source address and port alone: equal for two flows from port 5000,
// different for port 5001.
TEST(VmessOutbound, XudpGlobalIdFollowsTheSource) {
  auto o = Option();
  o.PacketEncoding = "xudp";
  auto v = *NewVmess(o);
  Worker client, server;
  // Opens a new connection for every call, so equal ids cannot come from shared connection state.
  // Returns nothing when the first chunk does not hold a complete mux frame.
  auto id_of = [&](std::shared_ptr<constant::Metadata> m) -> std::optional<vm::mux::GlobalID> {
    auto pair = net::testing::TcpPair(client.ex(), server.ex());
    auto stream = Await(client.ex(), v->StreamConnContext({}, pair.client, m));
    EXPECT_TRUE(stream);
    auto pc = Await(client.ex(), v->ListenPacketOnStreamConn({}, *stream, m));
    EXPECT_TRUE(pc);
    // A datagram has to be sent first, because the id is read from the frame that carries it.
    EXPECT_TRUE(Await(client.ex(), SendTo(*pc, "q", m->UDPAddr())));
    auto seen = Await(server.ex(), ReadRequest(pair.server, true));
    (void)(*pc)->Close();
    (void)pair.server->Close();
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(seen.header.command, vm::Command::kMux);
    auto frame = vm::mux::DecodeFrame(seen.first_chunk);
    if (!frame || !*frame) return std::nullopt;
    EXPECT_EQ((*frame)->value.data, std::vector<uint8_t>{'q'});
    return (*frame)->value.meta.global_id;
  };
  // Source port 0 makes the source invalid, so the id keeps its all-zero value.
  auto none = id_of(Udp("192.0.2.1", 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, vm::mux::GlobalID{});
  auto first = id_of(Udp("192.0.2.1", 5000));
  auto again = id_of(Udp("192.0.2.1", 5000));
  auto other = id_of(Udp("192.0.2.1", 5001));
  ASSERT_TRUE(first && again && other);
  EXPECT_NE(*first, vm::mux::GlobalID{});
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other);
}

TEST(VmessOutbound, PlainUdpGoesToTheFirstDestination) {
  auto v = *NewVmess(Option());
  Worker client, server;
  auto pair = net::testing::TcpPair(client.ex(), server.ex());
  auto m = Udp("192.0.2.1", 5000);
  auto stream = Await(client.ex(), v->StreamConnContext({}, pair.client, m));
  ASSERT_TRUE(stream);
  auto pc = Await(client.ex(), v->ListenPacketOnStreamConn({}, *stream, m));
  ASSERT_TRUE(pc);
  // Another address: the datagram still travels on this flow's stream.
  ASSERT_TRUE(Await(client.ex(), SendTo(*pc, "elsewhere", Address::IP("udp", "10.9.9.9", 99))));
  auto seen = Await(server.ex(), ReadRequest(pair.server, true));
  EXPECT_EQ(seen.header.command, vm::Command::kUdp);
  EXPECT_EQ(seen.header.address.Host(), "10.0.0.9");
  EXPECT_EQ(std::string(seen.first_chunk.begin(), seen.first_chunk.end()), "elsewhere");
  (void)(*pc)->Close();
}

// A refused name must leave no trace on the stream: the first chunk the server sees belongs to the
// second datagram.
TEST(VmessOutbound, PacketAddrRefusesNames) {
  auto o = Option();
  o.PacketEncoding = "packetaddr";
  auto v = *NewVmess(o);
  Worker client, server;
  auto pair = net::testing::TcpPair(client.ex(), server.ex());
  auto m = Udp("192.0.2.1", 5000);
  auto stream = Await(client.ex(), v->StreamConnContext({}, pair.client, m));
  ASSERT_TRUE(stream);
  auto pc = Await(client.ex(), v->ListenPacketOnStreamConn({}, *stream, m));
  ASSERT_TRUE(pc);
  auto sent = Await(client.ex(), SendTo(*pc, "x", Address::Domain("udp", "name.test", 53)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "packetaddr: fqdn unsupported: name.test");
  ASSERT_TRUE(Await(client.ex(), SendTo(*pc, "y", Address::IP("udp", "10.1.2.3", 53))));
  auto seen = Await(server.ex(), ReadRequest(pair.server, true));
  EXPECT_EQ(seen.header.address.Host(), "sp.packet-addr.v2fly.arpa");
  EXPECT_EQ(seen.header.address.port, 443);
  // family 1, 10.1.2.3, port 53, then the payload
  EXPECT_EQ(seen.first_chunk, (std::vector<uint8_t>{1, 10, 1, 2, 3, 0, 53, 'y'}));
  (void)(*pc)->Close();
}

// Uses the fixed-remote connection directly over a bare socket pair, with no VMess layer, so the
// payload bytes can be read as they are.
TEST(VmessOutbound, MismatchedAddressIsDroppedAndTheConnectionStaysUsable) {
  Worker client, server;
  auto pair = net::testing::TcpPair(client.ex(), server.ex());
  auto remote = Address::IP("udp", "10.0.0.9", 53);
  auto pc = NewVmessPacketConn(pair.client, remote);
  // The inner lambda captures nothing and takes its values as parameters, which are copied into
  // the coroutine's frame and stay valid while it is suspended.
  auto write_to = [&](std::string payload, Address to) {
    return Await(client.ex(), [](std::shared_ptr<net::PacketConn> pc, std::string payload,
                                 Address to) -> asio::awaitable<Result<size_t>> {
      auto writing = pc->WriteTo(std::as_bytes(std::span(payload)), to);
      co_return co_await std::move(writing);
    }(pc, payload, to));
  };
  auto dropped = write_to("lost", Address::IP("udp", "10.0.0.10", 53));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Message(), "udp packet dropped due to mismatched remote address");
  auto sent = write_to("kept", remote);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 4u);
  // Also shows that the mismatched write sent nothing: had "lost" gone out, it would be the first
  // four bytes read here.
  EXPECT_EQ(Await(server.ex(), net::testing::ReadN(pair.server, 4)), "kept");
  // Replies come from the fixed remote address.
  ASSERT_TRUE(Await(server.ex(), pair.server->Write(net::testing::Bytes("back"))));
  auto got = Await(client.ex(), [](std::shared_ptr<net::PacketConn> pc) -> asio::awaitable<Result<net::PacketInfo>> {
    std::byte buf[16];
    auto reading = pc->ReadFrom(buf);
    co_return co_await std::move(reading);
  }(pc));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from.String(), remote.String());
  (void)pc->Close();
  (void)pair.server->Close();
}

TEST(VmessOutbound, UnresolvableUdpDestinationFailsBeforeAnyDial) {
  Worker w;
  // Port 0 lets the system pick a free port. The listener exists to show whether the outbound
  // tries to connect to its server.
  auto ln = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  auto o = Option();
  o.Port = ln->Addr().Port();
  auto v = *NewVmess(o);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  // The ".invalid" top-level domain is reserved and does not resolve in public DNS.
  m->Host = "nothing-here.invalid";
  m->DstPort = 53;
  // Bounds the lookup, so a slow resolver cannot hold up the test.
  auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context::Background(), std::chrono::seconds(10));
  auto pc = Await(w.ex(), v->ListenPacketContext(ctx, m));
  cancel();
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().Message().starts_with("can't resolve ip: ")) << pc.error().Message();
  // Nothing connected: an accept now finds no connection waiting.
  auto accepted = asio::co_spawn(w.ex(), ln->Accept(), asio::use_future);
  // A timeout is the wanted result: the accept is still pending, so no connection arrived.
  EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  (void)ln->Close();
  // Closing the listener ends the pending accept; waiting for it lets that coroutine finish before
  // the listener and the worker are destroyed.
  accepted.wait();
}

// A carrier that completes its handshake with its first write, as the
// WebSocket early-data carrier does.
class EarlyCarrier final : public net::ConnWrapper, public net::EarlyConn {
 public:
  using ConnWrapper::ConnWrapper;
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    // Set before the write starts, so NeedHandshake already answers false while the first write is
    // still pending.
    written_ = true;
    auto writing = inner_->Write(buf);
    co_return co_await std::move(writing);
  }
  bool NeedHandshake() const override { return !written_; }

 private:
  bool written_ = false;
};

// The context has ended before the call, yet the call succeeds, because Layer sets up no watch for
// a carrier that still needs its handshake. EndedContextClosesAWatchedConnection covers the
// opposite case.
TEST(VmessOutbound, EarlyCarrierTakesTheRequestWithTheFirstWriteAndIsNotWatched) {
  auto v = *NewVmess(Option());
  Worker client, server;
  auto pair = net::testing::TcpPair(client.ex(), server.ex());
  auto carrier = std::make_shared<EarlyCarrier>(pair.client);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Host = "early.test";
  m->DstPort = 443;
  // An ended context does not matter: nothing is exchanged yet.
  auto [ctx, cancel] = lib::runtime::WithCancel(lib::runtime::Context::Background());
  cancel();
  auto stream = Await(client.ex(), v->StreamConnContext(ctx, carrier, m));
  ASSERT_TRUE(stream) << stream.error().Message();
  (void)pair.server->SetReadDeadline(net::DeadlineClock::now() + std::chrono::milliseconds(100));
  // The read deadline set just above turns silence into an empty result after 100 ms; without it
  // this read would block for good.
  auto nothing = Await(server.ex(), net::testing::ReadN(pair.server, 1));
  EXPECT_EQ(nothing, "");
  (void)pair.server->SetReadDeadline(net::kNoDeadline);
  // This one write brings out both the held-back request header and the first body chunk, which
  // ReadRequest then takes apart.
  ASSERT_TRUE(Await(client.ex(), (*stream)->Write(net::testing::Bytes("first"))));
  auto seen = Await(server.ex(), ReadRequest(pair.server, true));
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.header.address.Host(), "early.test");
  EXPECT_EQ(std::string(seen.first_chunk.begin(), seen.first_chunk.end()), "first");
  (void)(*stream)->Close();
}

// A plain carrier writes its request at once and is therefore watched, so an ended context must
// surface as the call's error.
TEST(VmessOutbound, EndedContextClosesAWatchedConnection) {
  auto v = *NewVmess(Option());
  Worker client, server;
  auto pair = net::testing::TcpPair(client.ex(), server.ex());
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Host = "a.test";
  m->DstPort = 80;
  auto [ctx, cancel] = lib::runtime::WithCancel(lib::runtime::Context::Background());
  // Cancelled before the call, so the result does not hang on timing.
  cancel();
  auto stream = Await(client.ex(), v->StreamConnContext(ctx, pair.client, m));
  ASSERT_FALSE(stream);
  EXPECT_TRUE(Is(stream.error(), lib::runtime::ErrCanceled())) << stream.error().Message();
  (void)pair.server->Close();
}

// The server's half of a whole exchange: every piece of the request body up
// to its end chunk, then a reply and the reply's end chunk.
asio::awaitable<std::string> ServeOnce(std::shared_ptr<net::Conn> c, std::string reply) {
  vm::UserKey user(*vm::ParseUuid(kUser));
  std::vector<uint8_t> in;
  std::byte buf[4096];
  std::optional<vm::ServerSession> session;
  std::string body;
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return "read: " + n.error().Message();
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf), *n);
    if (!session) {
      in.insert(in.end(), bytes.begin(), bytes.end());
      if (in.size() < 16) continue;
      std::span<const uint8_t, 16> auth(in.data(), 16);
      auto opened = vm::OpenAeadRequest(user.Cmd(), auth, std::span(in).subspan(16));
      if (!opened) co_return opened.error().Message();
      if (!*opened) continue;
      session.emplace((*opened)->header, false);
      // Skips the 16 bytes of the auth id and the header's own size; what remains is the start of
      // the body.
      session->RequestBody().Feed(std::span(in).subspan(16 + (*opened)->size));
    } else {
      session->RequestBody().Feed(bytes);
    }
    // One read can bring several chunks, so the inner loop drains them all before reading again.
    // Otherwise an end chunk already received would wait for bytes that may not come.
    for (;;) {
      auto piece = session->RequestBody().Next();
      if (!piece) co_return piece.error().Message();
      if (!*piece) break;
      // The client's half-close arrives as this end chunk, and the socket itself stays open for
      // the reply.
      if ((*piece)->end) {
        // Header, reply and end chunk are appended to one buffer in the order the client must read
        // them, then sent with a single write.
        std::vector<uint8_t> out = session->SealResponseHeader();
        (void)session->ResponseBody().Seal(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                                           out);
        (void)session->ResponseBody().SealEnd(out);
        auto writing = c->Write(std::as_bytes(std::span(out)));
        if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
        co_return body;
      }
      body.append(reinterpret_cast<const char*>((*piece)->data.data()), (*piece)->data.size());
    }
  }
}

// Checks both directions of closing: the client's CloseWrite must reach the server as an end chunk
// while replies can still come back, and the server's end chunk must read as EOF at the client.
TEST(VmessOutbound, HalfCloseSendsTheEndChunkAndTheServersEndReadsAsEof) {
  Worker client, server;
  for (std::string cipher : {"aes-128-gcm", "none", "chacha20-poly1305"}) {
    SCOPED_TRACE(cipher);
    auto o = Option();
    o.Cipher = cipher;
    auto v = *NewVmess(o);
    auto pair = net::testing::TcpPair(client.ex(), server.ex());
    // Started in the background, because ServeOnce finishes only after the client's write and
    // half-close below.
    auto served = asio::co_spawn(server.ex(), ServeOnce(pair.server, "reply"), asio::use_future);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kTCP;
    m->Host = "a.test";
    m->DstPort = 80;
    auto stream = Await(client.ex(), v->StreamConnContext({}, pair.client, m));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(Await(client.ex(), (*stream)->Write(net::testing::Bytes("request"))));
    auto* closer = net::FindCapability<net::WriteCloser>(stream->get());
    ASSERT_NE(closer, nullptr);
    // Run on the client's executor, since the test's own thread is not the one that drives the
    // connection.
    asio::post(client.ex(), [closer] { (void)closer->CloseWrite(); });
    // Fails after ten seconds instead of hanging if the end chunk does not arrive.
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(served.get(), "request");
    auto all = Await(client.ex(), net::testing::ReadAll(*stream));
    EXPECT_EQ(all.data, "reply");
    // The server's socket is still open at this point, so the EOF comes from the reply's end chunk
    // and not from a closed connection.
    EXPECT_TRUE(Is(all.err, lib::runtime::ErrEOF())) << all.err.Message();
    (void)(*stream)->Close();
    (void)pair.server->Close();
  }
}

// A failed dial reports the server's address, and its text must not contain the user id, for TCP
// and for UDP alike.
TEST(VmessOutbound, DialErrorsNameTheServerNeverTheUser) {
  Worker w;
  uint16_t port = 0;
  {
    // Takes a free port and closes the listener again, which leaves a port where a connection
    // should be refused.
    auto l = net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    port = (*l)->Addr().Port();
    (void)(*l)->Close();
  }
  auto o = Option();
  o.Port = port;
  auto v = *NewVmess(o);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Host = "a.test";
  m->DstPort = 80;
  auto tcp = Await(w.ex(), v->DialContext({}, m));
  ASSERT_FALSE(tcp);
  EXPECT_TRUE(tcp.error().Message().starts_with(fmt::format("127.0.0.1:{} connect error: ", port)));
  EXPECT_EQ(tcp.error().Message().find(kUser), std::string::npos);
  m->NetWork = constant::NetWork::kUDP;
  // With the host cleared and an IP address set, the UDP attempt needs no name lookup and gets as
  // far as the dial.
  m->Host.clear();
  m->DstIP = lib::netip::MustParseAddr("10.0.0.1");
  auto udp = Await(w.ex(), v->ListenPacketContext({}, m));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message().find(kUser), std::string::npos) << udp.error().Message();
}

}  // namespace
}  // namespace tarvok::adapter::outbound
