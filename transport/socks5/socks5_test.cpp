/*
 * Runs the SOCKS5 server and client handshakes against scripted peers over a pipe and checks both
 * the outcome and the exact bytes sent. RunServer and RunClient give each case its own io_context
 * with three coroutines: one writes the peer's script, one collects what the tested side sends,
 * and one runs the handshake and then closes its end, which ends the other two. Results are read
 * only after io.run() has returned, so no locking is needed. The last tests join a real client to
 * a real server and read addresses directly from a pipe.
 */
#include "transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/deadline/pipe.h"
#include "common/net/wrapper.h"
#include "common/testutil/bytes.h"

namespace tarvok::transport::socks5 {
namespace {

namespace asio = boost::asio;
using common::net::Address;
using common::net::Conn;
using common::net::ConnWrapper;
using component::auth::AuthUser;
using component::auth::Authenticator;
using component::auth::NewAuthenticator;
using common::testutil::Bytes;
using common::testutil::Cat;
using common::testutil::Str;

// Takes ints so that the tables can write values such as 0xff without a cast on each byte.
Bytes B(std::initializer_list<int> v) { return common::testutil::Ints(v); }
Bytes AddrBytes(std::string_view text) {
  Addr a = ParseAddr(text);
  return Bytes(a.Bytes().begin(), a.Bytes().end());
}

// A pipe end that reports a TCP local address, as an accepted socket would.
class WithLocalAddr : public ConnWrapper {
 public:
  WithLocalAddr(std::shared_ptr<Conn> inner, Address local)
      : ConnWrapper(std::move(inner)), local_(std::move(local)) {}
  // A successful server reply carries this address as the bound one, so the expected reply bytes
  // depend on what is returned here.
  Address LocalAddr() const override { return local_; }

 private:
  Address local_;
};

// Counts Verify calls, to show which paths consult the authenticator.
class CountingAuthenticator : public Authenticator {
 public:
  const std::vector<std::string>& Users() const override { return users_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    ++calls;
    return user == "user" && pass == "secret";
  }
  // Mutable because Verify is const in the interface and still has to count.
  mutable int calls = 0;

