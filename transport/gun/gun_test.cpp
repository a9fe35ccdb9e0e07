/*
 * Checks the gun framing, the stream connections and the server's routing, from single header
 * bytes up to HTTP/2 over loopback. The framing tests call the header functions directly. The
 * fixture tests run client and server on separate workers: an accept loop passes connections to
 * the handler, and a transport whose dial leads back to that port opens the streams. The routing
 * test puts fakes in place of the HTTP side, and the last one puts scripted reads in place of the
 * tunnel, so that a stream can end at a chosen byte.
 */
#include "transport/gun/gun.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "component/ca/keypair.h"
#include "component/tls/conn.h"
#include "component/tls/h2_session.h"
#include "component/tls/testing.h"
#include "lib/runtime/runtime.h"
#include "transport/gun/conn_internal.h"

namespace tarvok::transport::gun {
namespace {

// The gun handler behind the HTTP/2 server, idle connections closed as the
// inbound servers close them.
boost::asio::awaitable<void> ServeGun(std::shared_ptr<common::net::Conn> conn, component::tls::Handler h) {
  // Called once per accepted connection, so each has its own server object around a copy of the
  // handler.
  auto server = std::make_shared<component::tls::HttpServer>();
  server->handler = std::move(h);
  return component::tls::ServeHTTP2(std::move(conn), std::move(server), std::chrono::seconds(30));
}

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;

std::string Hex(const std::string& s) {
  std::string out;
  // Taking the characters as unsigned prints 0x81 as 81 and not as a negative number.
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  return out;
}

// The sizes sit where the varint grows. The gRPC length is 1 + varint bytes + n: 0 gives 2, 127
// gives 0x81, 128 gives 0x83, and 16384 gives 1 + 3 + 16384 = 0x4004.
TEST(GunFraming, HeaderTable) {
  struct Case {
    size_t n;
    // Built with an explicit length, because the header starts with a zero byte that would
    // otherwise end the string.
    std::string header;
  } cases[] = {
      {0, std::string("\x00\x00\x00\x00\x02\x0A\x00", 7)},
      {127, std::string("\x00\x00\x00\x00\x81\x0A\x7F", 7)},
      {128, std::string("\x00\x00\x00\x00\x83\x0A\x80\x01", 8)},
      {16384, std::string("\x00\x00\x00\x40\x04\x0A\x80\x80\x01", 9)},
  };
  for (const auto& c : cases) {
    // Sized by HeaderSize, so a wrong size shows up in the comparison just as wrong bytes do.
    std::string out(detail::HeaderSize(c.n), '\0');
    detail::PutHeader(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), c.n);
    EXPECT_EQ(Hex(out), Hex(c.header)) << c.n;
  }
  EXPECT_EQ(ServicePath(""), "/GunService/Tun");
  EXPECT_EQ(ServicePath("a b/c"), "/a b/c/Tun");
}

TEST(GunFraming, LengthOfMoreThanTenBytesIsInvalid) {
  detail::HeaderDecoder d;
  // The six bytes ahead of the length are skipped whatever they hold, and none of them completes a
  // header.
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(d.Feed(0).value().has_value());
  // Starts as success without a value, the state in which the loop below keeps feeding.
  Result<std::optional<uint64_t>> r = std::optional<uint64_t>();
  // 0x80 adds no bits but announces another byte. The tenth such byte is refused, as an eleventh
  // would be needed.
  for (int i = 0; i < 10 && r && !*r; ++i) r = d.Feed(0x80);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid length");
}

// A server end on loopback: the gun handler behind the HTTP/2 pump; each
// accepted tunnel goes to on_tunnel.
struct Server {
  // Shared with the accept loop; tests close it when they are done.
  std::shared_ptr<net::Listener> ln;
  uint16_t port() const { return ln->Addr().Port(); }
};

Server StartServer(asio::any_io_executor ex, component::tls::Handler h,
                   std::shared_ptr<component::ca::Config> tls = nullptr) {
  Server s;
  // The socket is listening before this function returns, so a client may dial at once even if the
  // accept loop has not run yet.
  s.ln = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  // The handler is copied into the callback and from there to each connection, so it must be
  // copyable and fit to serve several at a time.
  lib::runtime::Spawn(ex, component::tls::testing::AcceptEach(
                              s.ln, std::move(tls),
                              [h](std::shared_ptr<net::Conn> c) { return ServeGun(c, h); }));
  return s;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialPort(uint16_t port,
                                                             std::shared_ptr<std::atomic<int>> dials) {
  // Counts attempts, before it is known whether the connection succeeds.
  if (dials) ++*dials;
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  co_return co_await std::move(dial);
}

DialFunc DialTo(uint16_t port, std::shared_ptr<std::atomic<int>> dials = nullptr) {
  // Captures by value, because the transport calls the function long after DialTo has returned.
  // The network and address it is given are ignored.
  return [port, dials](Context, std::string, std::string) { return DialPort(port, dials); };
}

// The tunnel handler of the tests: writes the messages the script names,
// then echoes.
asio::awaitable<void> Scripted(std::vector<std::string> first, std::shared_ptr<net::Conn> c) {
  // The messages are a by-value parameter, kept in the coroutine frame while the writes wait.
  // Write results are dropped here; a broken stream ends the echo loop below instead.
  for (const auto& m : first) {
    auto write = c->Write(Bytes(m));
    (void)co_await std::move(write);
  }
  std::byte buf[8192];
  for (;;) {
    auto read = c->Read(buf);
    auto n = co_await std::move(read);
    if (!n) co_return;
    // A zero-byte read is an empty message from the client; only an error ends the echo.
    if (*n == 0) continue;
    // Awaited before the next read, as both work on buf.
    auto write = c->Write(std::span(buf, *n));
    auto written = co_await std::move(write);
    if (!written) co_return;
  }
}

// Answers any request with 503 and no body, without looking at it.
asio::awaitable<void> Unavailable(std::shared_ptr<component::tls::ResponseWriter> w,
                                  std::shared_ptr<component::tls::Request>) {
  w->WriteHeader(503);
  co_return;
}

class GunTest : public ::testing::Test {
 protected:
  net::testing::Worker client_;
  net::testing::Worker server_;
};

// The server speaks first, so the client reads without having written anything. The big message
// comes in three reads, the empty one as zero bytes, and "tail" as 4 bytes in a read of its own.
TEST_F(GunTest, MessagesAreReadWithinTheirBoundaries) {
  std::string big(10000, 'x');
  auto srv = StartServer(server_.ex(), NewServerHandler("", [big](std::shared_ptr<net::Conn> c) {
    return Scripted({big, "", "tail"}, c);
  }, nullptr));
  auto t = NewHTTP2Client(DialTo(srv.port()), nullptr, "", nullptr, nullptr);
  auto c = StreamGunWithTransport(t, Config{"", "example.com", ""});
  std::vector<size_t> sizes;
  std::byte buf[4096];
  // Five single reads and not ReadN, since the size of each read is what is being tested.
  for (int i = 0; i < 5; ++i) {
    auto r = Await(client_.ex(), c->Read(buf));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    sizes.push_back(*r);
  }
  // 4096 + 4096 + 1808 = 10000. The third read stops at the message's end although the buffer has
  // room left.
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808, 0, 4}));
  ASSERT_TRUE(Await(client_.ex(), c->Write(Bytes(std::string(200, 'e')))).has_value());
  EXPECT_EQ(Await(client_.ex(), ReadN(c, 200)), std::string(200, 'e'));
  EXPECT_TRUE(c->Close().has_value());
  // A repeated Close has to succeed as well, without reaching the tunnel again.
  EXPECT_TRUE(c->Close().has_value());
  (void)CloseTransport(t);
  (void)srv.ln->Close();
}

