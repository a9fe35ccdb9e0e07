/*
 * These tests pin down four things: how wrapper chains are searched and unwrapped, how addresses
 * print, how operation errors print and keep their cause, and how message readers report an end of
 * stream. The chain tests stack small wrappers over a connection without behaviour and compare the
 * pointers that come back. The reader test plays scripted chunks followed by a chosen error
 * through each reader, running every case on an event loop of its own.
 */
#include "common/net/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/errors.h"
#include "common/net/testing.h"
#include "common/net/wrapper.h"

namespace tarvok::common::net {
namespace {

using lib::runtime::ErrEOF;
using lib::runtime::ErrTimeout;
using lib::runtime::ErrUnexpectedEOF;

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

// Offers the capability through a second base class beside the connection, so a search that starts
// from an Endpoint pointer has to cross from one base to the other to find it.
class HalfClosable : public NullConn, public WriteCloser {
 public:
  Status CloseWrite() override { return {}; }
};

// One flag answers for both directions, so a chain built from this wrapper can be bypassed for
// reading and writing alike, or for neither.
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
  // Neither wrapper is replaceable, yet the search still has to reach the innermost connection:
  // finding a capability follows Upstream alone and ignores whether a wrapper may be skipped.
  auto outer = std::make_shared<Passing>(std::make_shared<Passing>(inner, false), false);
  // The cast picks the WriteCloser part of the object, whose address can differ from that of its
  // connection part; the search must return exactly that pointer.
  EXPECT_EQ(FindCapability<WriteCloser>(outer.get()), static_cast<WriteCloser*>(inner.get()));
  EXPECT_EQ(FindCapability<EarlyConn>(outer.get()), nullptr);
  auto plain = std::make_shared<Passing>(std::make_shared<NullConn>(), true);
  // Here the walk runs off the end of the chain: the innermost connection wraps nothing, its
  // Upstream is null, and the search gives null.
  EXPECT_EQ(FindCapability<WriteCloser>(plain.get()), nullptr);
}

TEST(ConnChain, UnwrapStopsAtFirstWrapperThatCannotBeBypassed) {
  auto inner = std::make_shared<NullConn>();
  auto middle = std::make_shared<Passing>(inner, false);
  auto outer = std::make_shared<Passing>(middle, true);
  // The outer wrapper lets itself be skipped, but the middle one does not, so the walk ends there
  // and never looks at the connection below it.
  EXPECT_EQ(UnwrapReader(outer.get()), middle.get());
  // A wrapper that cannot be bypassed is its own answer, even when it is the starting point.
  EXPECT_EQ(UnwrapWriter(middle.get()), middle.get());
  auto all = std::make_shared<Passing>(std::make_shared<Passing>(inner, true), true);
  // With both wrappers replaceable the walk takes two steps and stops at the innermost connection,
  // which keeps the default answer of not being replaceable.
  EXPECT_EQ(UnwrapReader(all.get()), inner.get());
}

// An IPv6 host is put in brackets so that its own colons stay apart from the one before the port,
// and a default address gives empty text for both the network and the address.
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
  // A custom address can carry another one behind its own text, and RawAddr must hand that one
  // back equal to what was given.
  auto custom = Address::Custom("vmess", "conn-1", raw);
  EXPECT_EQ(custom.RawAddr(), raw);
  EXPECT_FALSE(Address() == raw);
}

TEST(OpError, FormatsLikeTheNetworkStackAndKeepsTheCause) {
  auto src = Address::IP("tcp", "127.0.0.1", 5000);
  auto dst = Address::IP("tcp", "127.0.0.1", 80);
  auto e = OpError("read", "tcp", src, dst, ErrTimeout());
  EXPECT_EQ(e.Message(), "read tcp 127.0.0.1:5000->127.0.0.1:80: i/o timeout");
  // The added text must not hide the cause: callers recognise a timeout through Is and Timeout(),
  // not by the message.
  EXPECT_TRUE(Is(e, ErrTimeout()));
  EXPECT_TRUE(e.Timeout());
  // Empty addresses leave no trace in the message, and with only a destination, as in the dial
  // case below, the arrow goes too.
  EXPECT_EQ(OpError("write", "pipe", {}, {}, ErrTimeout()).Message(), "write pipe: i/o timeout");
  EXPECT_EQ(OpError("dial", "tcp", {}, dst, ErrTimeout()).Message(),
            "dial tcp 127.0.0.1:80: i/o timeout");
}


enum class Reader { kFull, kAtLeast, kRest };

