// An openssl s_server on 127.0.0.1 with a certificate for "localhost",
// standing in for the real site of the disguise tests, whole TLS records
// read and written on test connections, and the ShadowTLS client dialled.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "transport/shadowtls/shadowtls.h"

namespace tarvok::transport::shadowtls::testing {

// Members are built in this order: root must exist before it signs leaf, and port before the
// constructor puts it on the command line. Destruction runs the other way, so child goes before
// dir and the key files outlive the process that was told to read them.
struct SServer {
  common::testutil::TempDir dir{"shadowtls-peer"};
  component::ca::testing::TestCert root = component::ca::testing::MakeCA("disguise root");
  component::ca::testing::TestCert leaf =
      component::ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  // Chosen before openssl starts. The constructor does not wait for the listener, so callers need
  // child->WaitForTCPPort(port) before they connect.
  uint16_t port = common::testutil::FreeTCPPort();
  std::unique_ptr<common::testutil::PeerProcess> child;

  // version_flag: "-tls1_2" or "-tls1_3".
  explicit SServer(const char* version_flag) {
    auto cert = dir.Write("cert.pem", leaf.pem);
    auto key = dir.Write("key.pem", leaf.key_pem);
    // With -www, s_server answers an HTTP GET with a status page, which the stranger test looks
    // for. version_flag limits it to one TLS version.
    child = std::make_unique<common::testutil::PeerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(port), "-cert", cert.string(),
                                 "-key", key.string(), version_flag, "-www", "-quiet"},
        dir.File("s_server.log"));
  }
};

// One whole record, header included.
inline boost::asio::awaitable<lib::runtime::Result<std::vector<uint8_t>>> ReadRecord(
    std::shared_ptr<common::net::Conn> c) {
  auto reading_head = common::net::testing::ReadN(c, 5);
  auto head = co_await std::move(reading_head);
  if (head.size() != 5) co_return lib::runtime::Fail("short record header");
  // The length is big-endian and leaves out the header: bytes 0x01 0x2c mean a body of 300, so the
  // record returned is 305 bytes long.
  const size_t len = (size_t(uint8_t(head[3])) << 8) | uint8_t(head[4]);
  auto reading_body = common::net::testing::ReadN(c, len);
  auto body = co_await std::move(reading_body);
  if (body.size() != len) co_return lib::runtime::Fail("short record");
  std::vector<uint8_t> r(head.begin(), head.end());
  r.insert(r.end(), body.begin(), body.end());
  co_return r;
}

// b is taken by value so that the bytes live in this coroutine's frame until the write has
// finished.
inline boost::asio::awaitable<bool> SendBytes(std::shared_ptr<common::net::Conn> c, std::vector<uint8_t> b) {
  auto writing = c->Write(std::as_bytes(std::span(b)));
  auto w = co_await std::move(writing);
  co_return bool(w);
}

// Our ShadowTLS client over a new connection to 127.0.0.1:port.
inline boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> DialShadowTLS(
    uint16_t port, ShadowTLSOption o) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto dialing = common::net::DialTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dialing);
  if (!raw) co_return lib::runtime::Fail(raw.error());
  // The handshake runs under a default context, and its error, if any, is returned unchanged for
  // the tests to compare.
  auto shaking = NewShadowTLS({}, *raw, std::move(o));
  co_return co_await std::move(shaking);
}

}  // namespace tarvok::transport::shadowtls::testing
