// config.yaml "vless" proxies load through the proxy parser.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/parser.h"

namespace tarvok::adapter {
namespace {

TEST(ParseProxy, Vless) {
  auto proxy = ParseProxy(boost::json::parse(
      R"({"name":"v","type":"vless","server":"a.test","port":443,"uuid":"any text","tls":true,)"
      R"("network":"ws","ws-opts":{"path":"/p"},"flow":"xtls-qmvt-vision","udp":true})").as_object());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  EXPECT_EQ((*proxy)->Name(), "v");
  EXPECT_EQ((*proxy)->Type(), constant::AdapterType::kVless);
  EXPECT_TRUE((*proxy)->SupportUDP());
  auto refused = ParseProxy(
      boost::json::parse(R"({"name":"v","type":"vless","server":"a.test","port":443})").as_object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "key 'uuid' missing");
  auto bad_flow = ParseProxy(boost::json::parse(
      R"({"name":"v","type":"vless","server":"a.test","port":443,"uuid":"u","flow":"xtls-rprx-vision"})").as_object());
  ASSERT_FALSE(bad_flow);
  EXPECT_EQ(bad_flow.error().Message(), "unsupported xtls flow type: xtls-rprx-vision");
}

}  // namespace
}  // namespace tarvok::adapter
