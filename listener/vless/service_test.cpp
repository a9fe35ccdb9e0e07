/*
 * Runs Service::NewConnection in memory, with the real listener handler between a scripted
 * connection and a recording tunnel. Serve wires these together around a fixed table of four users
 * and returns what came out: the error, the raw writes, and the metadata and datagrams that the
 * tunnel saw. The recordings are read as soon as the coroutine returns, so the checks rely on the
 * handler having finished by then. Refused requests must leave both writes and records empty;
 * accepted ones must show the right user and destination.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "common/utils/uuid.h"
#include "common/testutil/bytes.h"
#include "constant/metadata.h"
#include "lib/runtime/test_util.h"
#include "listener/sing/sing.h"
#include "listener/vless/service.h"

namespace tarvok::listener::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using common::testutil::Bytes;
using common::testutil::Cat;

Bytes B(std::string_view s) { return common::testutil::Str(s); }

asio::any_io_executor Ex() { return lib::runtime::testing::SharedRuntime().Next(); }

// Serves scripted input, then EOF; records every write as one piece.
class ScriptConn final : public net::Conn {
 public:
  explicit ScriptConn(Bytes input) : input_(std::move(input)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // The end of the script is an error, not a read of zero bytes. A request that stops too early
    // therefore fails instead of waiting for more.
    if (pos_ == input_.size()) co_return Fail(lib::runtime::ErrEOF());
    // A buffer smaller than the rest gets only what fits, and the next call continues from pos_.
    size_t n = std::min(buf.size(), input_.size() - pos_);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::lock_guard lock(mu_);
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    // Keeping the calls apart lets the stream test prove that the response and "pong" leave in a
    // single write.
    writes_.emplace_back(p, p + buf.size());
    co_return buf.size();
  }
  Status Close() override { return {}; }
  net::Address LocalAddr() const override { return net::Address::IP("tcp", "127.0.0.1", 443); }
  net::Address RemoteAddr() const override { return net::Address::IP("tcp", "127.0.0.1", 5000); }
  // Deadlines are accepted and ignored, so the 30 s request limit plays no part in these tests.
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  std::vector<Bytes> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  asio::any_io_executor ex_ = Ex();
  Bytes input_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::vector<Bytes> writes_;
};

// Records what reaches the dispatcher; answers each stream "pong" and each
// datagram with itself.
class RecordingTunnel final : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(std::shared_ptr<net::Conn> conn,
                                      std::shared_ptr<constant::Metadata> m) override {
    Record(m);
    // Lives in the coroutine frame, so the span over it stays valid until the write has completed.
    // The stream is answered without being read.
    std::string pong = "pong";
    auto writing = conn->Write(std::as_bytes(std::span(pong)));
    (void)co_await std::move(writing);
    (void)conn->Close();
  }
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet,
                       std::shared_ptr<constant::Metadata> m) override {
    Record(m);
    // Taken only after Record has returned: Record locks the same non-recursive mutex, so calling
    // it under this lock would deadlock.
    std::lock_guard lock(mu_);
    auto d = packet->Data();
    // The bytes are copied into a string before the packet is dropped, so the record does not
    // depend on the packet's memory.
    datagrams_.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
    packet->Drop();
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
  std::vector<std::shared_ptr<constant::Metadata>> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard lock(mu_);
    return datagrams_;
  }

 private:
  void Record(const std::shared_ptr<constant::Metadata>& m) {
    std::lock_guard lock(mu_);
    // Stores a clone, so later changes to the caller's metadata do not alter the record.
    records_.push_back(m->Clone());
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<constant::Metadata>> records_;
  std::vector<std::string> datagrams_;
};

const std::string kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";
Bytes Id(std::string_view text) {
  // The same mapping that UpdateUsers applies, so a text such as "named user id" gives equal bytes
  // in the table and in the request.
  auto u = common::utils::UUIDMap(text);
  return Bytes(u->Bytes().begin(), u->Bytes().end());
}
Bytes Addons(std::string_view flow) {
  if (flow.empty()) return {0};
  // The first byte counts everything after it, the second length only the flow text. For the ten
  // letters of "other-flow" the bytes are 12, 0x0a, 10 and then the text. The outer length fits
  // its single byte only for flows of up to 253 characters.
  return Cat({{static_cast<uint8_t>(flow.size() + 2), 0x0a, static_cast<uint8_t>(flow.size())}, B(flow)});
}
// A request to 1.2.3.4:80.
Bytes Request(std::string_view id, std::string_view flow, uint8_t command) {
  // The port takes two bytes, high byte first, so 0, 80 is port 80; the 1 after it precedes the
  // four address bytes.
  return Cat({{0}, Id(id), Addons(flow), {command, 0, 80, 1, 1, 2, 3, 4}});
}

struct Outcome {
  std::string error;  // empty: accepted
  std::vector<Bytes> writes;
  std::vector<std::shared_ptr<constant::Metadata>> records;
  std::vector<std::string> datagrams;
};

Outcome Serve(Bytes input) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto handler = sing::NewListenerHandler({tunnel, constant::Type::kVLESS, {}, {}, {}});
  EXPECT_TRUE(handler);
  Service service(*handler);
  // The lists pair up by position. "odd" has its id written without hyphens and a flow that is not
  // vision, and "named" has an id that is not a UUID at all.
  service.UpdateUsers({"alice", "vision", "odd", "named"},
                      {kAlice, "11111111-1111-1111-1111-111111111111", "22222222222222222222222222222222",
                       "named user id"},
                      {"", std::string(transport::vless::kFlowVision), "other-flow", ""});
  auto conn = std::make_shared<ScriptConn>(std::move(input));
  auto st = lib::runtime::testing::RunOn(
      Ex(), service.NewConnection({}, conn, net::Address::IP("tcp", "127.0.0.1", 5000)));
  Outcome out;
  if (!st) out.error = st.error().Message();
  out.writes = conn->Writes();
  out.records = tunnel->Records();
  out.datagrams = tunnel->Datagrams();
  return out;
}

TEST(VlessService, RefusalsWriteNothing) {
  const std::string vision(transport::vless::kFlowVision);
  struct Case {
    std::string name;
    Bytes input;
    std::string error;
  };
  // Each input passes the checks that come before the one it aims at. "odd" sends its own
  // configured flow, so the mismatch check lets it through and the comparison with vision refuses
  // it. The last case ends after the first of the two port bytes.
  const std::vector<Case> cases = {
      {"version 1", Cat({{1}, Id(kAlice)}), "unknown version: 1"},
      {"unknown user, id masked", Request("c0ffee00-0000-4000-8000-000000000001", "", 1),
       "unknown UUID: c0ff****-****-****-****-************"},
      {"no flow configured, vision sent", Request(kAlice, vision, 1),
       "flow mismatch: expected none, but got " + vision},
      {"another flow sent", Request("11111111-1111-1111-1111-111111111111", "other-flow", 1),
       "flow mismatch: expected " + vision + ", but got other-flow"},
      {"configured flow that is not vision", Request("22222222-2222-2222-2222-222222222222", "other-flow", 1),
       "unknown flow: other-flow"},
      {"vision with UDP", Request("11111111-1111-1111-1111-111111111111", vision, 2),
       vision + " flow does not support UDP"},
      {"unknown command", Request(kAlice, "", 9), "unknown command: 9"},
      {"header cut short", Cat({{0}, Id(kAlice), {0, 1, 0}}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Each case gets its own service, connection and tunnel, so nothing recorded by an earlier
    // case can show up here.
    Outcome out = Serve(c.input);
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_TRUE(out.writes.empty()) << c.name;
    EXPECT_TRUE(out.records.empty()) << c.name;
  }
}

TEST(VlessService, StreamsAndDatagramsReachTheDispatcher) {
  // A vision user whose client sends no flow gets plain VLESS.
  struct Case {
    std::string name;
    std::string id;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"uuid user", kAlice, "alice"},
      {"vision user without flow", "11111111-1111-1111-1111-111111111111", "vision"},
      {"32-digit id", "22222222-2222-2222-2222-222222222222", "odd"},
      {"name-based id", "named user id", "named"},
  };
  for (const auto& c : cases) {
    // The payload follows the request in the same script, so the request has to be decoded
    // correctly with further bytes right behind it.
    Outcome out = Serve(Cat({Request(c.id, "", 1), B("ping")}));
    EXPECT_EQ(out.error, "") << c.name;
    // Stops the test on a wrong count, because the lines below index the first record.
    ASSERT_EQ(out.records.size(), 1u) << c.name;
    EXPECT_EQ(out.records[0]->InUser, c.user) << c.name;
    EXPECT_EQ(out.records[0]->Type, constant::Type::kVLESS);
    EXPECT_EQ(out.records[0]->DstIP.String(), "1.2.3.4");
    EXPECT_EQ(out.records[0]->DstPort, 80);
    // The response rides in front of the first reply bytes.
    ASSERT_EQ(out.writes.size(), 1u) << c.name;
    EXPECT_EQ(out.writes[0], Cat({{0, 0}, B("pong")})) << c.name;
  }
  // UDP: each frame is one datagram to the request's destination; an empty
  // frame is an empty datagram.
  Outcome udp = Serve(Cat({Request(kAlice, "", 2), {0, 5}, B("hello"), {0, 0}}));
  // The script runs out after the second frame, and that end of input counts as a normal finish,
  // not as an error.
  EXPECT_EQ(udp.error, "");
  EXPECT_EQ(udp.datagrams, (std::vector<std::string>{"hello", ""}));
  // The tunnel records metadata per datagram, so two frames on one connection give two records.
  ASSERT_EQ(udp.records.size(), 2u);
  EXPECT_EQ(udp.records[0]->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(udp.records[0]->DstPort, 80);
  EXPECT_EQ(udp.records[0]->InUser, "alice");
}

}  // namespace
}  // namespace tarvok::listener::vless
