/*
 * Runs ServerHandshake against a scripted client over a pipe and checks the reply bytes, the
 * outcome and the decoded address and user name. For each table row the server coroutine is
 * spawned first, the client is then driven to its end, and the server's result is collected last.
 * The server side closes its connection after the handshake, so a client that gets no answer stops
 * reading instead of waiting for 8 bytes. A second test pins the error messages.
 */
#include "transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/deadline/pipe.h"
#include "lib/runtime/test_util.h"

namespace tarvok::transport::socks4 {
namespace {

namespace asio = boost::asio;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// Writes request, then reads up to 8 reply bytes (or nothing when the
// server answers nothing and closes).
asio::awaitable<std::string> Client(std::shared_ptr<common::net::Conn> c, std::string request) {
  // The span points into request, which is a by-value coroutine parameter and so lives in the
  // coroutine frame while the write is suspended.
  auto writing = c->Write(std::as_bytes(std::span(request)));
  (void)co_await std::move(writing);
  std::string got;
  char buf[8];
  while (got.size() < 8) {
    // Asks only for what is still missing: after 3 bytes the next read is limited to 5, so got
    // ends at 8 bytes at most.
    auto reading = c->Read(std::as_writable_bytes(std::span(buf).first(8 - got.size())));
    auto n = co_await std::move(reading);
    // A failed read keeps what has arrived; with nothing received, the result is the empty string
    // that the table uses for no reply.
    if (!n) break;
    got.append(buf, *n);
  }
  co_return got;
}

asio::awaitable<HandshakeResult> Server(std::shared_ptr<common::net::Conn> c,
                                        std::shared_ptr<const component::auth::Authenticator> a) {
  auto server_handshake = ServerHandshake(c, a);
  auto r = co_await std::move(server_handshake);
  (void)c->Close();
  co_return r;
}

// The two bytes after the command are the port, high byte first: 0x01 0xbb is 1 * 256 + 187 = 443.
// The rest holds the zero-terminated user name and, where the address calls for it, a
// zero-terminated host name.
std::string Req(uint8_t cmd, std::string ip4, std::string rest) {
  std::string s = {'\x04', static_cast<char>(cmd), '\x01', '\xbb'};
  return s + ip4 + rest;
}

// Strings with zero bytes are built with an explicit length, because a plain literal would end at
// its first zero.
TEST(Socks4Server, HandshakeTable) {
  auto only_alice = component::auth::NewAuthenticator({{"alice", ""}});
  auto alice_pw = component::auth::NewAuthenticator({{"alice", "pw"}});
  struct Case {
    std::string request;
    std::shared_ptr<const component::auth::Authenticator> auth;
    std::string reply;  // "" = none
    std::string addr;
    std::string user;
    bool ok;
  } cases[] = {
      {Req(1, std::string("\x0a\x00\x00\x01", 4), std::string("bob\0", 4)), nullptr,
       std::string("\x00\x5a\x01\xbb\x0a\x00\x00\x01", 8), "10.0.0.1:443", "bob", true},
      // 0.0.0.0 is plain SOCKS4: no host name follows.
      {Req(1, std::string(4, '\0'), std::string("\0", 1)), nullptr,
       std::string("\x00\x5a\x01\xbb\x00\x00\x00\x00", 8), "0.0.0.0:443", "", true},
      {Req(1, std::string("\x00\x00\x00\x01", 4), std::string("\0example.com\0", 13)), nullptr,
       std::string("\x00\x5a\x01\xbb\x00\x00\x00\x01", 8), "example.com:443", "", true},
      {Req(1, std::string("\x00\x00\x00\xff", 4), std::string("\0\0", 2)), nullptr,
       std::string("\x00\x5a\x01\xbb\x00\x00\x00\xff", 8), "0.0.0.255:443", "", true},
      {Req(1, std::string("\x0a\x00\x00\x01", 4), std::string("alice\0", 6)), only_alice,
       std::string("\x00\x5a\x01\xbb\x0a\x00\x00\x01", 8), "10.0.0.1:443", "alice", true},
      {Req(1, std::string("\x0a\x00\x00\x01", 4), std::string("eve\0", 4)), only_alice,
       std::string("\x00\x5d\x01\xbb\x0a\x00\x00\x01", 8), "", "", false},
      {Req(1, std::string("\x0a\x00\x00\x01", 4), std::string("alice\0", 6)), alice_pw,
       std::string("\x00\x5d\x01\xbb\x0a\x00\x00\x01", 8), "", "", false},
      {Req(2, std::string("\x0a\x00\x00\x01", 4), ""), nullptr, "", "", "", false},
      {std::string("\x05\x01\x01\xbb\x0a\x00\x00\x01", 8), nullptr, "", "", "", false},
  };
  for (const auto& c : cases) {
    auto ex = SharedRuntime().Next();
    auto [a, b] = common::net::deadline::Pipe(ex);
    auto server = asio::co_spawn(ex, Server(b, c.auth), asio::use_future);
    auto reply = RunOn(ex, Client(a, c.request));
    // This blocks the test thread, so it has to follow the client run that feeds the server its
    // request.
    auto r = server.get();
    (void)a->Close();
    EXPECT_EQ(reply, c.reply) << c.request.size();
    EXPECT_EQ(!r.err, c.ok) << r.err.Message();
    if (c.ok) {
      EXPECT_EQ(r.request.addr, c.addr);
      EXPECT_EQ(r.request.user, c.user);
    }
  }
}

TEST(Socks4Server, ErrorTexts) {
  EXPECT_EQ(ErrVersionMismatched().Message(), "version code mismatched");
  EXPECT_EQ(ErrCommandNotSupported().Message(), "command not supported");
  EXPECT_EQ(ErrRequestRejected().Message(),
            "request rejected because the client program and identd report different user-ids");
}

}  // namespace
}  // namespace tarvok::transport::socks4
