// Test support for the TLS connections: one test PKI (a root, a leaf for
// "server.test" and 127.0.0.1, a client certificate), key pairs and pools
// of its certificates, a handshake to await, and a data round trip between
// the two ends of a handshaken pair.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"

namespace tarvok::component::tls::testing {

struct Pki {
  ca::testing::TestCert ca = ca::testing::MakeCA("test root");
  ca::testing::TestCert server = ca::testing::MakeLeaf(ca, {"server.test"}, {"127.0.0.1"});
  ca::testing::TestCert client = [this] {
    ca::testing::CertOptions s;
    s.common_name = "client";
    s.client_auth = true;
    return ca::testing::MakeCert(s, &ca);
  }();
};

// Made once per process, never destroyed.
inline const Pki& TestPki() {
  static const Pki* pki = new Pki();
  return *pki;
}

// c's key pair, with issuer's certificate after c's in the chain when given.
inline ca::KeyPair PairOf(const ca::testing::TestCert& c, const ca::testing::TestCert* issuer = nullptr) {
  std::string chain = c.pem + (issuer ? issuer->pem : "");
  return *ca::X509KeyPair(chain, c.key_pem);
}

inline std::shared_ptr<ca::CertPool> PoolOf(const ca::testing::TestCert& c) {
  auto p = std::make_shared<ca::CertPool>();
  p->AppendCertsFromPEM(c.pem);
  return p;
}

inline boost::asio::awaitable<Status> DoHandshake(std::shared_ptr<TLSConn> c, lib::runtime::Context ctx) {
  auto handshake = c->Handshake(std::move(ctx));
  auto done = co_await std::move(handshake);
  co_return done;
}

inline boost::asio::awaitable<Result<size_t>> WriteString(std::shared_ptr<common::net::Conn> c,
                                                          std::string s) {
  auto writing = c->Write(common::net::testing::Bytes(s));
  auto wrote = co_await std::move(writing);
  co_return wrote;
}

// size bytes of a repeating alphabet from client to server, written from a
// coroutine on writer's executor and read on server_side's, then "pong"
// back to the client, read on client_side's.
inline void ExpectCarriesData(common::net::testing::Worker& client_side,
                              common::net::testing::Worker& server_side,
                              common::net::testing::Worker& writer,
                              std::shared_ptr<common::net::Conn> client,
                              std::shared_ptr<common::net::Conn> server, size_t size) {
  namespace asio = boost::asio;
  using common::net::testing::Await;
  using common::net::testing::ReadN;
  std::string big(size, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto got = asio::co_spawn(server_side.ex(), ReadN(server, big.size()), asio::use_future);
  auto w = Await(writer.ex(), WriteString(client, big));
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(got.get(), big);
  ASSERT_TRUE(Await(server_side.ex(), WriteString(server, "pong")).has_value());
  EXPECT_EQ(Await(client_side.ex(), ReadN(client, 4)), "pong");
}

}  // namespace tarvok::component::tls::testing