TEST_F(GunTest, StreamsShareOneConnection) {
  auto srv = StartServer(server_.ex(), NewServerHandler("svc", [](std::shared_ptr<net::Conn> c) {
    return Scripted({}, c);
  }, nullptr));
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto t = NewHTTP2Client(DialTo(srv.port(), dials), nullptr, "", nullptr, nullptr);
  std::vector<std::shared_ptr<net::Conn>> streams;
  // All five are opened before any is used, so they ask for a connection while none may be ready
  // yet.
  for (int i = 0; i < 5; ++i) streams.push_back(StreamGunWithTransport(t, Config{"svc", "h", ""}));
  // Each stream sends its own text, so an answer delivered to the wrong stream is noticed.
  for (int i = 0; i < 5; ++i) {
    std::string m = "stream " + std::to_string(i);
    ASSERT_TRUE(Await(client_.ex(), streams[i]->Write(Bytes(m))).has_value());
    EXPECT_EQ(Await(client_.ex(), ReadN(streams[i], m.size())), m);
  }
  // The streams must have waited for one dial instead of each starting its own.
  EXPECT_EQ(dials->load(), 1);
  // Closing the transport ends every stream.
  (void)CloseTransport(t);
  // The echoes have been read completely, so these reads have no data left and can only end
  // through the closed transport.
  std::byte buf[16];
  for (auto& s : streams) EXPECT_FALSE(Await(client_.ex(), s->Read(buf)).has_value());
  (void)srv.ln->Close();
}