struct MessageReadCase {
  const char* name;
  // An empty list makes the very first read fail with `end`.
  std::vector<std::string> chunks;  // one per read, then `end`
  Error end;
  Reader reader;
  size_t size;  // of the caller's buffer
  size_t min;   // for kAtLeast
  const char* want;  // the bytes read, or null for a failure
  const Error* want_err;
};

// Every message reader keeps one contract: the peer's clean close between
// messages stays a clean end, a close inside a message is a cut, and other
// failures are not renamed.
TEST(ReadMessage, EndOfStreamIsCleanOnlyBetweenMessages) {
  // The cases point at these locals through want_err, so they have to outlive the table; the last
  // check also compares those pointers by address.
  const Error eof = ErrEOF();
  const Error cut = ErrUnexpectedEOF();
  const Error timeout = ErrTimeout();
  // Take a full read of 4 with the single chunk "ab": the first read brings the count to 2, the
  // second meets the end, and since 2 is above zero the result is a cut. The "at least" case with
  // "abc" stops after one read, because 3 already passes the minimum of 2.
  const MessageReadCase cases[] = {
      {"whole in one read", {"abcd"}, eof, Reader::kFull, 4, 0, "abcd", nullptr},
      {"whole over reads", {"a", "bc", "d"}, eof, Reader::kFull, 4, 0, "abcd", nullptr},
      {"end before the first byte", {}, eof, Reader::kFull, 4, 0, nullptr, &eof},
      {"end after some bytes", {"ab"}, eof, Reader::kFull, 4, 0, nullptr, &cut},
      {"other failure after some bytes", {"ab"}, timeout, Reader::kFull, 4, 0, nullptr, &timeout},
      {"nothing asked, nothing read", {}, eof, Reader::kFull, 0, 0, "", nullptr},
      {"at least: one read may bring more", {"abc"}, eof, Reader::kAtLeast, 4, 2, "abc", nullptr},
      {"at least: reads until the minimum", {"a", "b"}, eof, Reader::kAtLeast, 4, 2, "ab", nullptr},
      {"at least: end before the first byte", {}, eof, Reader::kAtLeast, 4, 2, nullptr, &eof},
      {"at least: end short of the minimum", {"a"}, eof, Reader::kAtLeast, 4, 2, nullptr, &cut},
      {"rest: whole", {"x", "y"}, eof, Reader::kRest, 2, 0, "xy", nullptr},
      {"rest: end before its first byte", {}, eof, Reader::kRest, 2, 0, nullptr, &cut},
      {"rest: other failure kept", {}, timeout, Reader::kRest, 2, 0, nullptr, &timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<testing::ScriptConn>(c.chunks, c.end);
    std::vector<std::byte> buf(c.size);
    // The lambda captures nothing and takes what it needs as parameters, which are copied into the
    // coroutine's frame. The span still points into the vector outside, which lives until the loop
    // below has run.
    auto run = [](std::shared_ptr<testing::ScriptConn> conn, std::span<std::byte> buf, Reader reader,
                  size_t min) -> boost::asio::awaitable<Result<size_t>> {
      switch (reader) {
        case Reader::kFull: {
          auto reading = ReadFull(*conn, buf);
          auto st = co_await std::move(reading);
          if (!st) co_return lib::runtime::Fail(st.error());
          // ReadFull reports only success, and success means the whole buffer was filled, so its
          // size stands in for the count and all three readers can be checked alike.
          co_return buf.size();
        }
        case Reader::kAtLeast: {
          auto reading = ReadAtLeast(*conn, buf, min);
          co_return co_await std::move(reading);
        }
        case Reader::kRest: {
          auto reading = ReadRest(*conn, buf);
          auto st = co_await std::move(reading);
          if (!st) co_return lib::runtime::Fail(st.error());
          co_return buf.size();
        }
      }
      co_return size_t{0};
    };
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, run(conn, buf, c.reader, c.min), boost::asio::use_future);
    // The coroutine makes progress only inside run(), on this thread, so run() has to come before
    // get(), which would otherwise wait for ever.
    io.run();
    auto got = done.get();
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      // Only the bytes reported as read are compared, since an "at least" read may leave the end
      // of the buffer unfilled.
      EXPECT_EQ(testing::Text(std::span(buf).first(*got)), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.want_err)) << got.error().Message();
      // A clean end or a timeout must not match the cut error as well, which the check above alone
      // would let through.
      if (c.want_err != &cut) {
        EXPECT_FALSE(Is(got.error(), cut)) << got.error().Message();
      }
    }
  }
}

}  // namespace
}  // namespace tarvok::common::net
