// Bulk data through the engine's connections: writes that fall on and
// across record boundaries arrive byte for byte whatever the reader's
// buffer, against our own server and OpenSSL's, in both directions; and a
// layer asked to read record by record leaves what follows undecrypted.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/layer.h"
#include "common/net/testing.h"
#include "common/net/wrapper.h"
#include "component/ca/ca.h"
#include "component/tls/fingerprint.h"
#include "component/tls/testing.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;
using net::testing::TcpPair;
using net::testing::Worker;
using testing::DoHandshake;
using testing::PairOf;
using testing::PoolOf;
using testing::TestPki;

constexpr size_t kRecord = 16384;

ca::Config ServerCaConfig() {
  ca::Config cfg;
  cfg.certificates = {PairOf(TestPki().server)};
  return cfg;
}

std::shared_ptr<lib::tls::Config> ClientConfig() {
  ca::Config cfg;
  cfg.server_name = "server.test";
  cfg.root_cas = PoolOf(TestPki().ca);
  return *UConfig(cfg);
}

// Every write made on the wrapped connection, as it was made.
class WriteLog final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    writes.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    return inner_->Write(buf);
  }
  std::vector<std::string> writes;
};

// The record types of one write, in order ("", when it ends inside a record).
std::string RecordTypes(const std::string& w) {
  std::string types;
  size_t at = 0;
  while (at + 5 <= w.size()) {
    types += std::to_string(static_cast<uint8_t>(w[at])) + " ";
    at += 5 + (static_cast<uint8_t>(w[at + 3]) << 8 | static_cast<uint8_t>(w[at + 4]));
  }
  return at == w.size() ? types : "";
}

struct Ends {
  std::shared_ptr<net::Conn> client;
  std::shared_ptr<net::Conn> server;
  std::shared_ptr<WriteLog> client_wire;
  std::shared_ptr<WriteLog> server_wire;
};

// Our client against our server (engine) or OpenSSL's, before their
// handshakes (a read or write starts them).
// hold: the engine's ends hold their handshake's last records, as the
// plain TLS client and server do.
Ends NewEnds(Worker& a, Worker& b, bool engine_server, bool hold = true) {
  auto pair = TcpPair(a.ex(), b.ex());
  auto client_wire = std::make_shared<WriteLog>(pair.client);
  auto server_wire = std::make_shared<WriteLog>(pair.server);
  auto client = *UClient(client_wire, ClientConfig(), {});
  if (hold) client->HoldLastHandshakeRecords();
  std::shared_ptr<TLSConn> server;
  if (engine_server) {
    auto engine = *NewUServer(server_wire, *UConfig(ServerCaConfig()));
    if (hold) engine->HoldLastHandshakeRecords();
    server = engine;
  } else {
    server = *Server(server_wire, *NewServerContext(std::make_shared<ca::Config>(ServerCaConfig())));
  }
  return {client, server, client_wire, server_wire};
}

// The same, their handshakes done.
Ends Connect(Worker& a, Worker& b, bool engine_server) {
  Ends ends = NewEnds(a, b, engine_server);
  auto client = std::dynamic_pointer_cast<TLSConn>(ends.client);
  auto server = std::dynamic_pointer_cast<TLSConn>(ends.server);
  auto s = asio::co_spawn(b.ex(), DoHandshake(server, {}), asio::use_future);
  auto c = Await(a.ex(), DoHandshake(client, {}));
  EXPECT_TRUE(c) << c.error().Message();
  auto st = s.get();
  EXPECT_TRUE(st) << st.error().Message();
  return ends;
}