// Covers two ways of ending a read that waits: a deadline, after which the stream goes on working,
// and Close during a set-up that gets no answer.
TEST_F(GunTest, ReadDeadlineFailsReadsOnlyAndCloseDoesNotWaitForTheHead) {
  auto srv = StartServer(server_.ex(), NewServerHandler("", [](std::shared_ptr<net::Conn> c) {
    return Scripted({}, c);
  }, nullptr));
  auto t = NewHTTP2Client(DialTo(srv.port()), nullptr, "", nullptr, nullptr);
  auto c = StreamGunWithTransport(t, Config{"", "h", ""});
  ASSERT_TRUE(Await(client_.ex(), c->Write(Bytes(std::string("one")))).has_value());
  EXPECT_EQ(Await(client_.ex(), ReadN(c, 3)), "one");
  // The server only echoes and has nothing left to send, so the deadline alone can end the next
  // read.
  ASSERT_TRUE(c->SetReadDeadline(net::DeadlineClock::now() + std::chrono::milliseconds(30)).has_value());
  std::byte buf[16];
  auto r = Await(client_.ex(), c->Read(buf));
  ASSERT_FALSE(r.has_value());
  // The error must count as a timeout, so callers can tell it from a broken stream.
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  // Without lifting the deadline the ReadN below would fail too, as the time has already passed.
  ASSERT_TRUE(c->SetReadDeadline(net::kNoDeadline).has_value());
  // The timed-out read fell between two messages and consumed nothing, so the next header is
  // parsed from its first byte.
  ASSERT_TRUE(Await(client_.ex(), c->Write(Bytes(std::string("two")))).has_value());
  EXPECT_EQ(Await(client_.ex(), ReadN(c, 3)), "two");
  (void)c->Close();
  (void)CloseTransport(t);

  // A server that accepts and never answers: Close ends the waiting set-up.
  auto silent = *net::ListenTCP(server_.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  // Only the TCP connection is accepted; no HTTP/2 bytes are sent back, so the client keeps
  // waiting for the response head.
  auto held = asio::co_spawn(server_.ex(), silent->Accept(), asio::use_future);
  auto t2 = NewHTTP2Client(DialTo(silent->Addr().Port()), nullptr, "", nullptr, nullptr);
  auto waiting = StreamGunWithTransport(t2, Config{"", "h", ""});
  auto reader = asio::co_spawn(client_.ex(), waiting->Read(buf), asio::use_future);
  // Waits until the TCP connection is up, so that Close meets a set-up already past connecting.
  auto accepted = held.get();
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(waiting->Close().has_value());
  // A bounded wait: if Close did not wake the reader, the test fails here instead of hanging in
  // get().
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
  (void)CloseTransport(t2);
  (void)(*accepted)->Close();
  (void)silent->Close();
}

TEST_F(GunTest, StatusOtherThan200AndRefusedAlpnFailTheStream) {
  // A plain HTTP/2 server that answers the tunnel path with 503.
  component::tls::Handler unavailable = Unavailable;
  // The plain handler stands directly behind the HTTP/2 server, without the gun handler, to give a
  // status that one would not give for a tunnel.
  auto srv = StartServer(server_.ex(), unavailable);
  auto t = NewHTTP2Client(DialTo(srv.port()), nullptr, "", nullptr, nullptr);
  auto c = StreamGunWithTransport(t, Config{"", "h", ""});
  std::byte buf[16];
  // The request itself succeeds; it is the status in the response head that turns into the read's
  // error.
  auto r = Await(client_.ex(), c->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "gun: unexpected status: 503");
  (void)CloseTransport(t);
  (void)srv.ln->Close();

  // TLS whose server speaks only http/1.1.
  auto pair = *component::ca::NewRandomTLSKeyPair("p256");
  auto tls_srv = std::make_shared<component::ca::Config>();
  tls_srv->certificates = {*component::ca::X509KeyPair(pair.cert_pem, pair.key_pem)};
  // Client and server both name http/1.1, so the handshake succeeds and the refusal comes from the
  // transport's own check of the negotiated protocol.
  tls_srv->next_protos = {"http/1.1"};
  auto srv2 = StartServer(server_.ex(), unavailable, tls_srv);
  auto tls_cli = std::make_shared<component::ca::Config>();
  // The key pair was generated just now, so verification would fail the handshake before the
  // protocol is looked at.
  tls_cli->insecure_skip_verify = true;
  tls_cli->next_protos = {"http/1.1"};
  auto t2 = NewHTTP2Client(DialTo(srv2.port()), tls_cli, "", nullptr, nullptr);
  auto c2 = StreamGunWithTransport(t2, Config{"", "h", ""});
  auto r2 = Await(client_.ex(), c2->Read(buf));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
  // Awaited after the failed Read, when the set-up has already ended, so Write reports the same
  // error instead of sending.
  auto w2 = Await(client_.ex(), c2->Write(Bytes(std::string("x"))));
  ASSERT_FALSE(w2.has_value());
  EXPECT_EQ(w2.error().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
  (void)CloseTransport(t2);
  (void)srv2.ln->Close();
}

// The handler's routing, with fakes for the HTTP side.
class FakeWriter : public component::tls::ResponseWriter {
 public:
  // Hands out the member itself, so headers set by the handler can be examined after the call.
  component::tls::Header& ResponseHeader() override { return header; }
  void WriteHeader(int s) override { status = s; }
  // Body bytes are dropped and reported as written; the routing test looks only at status and
  // headers.
  asio::awaitable<Status> Write(std::span<const std::byte>) override { co_return Status{}; }
  asio::awaitable<Status> Flush() override { co_return Status{}; }
  component::tls::Header header;
  // Stays 0 until WriteHeader is called, which tells "no answer" apart from a real status.
  int status = 0;
};

// An asio coroutine does not start until awaited, so the flag shows that the handler awaited the
// callback and did not merely call it. The pointer is held by value to last until then.
asio::awaitable<void> Mark(std::shared_ptr<bool> flag, int) {
  *flag = true;
  co_return;
}

// A tunnel needs the method, path and content type to fit together. The "+proto" suffix is
// accepted, while "?x" makes the target a different path.
TEST(GunServerHandler, RoutingTable) {
  struct Case {
    std::string method;
    std::string path;
    std::string content_type;
    bool tunnel;
  } cases[] = {
      {"POST", "/svc/Tun", "application/grpc", true},
      {"POST", "/svc/Tun", "application/grpc+proto", true},
      {"GET", "/svc/Tun", "application/grpc", false},
      {"POST", "/svc/Tun", "text/plain", false},
      {"POST", "/svc/Tun?x", "application/grpc", false},
      {"POST", "/other/Tun", "application/grpc", false},
  };
  net::testing::Worker w;
  for (const auto& c : cases) {
    auto tunnelled = std::make_shared<bool>(false);
    auto fell_back = std::make_shared<bool>(false);
    auto h = NewServerHandler(
        "svc", [tunnelled](std::shared_ptr<net::Conn>) { return Mark(tunnelled, 0); },
        [fell_back](std::shared_ptr<component::tls::ResponseWriter> rw,
                    std::shared_ptr<component::tls::Request>) {
          // Sets a status of its own, so a rejected request ends with 404 and not the fake's
          // initial 0.
          rw->WriteHeader(404);
          return Mark(fell_back, 0);
        });
    auto req = std::make_shared<component::tls::Request>();
    req->method = c.method;
    req->target = c.path;
    req->header = {{"content-type", c.content_type}};
    auto writer = std::make_shared<FakeWriter>();
    // The handler is awaited directly on the fakes, so no connection or HTTP/2 session is
    // involved.
    Await(w.ex(), h(writer, req));
    EXPECT_EQ(*tunnelled, c.tunnel) << c.method << " " << c.path << " " << c.content_type;
    // Together with the check above: one of the two callbacks ran, and not both.
    EXPECT_EQ(*fell_back, !c.tunnel);
    EXPECT_EQ(writer->status, c.tunnel ? 200 : 404);
    if (c.tunnel) {
      // Compares the whole header set, so an additional header would fail the test as well.
      EXPECT_EQ(writer->header, (component::tls::Header{{"Content-Type", "application/grpc"},
                                                        {"TE", "trailers"}}));
    }
  }
  // No fallback: 404.
  auto never = std::make_shared<bool>(false);
  auto h = NewServerHandler("svc", [never](std::shared_ptr<net::Conn>) { return Mark(never, 0); },
                            nullptr);
  auto req = std::make_shared<component::tls::Request>();
  // Neither the method nor the path fits a tunnel, so the request goes the fallback way, where the
  // handler has to answer by itself.
  req->method = "GET";
  req->target = "/";
  auto writer = std::make_shared<FakeWriter>();
  Await(w.ex(), h(writer, req));
  EXPECT_EQ(writer->status, 404);
}


// A tunnel whose body is a script of reads, then its clean end.
class ScriptTunnel final : public detail::Tunnel {
 public:
  explicit ScriptTunnel(std::vector<std::string> reads) : reads_(reads.begin(), reads.end()) {}
  // Opened and Ready succeed at once, so a Read goes straight to the scripted body.
  asio::awaitable<Status> Opened() override { co_return Status{}; }
  asio::awaitable<Status> Ready() override { co_return Status{}; }
  // Gives out at most one script entry per call, which puts read boundaries exactly where the
  // script has them. If buf is smaller, the rest of the entry stays in front for the next call.
  asio::awaitable<Result<size_t>> ReadBody(std::span<std::byte> buf) override {
    // A used-up script looks like a peer that finished its body properly; whether this counts as a
    // cut is left to the code under test.
    if (reads_.empty()) co_return lib::runtime::Fail(lib::runtime::ErrEOF());
    auto& front = reads_.front();
    const size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) reads_.pop_front();
    co_return n;
  }
  asio::awaitable<Status> WriteBody(std::span<const std::byte>) override { co_return Status{}; }
  Status Close() override { return {}; }
  void SetReadDeadline(net::Deadline) override {}
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return {}; }

 private:
  std::deque<std::string> reads_;
};

