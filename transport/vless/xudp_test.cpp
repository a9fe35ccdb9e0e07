/*
 * Runs an XUDP packet connection against an in-memory stream whose whole input is prepared
 * beforehand with the mux encoder. A coroutine sends two datagrams and reads until the flow ends.
 * Afterwards the recorded writes are decoded and compared with the frames a server should have
 * received, so both directions are checked without a network.
 */
#include "transport/vless/xudp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/runtime/test_util.h"

namespace tarvok::transport::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace mux = lib::vmess::mux;
using Bytes = std::vector<uint8_t>;

// Serves scripted input, then EOF; records each write.
class ScriptConn final : public net::Conn {
 public:
  explicit ScriptConn(Bytes input) : input_(std::move(input)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // EOF comes only once the input is used up, and from then on every further read gets it again.
    if (pos_ == input_.size()) co_return Fail(lib::runtime::ErrEOF());
    // A few bytes at a time, so frames arrive split.
    size_t n = std::min({buf.size(), input_.size() - pos_, size_t{7}});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    // One element per call, never joined, so the size of writes counts the calls and shows whether
    // a datagram was split or merged.
    writes.emplace_back(p, p + buf.size());
    co_return buf.size();
  }
  Status Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  std::vector<Bytes> writes;

 private:
  asio::any_io_executor ex_ = lib::runtime::testing::SharedRuntime().Next();
  Bytes input_;
  size_t pos_ = 0;
};

lib::mux::session::SocksAddr V4(uint8_t last, uint16_t port) {
  lib::mux::session::SocksAddr a;
  a.type = lib::mux::session::SocksAddr::kIPv4;
  a.ip = {10, 0, 0, last};
  a.port = port;
  return a;
}

TEST(Xudp, DatagramsNameTheirOwnAddresses) {
  const mux::GlobalID id = {1, 2, 3, 4, 5, 6, 7, 8};
  // The server's replies: one naming its source, one naming none (the
  // flow's first destination), then the End of the session.
  mux::FrameMeta keep;
  keep.status = mux::FrameStatus::kKeep;
  keep.network = mux::Network::kUDP;
  keep.target = V4(2, 53);
  Bytes input = *mux::EncodeFrame(keep, Bytes{'a'});
  mux::FrameMeta bare;
  bare.status = mux::FrameStatus::kKeep;
  auto second = *mux::EncodeFrame(bare, Bytes{'b', 'c'});
  input.insert(input.end(), second.begin(), second.end());
  mux::FrameMeta end;
  end.status = mux::FrameStatus::kEnd;
  auto ending = *mux::EncodeFrame(end);
  input.insert(input.end(), ending.begin(), ending.end());

  auto stream = std::make_shared<ScriptConn>(input);
  const auto first = net::Address::IP("udp", lib::netip::MustParseAddrPort("10.0.0.1:53"));
  auto pc = NewXudpPacketConn(stream, first, id);
  // The connection and address are parameters, not captures: parameters are copied into the
  // coroutine's frame, while captures would die with the lambda object at the end of this
  // statement, before the task runs.
  auto task = [](std::shared_ptr<net::packet::EnhancePacketConn> pc, net::Address first) -> asio::awaitable<void> {
    std::string x = "x", y = "y";
    auto w1 = pc->WriteTo(std::as_bytes(std::span(x)), first);
    auto w1_sent = co_await std::move(w1);
    EXPECT_TRUE(w1_sent);
    auto w2 = pc->WriteTo(std::as_bytes(std::span(y)), net::Address::Domain("udp", "b.test", 5353));
    auto w2_sent = co_await std::move(w2);
    EXPECT_TRUE(w2_sent);
    std::vector<std::byte> buf(16);
    auto r1 = pc->ReadFrom(buf);
    auto got1 = co_await std::move(r1);
    EXPECT_TRUE(got1 && got1->size == 1 && got1->from.String() == "10.0.0.2:53");
    auto r2 = pc->WaitReadFrom();
    auto got2 = co_await std::move(r2);
    EXPECT_TRUE(got2 && got2->Data().size() == 2 && got2->From() == first);
    auto r3 = pc->ReadFrom(buf);
    auto ended = co_await std::move(r3);
    EXPECT_FALSE(ended);
    if (!ended) {
      EXPECT_TRUE(Is(ended.error(), lib::runtime::ErrEOF())) << ended.error().Message();
    }
  }(pc, first);
  lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(task));

  // One write per datagram: the first opens the session with the global
  // id, the next is a Keep frame; both name their destination.
  ASSERT_EQ(stream->writes.size(), 2u);
  auto opened = mux::DecodeFrame(stream->writes[0]);
  // Two checks: decoding did not fail, and it found a complete frame.
  ASSERT_TRUE(opened && *opened);
  // The frame accounts for the whole write, so nothing else travelled with the datagram.
  EXPECT_EQ((*opened)->consumed, stream->writes[0].size());
  EXPECT_EQ((*opened)->value.meta.status, mux::FrameStatus::kNew);
  EXPECT_EQ((*opened)->value.meta.global_id, id);
  EXPECT_EQ((*opened)->value.meta.target, V4(1, 53));
  auto kept = mux::DecodeFrame(stream->writes[1]);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->value.meta.status, mux::FrameStatus::kKeep);
  // A domain destination must reach the server as a name, not as an address resolved on this side.
  EXPECT_EQ((*kept)->value.meta.target, lib::mux::session::SocksAddr::Domain("b.test", 5353));
  EXPECT_EQ((*kept)->value.data, Bytes{'y'});
}

}  // namespace
}  // namespace tarvok::transport::vless