// Bytes that differ from their neighbours at every offset a record could
// start, so that a lost, doubled or swapped piece shows.
std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; ++i) {
    x = x * 16777619u + 1;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

asio::awaitable<Status> WriteAll(std::shared_ptr<net::Conn> c, std::vector<std::string> writes) {
  for (const auto& w : writes) {
    auto writing = c->Write(net::testing::Bytes(w));
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return Fail(wrote.error());
    if (*wrote != w.size()) co_return Fail("short write");
  }
  co_return Status{};
}

// Reads n bytes with reads of at most chunk bytes each.
asio::awaitable<std::string> ReadExactly(std::shared_ptr<net::Conn> c, size_t n, size_t chunk) {
  std::string out;
  std::vector<std::byte> buf(chunk);
  while (out.size() < n) {
    auto reading = c->Read(std::span(buf).first(std::min(chunk, n - out.size())));
    auto r = co_await std::move(reading);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

TEST(UConnTransfer, WritesOnAndAcrossRecordBoundariesArriveExact) {
  // Each row is one stream's writes, in bytes.
  const std::vector<std::vector<size_t>> streams = {
      {1},
      {kRecord - 1},
      {kRecord},
      {kRecord + 1},
      {65536 + 7},
      {3 * kRecord, 1, kRecord - 1, kRecord + 1},
      {7, 300000, 5},  // beyond one sealing batch
  };
  // Readers smaller than a record, one record, and several records.
  const size_t reads[] = {1000, kRecord, 5 * kRecord + 3};
  Worker a, b;
  // The first bytes either follow finished handshakes or start them, and
  // then leave with the handshake's last records.
  for (bool engine_server : {true, false}) {
    for (bool upload : {true, false}) {
      for (size_t chunk : reads) {
        for (bool riding : {false, true}) {
        SCOPED_TRACE(std::string(engine_server ? "engine" : "OpenSSL") + " server, " +
                     (upload ? "upload" : "download") + ", reads of " + std::to_string(chunk) +
                     (riding ? ", sent with the handshake" : ""));
        auto ends = riding ? NewEnds(a, b, engine_server) : Connect(a, b, engine_server);
        ASSERT_TRUE(ends.client && ends.server);
        auto writer = upload ? ends.client : ends.server;
        auto reader = upload ? ends.server : ends.client;
        Worker& writer_side = upload ? a : b;
        Worker& reader_side = upload ? b : a;
        std::vector<std::string> writes;
        std::string want;
        for (const auto& sizes : streams) {
          for (size_t n : sizes) {
            writes.push_back(Pattern(n, writes.size()));
            want += writes.back();
          }
        }
        auto got = asio::co_spawn(reader_side.ex(), ReadExactly(reader, want.size(), chunk),
                                  asio::use_future);
        auto wrote = Await(writer_side.ex(), WriteAll(writer, writes));
        ASSERT_TRUE(wrote) << wrote.error().Message();
        std::string data = got.get();
        ASSERT_EQ(data.size(), want.size());
        EXPECT_TRUE(data == want) << "first difference at "
                                  << std::mismatch(data.begin(), data.end(), want.begin()).first -
                                         data.begin();
        (void)ends.client->Close();
        (void)ends.server->Close();
        }
      }
    }
  }
}

// A client's Finished leaves with its first bytes, and the engine server's
// ticket with its first reply: one write each instead of two or three.
TEST(UConnTransfer, LastHandshakeRecordsRideWithTheFirstBytes) {
  Worker a, b;
  for (auto [engine_server, hold] : {std::pair{true, true}, {false, true}, {true, false}}) {
    SCOPED_TRACE(fmt::format("{} server, {}", engine_server ? "engine" : "OpenSSL", hold ? "held" : "sent at once"));
    auto ends = NewEnds(a, b, engine_server, hold);
    auto serve = [&]() -> asio::awaitable<Status> {
      auto request = ReadExactly(ends.server, 7, 100);
      std::string got = co_await std::move(request);
      if (got != "request") co_return Fail("got " + got);
      auto replying = WriteAll(ends.server, {"reply"});
      co_return co_await std::move(replying);
    };
    auto served = asio::co_spawn(b.ex(), serve(), asio::use_future);
    auto asked = Await(a.ex(), WriteAll(ends.client, {"request"}));
    ASSERT_TRUE(asked) << asked.error().Message();
    auto st = served.get();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Await(a.ex(), ReadExactly(ends.client, 5, 100)), "reply");
    const auto& client = ends.client_wire->writes;
    if (!hold) {
      // Flows that watch the wire (Restls) or leave the connection after
      // the handshake (ShadowTLS) see the Finished leave on its own.
      ASSERT_EQ(client.size(), 3u);
      EXPECT_EQ(RecordTypes(client[1]), "20 23 ");  // change_cipher_spec, Finished
      EXPECT_EQ(RecordTypes(client[2]), "23 ");     // request
      const auto& server = ends.server_wire->writes;
      ASSERT_EQ(server.size(), 3u);
      EXPECT_EQ(RecordTypes(server[1]), "23 ");  // ticket
      EXPECT_EQ(RecordTypes(server[2]), "23 ");  // reply
      (void)ends.client->Close();
      (void)ends.server->Close();
      continue;
    }
    ASSERT_EQ(client.size(), 2u);
    EXPECT_EQ(RecordTypes(client[0]), "22 ");
    EXPECT_EQ(RecordTypes(client[1]), "20 23 23 ");  // change_cipher_spec, Finished, request
    if (engine_server) {
      const auto& server = ends.server_wire->writes;
      ASSERT_EQ(server.size(), 2u);
      EXPECT_EQ(RecordTypes(server[0]).substr(0, 6), "22 20 ");  // ServerHello .. Finished
      EXPECT_EQ(RecordTypes(server[1]), "23 23 ");  // ticket, reply
    }
    (void)ends.client->Close();
    (void)ends.server->Close();
  }
}

// A flow that leaves for the raw connection after some record (Vision's
// direct mode) must find every later record still as it came.
TEST(UConnTransfer, RecordByRecordLeavesTheRestUndecrypted) {
  Worker a, b;
  auto ends = Connect(a, b, true);
  ASSERT_TRUE(ends.client && ends.server);
  auto* layer = dynamic_cast<net::SecureLayer*>(ends.server.get());
  ASSERT_NE(layer, nullptr);
  layer->ReadRecordByRecord();
  // One write: a full record and a 100-byte one, sent together.
  std::string first = Pattern(kRecord, 1);
  std::string second = Pattern(100, 2);
  auto wrote = Await(a.ex(), WriteAll(ends.client, {first + second}));
  ASSERT_TRUE(wrote) << wrote.error().Message();

  auto read = [&]() -> asio::awaitable<std::string> {
    std::vector<std::byte> buf(4 * kRecord);
    auto reading = ends.server->Read(buf);
    auto r = co_await std::move(reading);
    if (!r) co_return std::string();
    co_return std::string(reinterpret_cast<const char*>(buf.data()), *r);
  };
  EXPECT_TRUE(Await(b.ex(), read()) == first);

  // The second record: whatever the layer had received of it, then the
  // rest from the raw connection, 5 + 100 + 1 + 16 bytes in all.
  const size_t wire = 5 + second.size() + 1 + 16;
  auto take = [&]() -> asio::awaitable<std::string> {
    std::vector<std::byte> buf(wire);
    std::string out;
    size_t n = layer->TakeDecrypted(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    if (n != 0) co_return "decrypted bytes were left: " + out;
    n = layer->TakeUndecrypted(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    // Bounded: a layer that read ahead leaves nothing more to come.
    (void)layer->RawConn()->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(5));
    auto rest = net::testing::ReadN(layer->RawConn(), wire - out.size());
    out += co_await std::move(rest);
    co_return out;
  };
  std::string raw = Await(b.ex(), take());
  ASSERT_EQ(raw.size(), wire) << raw;
  EXPECT_EQ(static_cast<uint8_t>(raw[0]), 0x17);
  EXPECT_EQ(static_cast<uint8_t>(raw[3]) << 8 | static_cast<uint8_t>(raw[4]), wire - 5);
  (void)ends.client->Close();
  (void)ends.server->Close();
}

}  // namespace
}  // namespace tarvok::component::tls
