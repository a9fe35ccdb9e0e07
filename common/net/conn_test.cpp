#include "common/net/conn.h"

#include <gtest/gtest.h>

#include "common/net/errors.h"
#include "common/net/wrapper.h"

namespace tarvok::common::net {
namespace {

using lib::runtime::ErrTimeout;

// A connection that does nothing; the chain tests only look at its type.
class NullConn : public Conn {
 public:
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override { co_return 0; }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_return b.size();
  }
  Status Close() override { return {}; }
  Address LocalAddr() const override { return {}; }
  Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return {}; }
};

class HalfClosable : public NullConn, public WriteCloser {
 public:
  Status CloseWrite() override { return {}; }
};

class Passing : public ConnWrapper {
 public:
  Passing(std::shared_ptr<Conn> inner, bool replaceable)
      : ConnWrapper(std::move(inner)), replaceable_(replaceable) {}
  bool ReaderReplaceable() const override { return replaceable_; }
  bool WriterReplaceable() const override { return replaceable_; }

 private:
  bool replaceable_;
};

TEST(ConnChain, FindsCapabilityAlongUpstream) {
  auto inner = std::make_shared<HalfClosable>();
  auto outer = std::make_shared<Passing>(std::make_shared<Passing>(inner, false), false);
  EXPECT_EQ(FindCapability<WriteCloser>(outer.get()), static_cast<WriteCloser*>(inner.get()));
  EXPECT_EQ(FindCapability<EarlyConn>(outer.get()), nullptr);
  auto plain = std::make_shared<Passing>(std::make_shared<NullConn>(), true);
  EXPECT_EQ(FindCapability<WriteCloser>(plain.get()), nullptr);
}

TEST(ConnChain, UnwrapStopsAtFirstWrapperThatCannotBeBypassed) {
  auto inner = std::make_shared<NullConn>();
  auto middle = std::make_shared<Passing>(inner, false);
  auto outer = std::make_shared<Passing>(middle, true);
  EXPECT_EQ(UnwrapReader(outer.get()), middle.get());
  EXPECT_EQ(UnwrapWriter(middle.get()), middle.get());
  auto all = std::make_shared<Passing>(std::make_shared<Passing>(inner, true), true);
  EXPECT_EQ(UnwrapReader(all.get()), inner.get());
}

TEST(Address, TextForms) {
  struct Case {
    Address addr;
    std::string network, text;
  } cases[] = {
      {Address::IP("tcp", "127.0.0.1", 80), "tcp", "127.0.0.1:80"},
      {Address::IP("udp", "::1", 53), "udp", "[::1]:53"},
      {Address::Domain("tcp", "example.com", 443), "tcp", "example.com:443"},
      {Address::Unix("/tmp/s.sock"), "unix", "/tmp/s.sock"},
      {Address::Custom("pipe", "pipe"), "pipe", "pipe"},
      {Address(), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.addr.Network(), c.network);
    EXPECT_EQ(c.addr.String(), c.text);
  }
  auto raw = Address::IP("udp", "1.2.3.4", 5);
  auto custom = Address::Custom("vmess", "conn-1", raw);
  EXPECT_EQ(custom.RawAddr(), raw);
  EXPECT_FALSE(Address() == raw);
}

TEST(OpError, FormatsLikeTheNetworkStackAndKeepsTheCause) {
  auto src = Address::IP("tcp", "127.0.0.1", 5000);
  auto dst = Address::IP("tcp", "127.0.0.1", 80);
  auto e = OpError("read", "tcp", src, dst, ErrTimeout());
  EXPECT_EQ(e.Message(), "read tcp 127.0.0.1:5000->127.0.0.1:80: i/o timeout");
  EXPECT_TRUE(Is(e, ErrTimeout()));
  EXPECT_TRUE(e.Timeout());
  EXPECT_EQ(OpError("write", "pipe", {}, {}, ErrTimeout()).Message(), "write pipe: i/o timeout");
  EXPECT_EQ(OpError("dial", "tcp", {}, dst, ErrTimeout()).Message(),
            "dial tcp 127.0.0.1:80: i/o timeout");
}

}  // namespace
}  // namespace tarvok::common::net