// Reads a gun stream until it fails and returns the payload and the failure.
asio::awaitable<std::pair<std::string, Error>> ReadToEnd(std::shared_ptr<net::Conn> c) {
  std::string got;
  std::byte buf[64];
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    // Returns only what successful reads delivered. When a message breaks off after "he", those
    // two bytes are not part of the payload.
    if (!n) co_return std::make_pair(got, n.error());
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A stream that ends between messages ends cleanly; one that ends inside a
// message's prefix or payload was cut, on whatever read boundary.
TEST(GunConnRead, EndInsideAMessageIsACut) {
  // Five bytes need a 7-byte header, so the whole message is 12 bytes long.
  std::string msg(detail::HeaderSize(5), '\0');
  detail::PutHeader(std::span(reinterpret_cast<uint8_t*>(msg.data()), msg.size()), 5);
  msg += "hello";
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::string payload;
    Error end;
  };
  std::vector<std::string> one_by_one;
  // With one byte per entry the header reader has to refill its buffer before every byte, and the
  // payload is gathered over five reads.
  for (char b : msg) one_by_one.emplace_back(1, b);
  const Error eof = lib::runtime::ErrEOF();
  const Error cut = lib::runtime::ErrUnexpectedEOF();
  // Cutting at 3 ends inside the prefix, at 7 right behind the complete header, and at 9 two bytes
  // into the payload. In the last case the first message must still be delivered before the cut in
  // the second is reported.
  const Case cases[] = {
      {"whole messages", {msg, msg}, "hellohello", eof},
      {"one byte a read", one_by_one, "hello", eof},
      {"nothing", {}, "", eof},
      {"in the prefix", {msg.substr(0, 3)}, "", cut},
      {"before the payload", {msg.substr(0, 7)}, "", cut},
      {"in the payload", {msg.substr(0, 9)}, "", cut},
      {"in the second message", {msg, msg.substr(0, 2)}, "hello", cut},
  };
  net::testing::Worker w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, as the position within a message is kept in the connection.
    auto conn = detail::NewGunConn(std::make_shared<ScriptTunnel>(c.reads));
    auto [payload, err] = Await(w.ex(), ReadToEnd(conn));
    EXPECT_EQ(payload, c.payload);
    EXPECT_TRUE(Is(err, c.end)) << err.Message();
    // The clean cases must also not match the cut error, so the test still tells the two apart if
    // one error should match the other.
    if (!Is(c.end, cut)) {
      EXPECT_FALSE(Is(err, cut)) << err.Message();
    }
  }
}

}  // namespace
}  // namespace tarvok::transport::gun