 private:
  std::vector<std::string> users_{"user"};
};

// Writes the peer's side of an exchange; a peer that hangs up closes its end
// once its bytes have been taken.
asio::awaitable<void> WriteScript(std::shared_ptr<Conn> c, Bytes script, bool hang_up = false) {
  // The span borrows from script, which is a by-value parameter and so lives in the coroutine
  // frame while the write is suspended. The write's result is dropped because the tested side may
  // fail early and close with script bytes still unread.
  auto writing = c->Write(std::as_bytes(std::span(script)));
  (void)co_await std::move(writing);
  // Closing comes after the write, so the reader sees the scripted bytes first and the end of the
  // stream second. That order is what separates "unexpected EOF" after a partial message from a
  // plain "EOF" when nothing was sent.
  if (hang_up) (void)c->Close();
}

// Collects everything the other side writes until the pipe ends.
asio::awaitable<void> Collect(std::shared_ptr<Conn> c, std::shared_ptr<Bytes> out) {
  for (;;) {
    std::byte buf[512];
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    // Any read error counts as the end of the exchange. Bytes gathered before it stay in out, so
    // they can be compared even when the handshake failed.
    if (!n) co_return;
    auto* p = reinterpret_cast<const uint8_t*>(buf);
    // A read may fill only part of buf, so just the first n bytes are appended.
    out->insert(out->end(), p, p + *n);
  }
}

const Address kLocal = Address::IP("tcp", "127.0.0.1", 1080);
// The wire form of kLocal: type 1 for IPv4, four address bytes, then the port as 0x04 * 256 + 0x38
// = 1080. It has to change together with kLocal.
const Bytes kBound = B({1, 127, 0, 0, 1, 0x04, 0x38});

struct ServerRun {
  // Starts as a failure, so a handshake coroutine that never finishes shows up as a "not run"
  // error and cannot pass for a success.
  Result<ServerRequest> result = Fail("not run");
  Bytes wrote;  // what the server sent back
};

// Plays script against ServerHandshake and returns its result with the bytes it sent. Set hang_up
// when the script stops in the middle of a message, since the server would otherwise keep waiting
// for the rest.
ServerRun RunServer(Bytes script, std::shared_ptr<const Authenticator> auth,
                    Address local = kLocal, bool hang_up = false) {
  asio::io_context io;
  auto [client, server_end] = common::net::deadline::Pipe(io.get_executor());
  // Only the server end is wrapped, because only the server handshake has to report a local
  // address to its peer.
  std::shared_ptr<Conn> server = std::make_shared<WithLocalAddr>(server_end, local);
  auto run = std::make_shared<ServerRun>();
  auto wrote = std::make_shared<Bytes>();
  asio::co_spawn(io, WriteScript(client, std::move(script), hang_up), asio::detached);
  asio::co_spawn(io, Collect(client, wrote), asio::detached);
  // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
  // the coroutine frame, whereas captures would be destroyed with the temporary lambda while the
  // coroutine was still suspended.
  asio::co_spawn(
      io,
      [](std::shared_ptr<Conn> server, std::shared_ptr<const Authenticator> auth,
         std::shared_ptr<ServerRun> run) -> asio::awaitable<void> {
        auto server_handshake = ServerHandshake(server, auth);
        run->result = co_await std::move(server_handshake);
        // Ends the script writer and the collector.
        (void)server->Close();
      }(server, auth, run),
      asio::detached);
  // Returns once no coroutine has work left. The copy of wrote below must come after this, or it
  // would miss bytes not yet collected.
  io.run();
  run->wrote = *wrote;
  return std::move(*run);
}

TEST(Socks5Server, HandshakeTable) {
  auto users = NewAuthenticator({AuthUser{"user", "secret"}});
  struct Case {
    std::string name;
    Bytes script;
    std::shared_ptr<const Authenticator> auth;
    std::string err;  // "" for success
    // Compared for failing cases too, which pins down whether the server answered before giving up
    // or stayed silent.
    Bytes want_wrote;
    std::string target;
    uint8_t command;
    std::string user;
  };
  // A script is a greeting (5, method count, methods), an optional login (1, name length, name,
  // password length, password) and a request (5, command, 0, address). In "good credentials" the
  // server picks method 2 with 5, 2, accepts the login with 1, 0, and answers the request with 5,
  // 0, 0 and kBound. Method 0xff means that none of the offered ones will do.
  const std::vector<Case> cases = {
      {"connect without auth",
       Cat({B({5, 1, 0}), B({5, 1, 0}), AddrBytes("example.com:443")}),
       nullptr, "", Cat({B({5, 0}), B({5, 0, 0}), kBound}), "example.com:443", kCmdConnect, ""},
      {"no methods offered gets 0xff",
       Cat({B({5, 0}), B({5, 1, 0}), AddrBytes("1.2.3.4:80")}),
       nullptr, "no acceptable authentication methods", B({5, 0xff}), "", 0, ""},
      {"only GSSAPI offered gets 0xff", B({5, 1, 1}), nullptr,
       "no acceptable authentication methods", B({5, 0xff}), "", 0, ""},
      {"no-auth offered to a server that wants a password gets 0xff", B({5, 1, 0}), users,
       "no acceptable authentication methods", B({5, 0xff}), "", 0, ""},
      {"GSSAPI and user/pass without authenticator accepts anyone",
       Cat({B({5, 2, 1, 2}), B({1, 1}), Str("b"), B({1}), Str("p"), B({5, 1, 0}),
            AddrBytes("example.org:80")}),
       nullptr, "", Cat({B({5, 2}), B({1, 0}), B({5, 0, 0}), kBound}), "example.org:80",
       kCmdConnect, "b"},
      {"udp associate",
       Cat({B({5, 2, 0, 2}), B({5, 3, 0}), AddrBytes("[::1]:53")}),
       nullptr, "", Cat({B({5, 0}), B({5, 0, 0}), kBound}), "[::1]:53", kCmdUDPAssociate, ""},
      {"only user/pass offered without authenticator accepts anyone",
       Cat({B({5, 1, 2}), B({1, 3}), Str("bob"), B({4}), Str("any!"), B({5, 1, 0}),
            AddrBytes("example.org:80")}),
       nullptr, "", Cat({B({5, 2}), B({1, 0}), B({5, 0, 0}), kBound}), "example.org:80",
       kCmdConnect, "bob"},
      {"good credentials",
       Cat({B({5, 2, 0, 2}), B({1, 4}), Str("user"), B({6}), Str("secret"), B({5, 1, 0}),
            AddrBytes("10.0.0.1:22")}),
       users, "", Cat({B({5, 2}), B({1, 0}), B({5, 0, 0}), kBound}), "10.0.0.1:22", kCmdConnect,
       "user"},
      {"wrong password",
       Cat({B({5, 1, 2}), B({1, 4}), Str("user"), B({5}), Str("wrong")}),
       users, "auth failed", Cat({B({5, 2}), B({1, 1})}), "", 0, ""},
      {"bind is refused without a reply",
       Cat({B({5, 1, 0}), B({5, 2, 0}), AddrBytes("1.2.3.4:80")}),
       nullptr, "SOCKS error: 7", B({5, 0}), "", 0, ""},
      {"unknown command is refused without a reply",
       Cat({B({5, 1, 0}), B({5, 9, 0}), AddrBytes("1.2.3.4:80")}),
       nullptr, "SOCKS error: 7", B({5, 0}), "", 0, ""},
      {"address type 2",
       Cat({B({5, 1, 0}), B({5, 1, 0, 2, 1, 2, 3, 4, 0, 80})}),
       nullptr, "SOCKS error: 8", B({5, 0}), "", 0, ""},
      {"truncated greeting", B({5}), nullptr, "unexpected EOF", {}, "", 0, ""},
      {"nothing sent", {}, nullptr, "EOF", {}, "", 0, ""},
      {"truncated address",
       Cat({B({5, 1, 0}), B({5, 1, 0, 3, 10}), Str("exam")}),
       nullptr, "unexpected EOF", B({5, 0}), "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name decides whether the peer hangs up: names that begin with "truncated" and the
    // name "nothing sent" do. Renaming such a case, or adding another incomplete script, has to
    // take this into account.
    ServerRun run = RunServer(c.script, c.auth, kLocal, c.name.find("truncated") == 0 ||
                                                            c.name == "nothing sent");
    EXPECT_EQ(run.wrote, c.want_wrote);
    if (!c.err.empty()) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().Message(), c.err);
      // A failed result holds no request, so target, command and user are just placeholders in the
      // failing rows.
      continue;
    }
    ASSERT_TRUE(run.result) << run.result.error().Message();
    EXPECT_EQ(run.result->target.String(), c.target);
    EXPECT_EQ(run.result->command, c.command);
    EXPECT_EQ(run.result->user, c.user);
  }
}

TEST(Socks5Server, EmptyUserOrPasswordFailsWithoutConsultingAuthenticator) {
  // The first login has name length 0 and a six-byte password, the second has the name "user" and
  // password length 0. Both are complete messages, so the refusal comes from the empty field and
  // not from missing bytes.
  for (const Bytes& sub : {Cat({B({1, 0}), B({6}), Str("secret")}),
                           Cat({B({1, 4}), Str("user"), B({0})})}) {
    // A fresh counter for each login keeps the zero check below independent of the other round.
    auto auth = std::make_shared<CountingAuthenticator>();
    ServerRun run = RunServer(Cat({B({5, 1, 2}), sub}), auth);
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(Is(run.result.error(), ErrAuthFailed()));
    // The client still gets a proper refusal: method 2 is chosen first, then the login is answered
    // with the non-zero status 1.
    EXPECT_EQ(run.wrote, Cat({B({5, 2}), B({1, 1})}));
    EXPECT_EQ(auth->calls, 0);
  }
}

// The request itself is valid, but a custom "pipe" address cannot be written as a SOCKS address.
// The server therefore has no bound address to report, and the bytes sent end with the method
// choice 5, 0.
TEST(Socks5Server, LocalAddressWithoutSocksFormFailsWithoutReply) {
  ServerRun run = RunServer(Cat({B({5, 1, 0}), B({5, 1, 0}), AddrBytes("1.2.3.4:80")}), nullptr,
                            Address::Custom("pipe", "pipe"));
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(Is(run.result.error(), ErrAddressNotSupported()));
  EXPECT_EQ(run.wrote, B({5, 0}));
}

struct ClientRun {
  Result<Addr> result = Fail("not run");
  Bytes wrote;  // what the client sent
};

// The mirror image of RunServer: the script plays the server and ClientHandshake is the side under
// test. With hang_up the server end closes after its script, for answers that are cut short.
ClientRun RunClient(Bytes server_script, Addr target, uint8_t command,
                    std::optional<Credentials> creds, bool hang_up) {
  asio::io_context io;
  auto [client, server] = common::net::deadline::Pipe(io.get_executor());
  auto run = std::make_shared<ClientRun>();
  auto wrote = std::make_shared<Bytes>();
  asio::co_spawn(io, WriteScript(server, std::move(server_script), hang_up), asio::detached);
  asio::co_spawn(io, Collect(server, wrote), asio::detached);
  asio::co_spawn(
      io,
      [](std::shared_ptr<Conn> client, Addr target, uint8_t command,
         std::optional<Credentials> creds, std::shared_ptr<ClientRun> run) -> asio::awaitable<void> {
        auto client_handshake = ClientHandshake(client, std::move(target), command, std::move(creds));
        run->result = co_await std::move(client_handshake);
        (void)client->Close();
      }(client, std::move(target), command, std::move(creds), run),
      asio::detached);
  io.run();
  run->wrote = *wrote;
  return std::move(*run);
}

TEST(Socks5Client, HandshakeTable) {
  // Encodes the same target that the loop below passes to RunClient, so the two have to be changed
  // together.
  const Bytes connect_req = Cat({B({5, 1, 0}), AddrBytes("example.com:443")});
  struct Case {
    std::string name;
    Bytes script;
    std::optional<Credentials> creds;
    std::string err;
    Bytes want_wrote;
    std::string bound;
  };
  // Here a script is the server's side: method choice (5, method), login answer (1, status) and
  // reply (5, code, 0, address). The expected greeting shows that the client offers a single
  // method: 5, 1, 0 without credentials and 5, 1, 2 with them. Name and password lengths are one
  // byte each on the wire, so 255 is the longest that fits and 256 is the first length to be
  // refused.
  const std::vector<Case> cases = {
      {"no auth", Cat({B({5, 0}), B({5, 0, 0}), AddrBytes("10.0.0.1:1080")}), std::nullopt, "",
       Cat({B({5, 1, 0}), connect_req}), "10.0.0.1:1080"},
      {"user and password",
       Cat({B({5, 2}), B({1, 0}), B({5, 0, 0}), AddrBytes("[2001:db8::1]:9")}),
       Credentials{"user", "pw"}, "",
       Cat({B({5, 1, 2}), B({1, 4}), Str("user"), B({2}), Str("pw"), connect_req}),
       "[2001:db8::1]:9"},
      {"non-zero reply code still returns the bound address",
       Cat({B({5, 0}), B({5, 5, 0}), AddrBytes("bound.example:7")}), std::nullopt, "",
       Cat({B({5, 1, 0}), connect_req}), "bound.example:7"},
      {"wrong version", B({4, 0}), std::nullopt, "SOCKS version error", B({5, 1, 0}), ""},
      {"server wants a password we do not have", B({5, 2}), std::nullopt, "auth failed",
       B({5, 1, 0}), ""},
      {"rejected password", Cat({B({5, 2}), B({1, 1})}), Credentials{"u", "p"},
       "rejected username/password", Cat({B({5, 1, 2}), B({1, 1}), Str("u"), B({1}), Str("p")}),
       ""},
      {"no acceptable method", B({5, 0xff}), std::nullopt, "SOCKS need auth", B({5, 1, 0}), ""},
      {"reply with bad address type", Cat({B({5, 0}), B({5, 0, 0, 9})}), std::nullopt,
       "SOCKS error: 8", Cat({B({5, 1, 0}), connect_req}), ""},
      {"server hangs up", B({5}), std::nullopt, "unexpected EOF", B({5, 1, 0}), ""},
      {"user name over 255 bytes is refused before anything is sent", B({5, 2}),
       Credentials{std::string(256, 'u'), "p"}, "socks5 user name or password longer than 255 bytes",
       {}, ""},
      {"password over 255 bytes likewise", B({5, 2}), Credentials{"u", std::string(300, 'p')},
       "socks5 user name or password longer than 255 bytes", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only "server hangs up" needs the close: its script is one byte of a two-byte method choice,
    // and the client is left waiting for the second.
    ClientRun run = RunClient(c.script, ParseAddr("example.com:443"), kCmdConnect, c.creds,
                              c.name == "server hangs up");
    EXPECT_EQ(run.wrote, c.want_wrote);
    if (!c.err.empty()) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(run.result) << run.result.error().Message();
    EXPECT_EQ(run.result->String(), c.bound);
  }
}

// Client and server against each other, then the stream carries data.
TEST(Socks5, ClientAgainstServerOverPipe) {
  asio::io_context io;
  auto [client, server_end] = common::net::deadline::Pipe(io.get_executor());
  // The server listens as [::1]:7890 here, and the client must get exactly that back as its bound
  // address.
  std::shared_ptr<Conn> server = std::make_shared<WithLocalAddr>(
      server_end, Address::IP("tcp", "::1", 7890));
  auto auth = NewAuthenticator({AuthUser{"alice", "s3cret"}});
  // An empty optional means the coroutine never finished, while a filled one may still hold an
  // error. The assertions after the run tell the two apart in their messages.
  std::optional<Result<ServerRequest>> srv;
  std::optional<Result<Addr>> cli;
  std::string echoed;
  asio::co_spawn(io, [](std::shared_ptr<Conn> server,
                        std::shared_ptr<const Authenticator> auth) -> asio::awaitable<Result<ServerRequest>> {
    auto server_handshake = ServerHandshake(server, auth);
    auto req = co_await std::move(server_handshake);
    if (!req) co_return req;
    std::byte buf[16];
    // Reads from the same connection right after the handshake. If the handshake had taken bytes
    // beyond the request, part of "ping" would be missing from the echo.
    auto reading = server->Read(buf);
    auto n = co_await std::move(reading);
    if (n) {
      auto writing = server->Write(std::span(buf, *n));
      (void)co_await std::move(writing);
    }
    co_return req;
  }(server, auth), [&](std::exception_ptr, Result<ServerRequest> r) { srv.emplace(std::move(r)); });
  asio::co_spawn(io, [](std::shared_ptr<Conn> client, std::string* echoed) -> asio::awaitable<Result<Addr>> {
    // Named first: g++ 12 destroys an aggregate temporary in a co_await
    // expression twice.
    std::optional<Credentials> creds = Credentials{"alice", "s3cret"};
    // The IPv6 target checks the longer address form in the request, and the reply brings an IPv6
    // address back as well.
    auto bound = co_await ClientHandshake(client, ParseAddr("[2001:db8::2]:8443"), kCmdConnect,
                                          std::move(creds));
    if (!bound) co_return bound;
    const std::string ping = "ping";
    auto writing = client->Write(std::as_bytes(std::span(ping)));
    (void)co_await std::move(writing);
    std::byte buf[16];
    auto reading = client->Read(buf);
    auto n = co_await std::move(reading);
    if (n) echoed->assign(reinterpret_cast<const char*>(buf), *n);
    co_return bound;
  }(client, &echoed), [&](std::exception_ptr, Result<Addr> r) { cli.emplace(std::move(r)); });
  // The completion handlers and the client coroutine write to locals of this test through
  // references and a pointer. That works because run() finishes before those locals go out of
  // scope.
  io.run();
  ASSERT_TRUE(srv && *srv) << (srv ? srv->error().Message() : "server did not finish");
  ASSERT_TRUE(cli && *cli) << (cli ? cli->error().Message() : "client did not finish");
  EXPECT_EQ((*srv)->target.String(), "[2001:db8::2]:8443");
  EXPECT_EQ((*srv)->user, "alice");
  EXPECT_EQ((*cli)->String(), "[::1]:7890");
  EXPECT_EQ(echoed, "ping");
}

TEST(Socks5ReadAddr, ShortBufferAndExactAllocation) {
  asio::io_context io;
  auto [a, b] = common::net::deadline::Pipe(io.get_executor());
  std::optional<std::string> short_err;
  std::optional<Result<Addr>> exact;
  asio::co_spawn(io, WriteScript(a, AddrBytes("host.example:25")), asio::detached);
  asio::co_spawn(io, [](std::shared_ptr<Conn> b, std::optional<std::string>* short_err,
                        std::optional<Result<Addr>>* exact) -> asio::awaitable<void> {
    // One byte below the maximum address length. "host.example:25" needs only 16 bytes, so the
    // "short buffer" error shows that the room is checked against the largest address and not
    // against the one that arrives.
    std::vector<uint8_t> small(kMaxAddrLen - 1);
    auto read_addr = ReadAddr(b, small);
    auto r = co_await std::move(read_addr);
    short_err->emplace(r ? "ok" : r.error().Message());
    // Reads from the same pipe without a second script. It can succeed only if the refused call
    // above took no bytes from the stream.
    auto reading = ReadOwnedAddr(b);
    auto addr = co_await std::move(reading);
    exact->emplace(std::move(addr));
  }(b, &short_err, &exact), asio::detached);
  io.run();
  EXPECT_EQ(short_err, "short buffer");
  ASSERT_TRUE(exact && *exact);
  // The type byte, the length byte and two port bytes make 4, and "host.example" adds 12. An owned
  // address is exactly that long and not padded to the maximum.
  EXPECT_EQ((*exact)->size(), 4u + 12u);
  EXPECT_EQ((*exact)->String(), "host.example:25");
}

}  // namespace
}  // namespace tarvok::transport::socks5
