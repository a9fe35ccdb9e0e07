// Both TLS implementations as a SecureLayer: a peer that sends a record and
// then plain bytes on the raw connection right behind it (as Vision's direct
// mode does) loses none of them to the TLS machinery, which never reads
// past the record being read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/layer.h"
#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"
#include "component/tls/testing.h"
#include "component/tls/uconn.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::ReadN;
using common::net::testing::TcpPair;
using common::net::testing::Worker;
using testing::DoHandshake;
using testing::PairOf;
using testing::TestPki;

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(SecureLayer, BytesBehindARecordWaitOutsideTheTLSMachinery) {
  Worker w;
  for (bool engine_server : {false, true}) {
    for (bool engine_client : {false, true}) {
      SCOPED_TRACE(std::to_string(engine_client) + "/" + std::to_string(engine_server));
      auto pair = TcpPair(w.ex(), w.ex());
      ca::Config ccfg;
      ccfg.server_name = "server.test";
      ccfg.insecure_skip_verify = true;
      std::shared_ptr<TLSConn> client;
      if (engine_client) {
        client = *NewUClient(pair.client, *UConfig(ccfg), {});
      } else {
        client = *Client(pair.client, std::make_shared<ca::Config>(ccfg));
      }
      auto pair_key = PairOf(TestPki().server);
      std::shared_ptr<TLSConn> server;
      if (engine_server) {
        auto cfg = *UConfig(ca::Config{});
        cfg->certificates.push_back(*UCertificate(pair_key));
        server = *NewUServer(pair.server, cfg);
      } else {
        auto cfg = std::make_shared<ca::Config>();
        cfg->certificates = {pair_key};
        server = *Server(pair.server, cfg);
      }
      auto accepted = asio::co_spawn(w.ex(), DoHandshake(server, {}), asio::use_future);
      ASSERT_TRUE(Await(w.ex(), DoHandshake(client, {})));
      ASSERT_TRUE(accepted.get());
      auto* layer = dynamic_cast<common::net::SecureLayer*>(server.get());
      ASSERT_NE(layer, nullptr);
      EXPECT_EQ(layer->LayerTLSVersion(), 0x0304);
      EXPECT_EQ(layer->RawConn(), pair.server);

      // A record, then raw bytes that are no TLS at all, before the server
      // reads anything: one read of the socket may well take both.
      ASSERT_TRUE(Await(w.ex(), client->Write(B("inside"))));
      std::string raw = std::string("\x17\x03\x03\x00\x05", 5) + "plain bytes behind the record";
      ASSERT_TRUE(Await(w.ex(), pair.client->Write(B(raw))));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));

      std::byte first[3];
      auto n = Await(w.ex(), server->Read(first));
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_EQ(*n, 3u);
      // The rest of the record is decrypted and waiting; the raw bytes are
      // either held undecrypted or still in the socket, never inside TLS.
      std::string got;
      std::byte buf[256];
      size_t d = layer->TakeDecrypted(buf);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), d), "ide");
      size_t u = layer->TakeUndecrypted(buf);
      got.append(reinterpret_cast<char*>(buf), u);
      if (got.size() < raw.size()) got += Await(w.ex(), ReadN(pair.server, raw.size() - got.size()));
      EXPECT_EQ(got, raw);
      EXPECT_EQ(layer->TakeUndecrypted(buf), 0u);
      (void)client->Close();
      (void)server->Close();
    }
  }
}

}  // namespace
}  // namespace tarvok::component::tls
