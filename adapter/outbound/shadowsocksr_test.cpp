/*
 * Captures what an ssr client sends when it dials and takes it apart layer by layer. A loopback
 * listener records the raw bytes until the client closes; the test then undoes the HTTP disguise,
 * decrypts with a key derived on its own from the password, and checks the protocol packet's
 * length, MAC and destination. Nothing answers the client, so only the sending side is covered.
 */
#include "adapter/outbound/shadowsocksr.h"

#include <gtest/gtest.h>

#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "transport/ssr/tools/tools.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace core = transport::shadowsocks::core;
using net::testing::Await;
using net::testing::Worker;

// The first bytes on the wire: the disguise around the cipher stream
// around the protocol's first packet, which carries the destination.
TEST(ShadowSocksRClient, FirstBytesCarryTheDestinationThroughEveryLayer) {
  Worker w;
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  auto accepted = asio::co_spawn(
      w.ex(),
      [](std::shared_ptr<net::Listener> ln) -> asio::awaitable<std::string> {
        // The listener is a parameter, not a capture, so the coroutine frame holds its own
        // reference after the lambda is gone.
        auto accepting = ln->Accept();
        auto c = co_await std::move(accepting);
        if (!c) co_return "";
        auto reading = net::testing::ReadAll(*c);
        auto all = co_await std::move(reading);
        co_return all.data;
      }(ln),
      asio::use_future);
  ShadowSocksROption o;
  o.Name = "r";
  o.Server = "127.0.0.1";
  o.Port = ln->Addr().Port();
  o.Password = "secret";
  o.Cipher = "aes-128-cfb";
  o.Obfs = "http_simple";
  o.Protocol = "auth_sha1_v4";
  auto r = NewShadowSocksR(o);
  ASSERT_TRUE(r) << r.error().Message();
  auto dst = testing::To(net::Address::IP("tcp", "10.0.0.1", 80), constant::NetWork::kTCP);
  auto c = Await(w.ex(), (*r)->DialContext({}, dst));
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->Close();
  // Returns only because the client was closed just above: the reader waits for the end of the
  // stream.
  const std::string wire = accepted.get();

  // The request path starts with the IV, which the cipher sends with the
  // first bytes: the path holds the head of that write, the body the rest.
  ASSERT_EQ(wire.rfind("GET /", 0), 0u) << wire;
  const size_t sp = wire.find(' ', 5);
  const std::string path = wire.substr(5, sp - 5);
  std::vector<uint8_t> head;
  // Each byte takes three characters, a percent sign and two hex digits: "%1f" gives 31. The bound
  // stops before an incomplete triple.
  for (size_t i = 0; i + 2 < path.size(); i += 3) {
    head.push_back(uint8_t(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
  }
  ASSERT_GT(head.size(), 16u);
  const std::vector<uint8_t> iv(head.begin(), head.begin() + 16);
  EXPECT_NE(wire.find("Host: 127.0.0.1:" + std::to_string(o.Port) + "\r\n"), std::string::npos);
  std::vector<uint8_t> body(head.begin() + 16, head.end());
  // Joins the two parts of the ciphertext, after the IV in the path and after the blank line, as
  // the keystream runs on across the split.
  body.insert(body.end(), wire.begin() + wire.find("\r\n\r\n") + 4, wire.end());

  const auto key = core::Kdf("secret", 16);
  auto method = core::StreamMethod::New(core::StreamMethod::Kind::kAesCfb, key);
  ASSERT_TRUE(method);
  auto ks = (*method)->Keystream(iv, false);
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->Process(body, body));
  ASSERT_GE(body.size(), 2u);
  // The length is big-endian and counts the whole packet, itself and the MAC included: bytes 1 and
  // 44 mean 300.
  const size_t total = (size_t(body[0]) << 8) | body[1];
  ASSERT_EQ(body.size(), total);
  // The IV comes first and the key second; the other order gives a different MAC.
  std::vector<uint8_t> mac_key = iv;
  mac_key.insert(mac_key.end(), key.begin(), key.end());
  // The MAC covers all but the last 10 bytes, which hold the first 10 of its 20.
  auto mac = transport::ssr::tools::HmacSHA1(mac_key, std::span(body).first(total - 10));
  EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 10, body.end() - 10));
  // Type 1, the four IPv4 bytes, then port 80 as 0, 80: seven bytes, right before the MAC.
  const std::vector<uint8_t> addr = {1, 10, 0, 0, 1, 0, 80};
  EXPECT_TRUE(std::equal(addr.begin(), addr.end(), body.end() - 10 - 7));
  (void)ln->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound
