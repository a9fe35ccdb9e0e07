/*
 * Checks the VLESS byte layouts and the connections built on them against byte strings written out
 * by hand. The codec tests run requests and responses through net::FeedCodec and compare both the
 * result and the number of bytes taken, which shows whether payload was swallowed. The connection
 * tests put a ScriptConn underneath, so the input is fixed beforehand and the writes can be
 * inspected afterwards. Coroutines are run to their end through Drive or RunOn, which lets the
 * test bodies stay ordinary synchronous code.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/net/wrappers.h"
#include "common/testutil/bytes.h"
#include "common/utils/uuid.h"
#include "lib/runtime/test_util.h"
#include "transport/vless/conn.h"
#include "transport/vless/vless.h"

namespace tarvok::transport::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using common::testutil::Bytes;
using common::testutil::Cat;

Bytes B(std::string_view s) { return common::testutil::Str(s); }

const UUID kUser = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                    0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};
Bytes U() { return Bytes(kUser.begin(), kUser.end()); }

// A connection that serves scripted input and records every write as one
// piece, so the tests see how many writes a message took.
class ScriptConn final : public net::Conn {
 public:
  ScriptConn(asio::any_io_executor ex, Bytes input) : ex_(std::move(ex)), input_(std::move(input)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Once the script is used up every further read reports EOF; a connection built with empty
    // input does so from the first read.
    if (pos_ == input_.size()) co_return Fail(lib::runtime::ErrEOF());
    // Gives as much as fits, so with a large buffer a response header and the payload behind it
    // arrive in a single read.
    size_t n = std::min(buf.size(), input_.size() - pos_);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    // Copies the bytes, since the caller's buffer need not outlive the call. Each call adds one
    // element, even for an empty buffer.
    writes.emplace_back(p, p + buf.size());
    co_return buf.size();
  }
  Status Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

  size_t Consumed() const { return pos_; }
  std::vector<Bytes> writes;

 private:
  asio::any_io_executor ex_;
  Bytes input_;
  size_t pos_ = 0;
};

asio::any_io_executor Ex() { return lib::runtime::testing::SharedRuntime().Next(); }

template <typename T>
T Drive(asio::awaitable<T> task) {
  return lib::runtime::testing::RunOn(Ex(), std::move(task));
}

// Takes the data by value so that the coroutine frame owns it; the span handed to Write then stays
// valid while the write is suspended.
asio::awaitable<Result<size_t>> WriteAll(std::shared_ptr<net::Conn> c, Bytes data) {
  auto writing = c->Write(std::as_bytes(std::span(data)));
  co_return co_await std::move(writing);
}
// Performs a single read of at most n bytes and trims the buffer to what arrived, so callers can
// compare the result directly with the expected bytes.
asio::awaitable<Result<Bytes>> ReadSome(std::shared_ptr<net::Conn> c, size_t n) {
  Bytes buf(n);
  auto reading = c->Read(std::as_writable_bytes(std::span(buf)));
  auto got = co_await std::move(reading);
  if (!got) co_return Fail(got.error());
  buf.resize(*got);
  co_return buf;
}

// Tries the text as an IP address with port first, then as a domain split at its last colon:
// "example.com:80" gives the host "example.com" and port 80. Results are dereferenced unchecked,
// so the text must be well formed. The network is "tcp" even for UDP, because DstAddrFrom takes
// that choice from its flag and not from the address.
DstAddr Dst(std::string_view text, bool udp = false) {
  auto ap = lib::netip::ParseAddrPort(text);
  if (ap) return *DstAddrFrom(net::Address::IP("tcp", *ap), udp);
  auto colon = text.rfind(':');
  return *DstAddrFrom(net::Address::Domain("tcp", std::string(text.substr(0, colon)),
                                           static_cast<uint16_t>(std::stoi(std::string(text.substr(colon + 1))))),
                      udp);
}

TEST(VlessCodec, RequestBytes) {
  DstAddr mux;
  mux.Mux = true;
  mux.UDP = true;  // mux wins
  // In protocol buffers 0x0a is the key of field 1 with a length-delimited value, and 16 is the
  // length of the flow name. That makes 18 bytes, the add-on length expected in the vision case
  // below.
  const Bytes vision_addons = Cat({{0x0a, 16}, B(kFlowVision)});
  struct Case {
    std::string name;
    std::optional<Addons> addons;
    DstAddr dst;
    Bytes want;
  };
  // Ports are expected high byte first: 443 is 0x01 0xbb, 80 is 0x00 0x50 and 53 is 0x00 0x35. The
  // zero after the user is the add-on length, and the byte behind it the command.
  std::vector<Case> cases = {
      {"tcp to 1.2.3.4:443", std::nullopt, Dst("1.2.3.4:443"),
       Cat({{0}, U(), {0, 1, 0x01, 0xbb, 1, 1, 2, 3, 4}})},
      {"11-byte domain", std::nullopt, Dst("example.com:80"),
       Cat({{0}, U(), {0, 1, 0x00, 0x50, 2, 11}, B("example.com")})},
      {"ipv6 udp", std::nullopt, Dst("[2001:db8::1]:53", true),
       Cat({{0}, U(), {0, 2, 0x00, 0x35, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})},
      {"mux ends after the command", std::nullopt, mux, Cat({{0}, U(), {0, 3}})},
      {"empty add-ons are no bytes", Addons{}, Dst("1.2.3.4:443"),
       Cat({{0}, U(), {0, 1, 0x01, 0xbb, 1, 1, 2, 3, 4}})},
      {"vision add-ons", Addons{std::string(kFlowVision), ""}, Dst("1.2.3.4:443"),
       Cat({{0}, U(), {18}, vision_addons, {1, 0x01, 0xbb, 1, 1, 2, 3, 4}})},
  };
  for (const auto& c : cases) {
    auto got = EncodeRequest(kUser, c.addons, c.dst);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // The server's codec reads back what was sent, taking no byte more.
    Bytes with_payload = Cat({*got, B("payload")});
    RequestCodec codec;
    size_t taken = net::FeedCodec(codec, with_payload);
    ASSERT_TRUE(codec.Finished()) << c.name;
    ASSERT_TRUE(codec.Outcome()) << c.name << ": " << codec.Outcome().error().Message();
    // Payload follows the header in the input, so a codec that read ahead would show a larger
    // count here.
    EXPECT_EQ(taken, got->size()) << c.name;
    EXPECT_EQ(codec.Value().User, kUser);
    // Absent and empty add-ons look the same on the wire, so both come back as a default Addons.
    EXPECT_EQ(codec.Value().Addons, c.addons.value_or(Addons{})) << c.name;
    DstAddr want = c.dst;
    if (want.Mux) {
      // Only the mux command is sent, so the UDP flag set on the original cannot come back; the
      // expected value is rebuilt without it.
      want = DstAddr();
      want.Mux = true;
    }
    EXPECT_EQ(codec.Value().Destination, want) << c.name;
    // Every split gives the same result.
    RequestCodec bytewise;
    size_t fed = 0;
    // Feeds one byte per call, so every field longer than a byte is filled over several Commit
    // calls. The loop stops once the codec is finished, which leaves fed as the header's length.
    for (size_t i = 0; i < with_payload.size() && !bytewise.Finished(); ++i) {
      fed += net::FeedCodec(bytewise, std::span(with_payload).subspan(i, 1));
    }
    EXPECT_EQ(fed, got->size()) << c.name;
    EXPECT_EQ(bytewise.Value().Destination, codec.Value().Destination) << c.name;
  }
  // A domain of 256 bytes cannot be stated.
  EXPECT_FALSE(DstAddrFrom(net::Address::Domain("tcp", std::string(256, 'a'), 1), false));
}

TEST(VlessCodec, RequestRefusals) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
    size_t taken;  // bytes read before the refusal
  };
  // The counts follow the fields. A wrong version stops after 1 byte. An address type is known
  // after 1 + 16 + 1 + 1 + 3 = 22. Add-ons of length 2 end at 1 + 16 + 1 + 2 = 20; they announce a
  // 5-byte string with nothing behind it, so parsing fails and the last input byte stays unread.
  std::vector<Case> cases = {
      {"version 1, before the UUID", Cat({{1}, U()}), "unknown version: 1", 1},
      {"unknown address type", Cat({{0}, U(), {0, 1, 0, 80, 4, 1, 2, 3, 4}}), "unknown address type: 4", 22},
      {"add-ons that do not decode", Cat({{0}, U(), {2, 0x0a, 5, 1}}), "vless: bad add-ons", 20},
  };
  for (const auto& c : cases) {
    RequestCodec codec;
    size_t taken = net::FeedCodec(codec, c.bytes);
    ASSERT_TRUE(codec.Finished()) << c.name;
    ASSERT_FALSE(codec.Outcome()) << c.name;
    EXPECT_EQ(codec.Outcome().error().Message(), c.error) << c.name;
    EXPECT_EQ(taken, c.taken) << c.name;
  }
  // Unknown commands still carry a destination; refusing them is the
  // service's part.
  RequestCodec codec;
  net::FeedCodec(codec, Cat({{0}, U(), {0, 9, 0, 80, 1, 1, 2, 3, 4}}));
  ASSERT_TRUE(codec.Finished() && codec.Outcome());
  // Command 9 comes through unchanged, and the destination behind it is parsed as for TCP.
  EXPECT_EQ(codec.Value().Command, 9);
  EXPECT_EQ(ToAddress(codec.Value().Destination, "tcp").String(), "1.2.3.4:80");
}

TEST(VlessCodec, Response) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;  // empty: accepted
    size_t taken;
  };
  // The 'p' stands for payload and must stay unread in each case. Skipping add-ons takes 2 + 3 = 5
  // bytes; a wrong version is noticed only after both head bytes are in, hence 2 and not 1.
  std::vector<Case> cases = {
      {"plain", {0, 0, 'p'}, "", 2},
      {"three add-on bytes skipped", {0, 3, 'x', 'y', 'z', 'p'}, "", 5},
      {"version 1", {1, 0, 'p'}, "unexpected response version", 2},
  };
  for (const auto& c : cases) {
    ResponseCodec codec;
    size_t taken = net::FeedCodec(codec, c.bytes);
    ASSERT_TRUE(codec.Finished()) << c.name;
    EXPECT_EQ(taken, c.taken) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(codec.Outcome()) << c.name;
    } else {
      ASSERT_FALSE(codec.Outcome()) << c.name;
      EXPECT_EQ(codec.Outcome().error().Message(), c.error) << c.name;
    }
  }
}

TEST(VlessConn, FirstWriteCarriesTheRequestAndFirstReadTheResponse) {
  auto client = NewClient("b831381d-6324-4d53-ad4f-8cda48b30811", std::nullopt);
  ASSERT_TRUE(client);
  // A user given as UUID text is parsed to its bytes; the headroom test below covers text that is
  // no UUID.
  EXPECT_EQ((*client)->User(), kUser);
  // The reply holds a response with three add-on bytes and then "hi", so one read of the carrier
  // can contain header and payload together.
  auto carrier = std::make_shared<ScriptConn>(Ex(), Bytes{0, 3, 'x', 'y', 'z', 'h', 'i'});
  auto conn = (*client)->StreamConn(carrier, Dst("1.2.3.4:443"));
  ASSERT_TRUE(conn);
  // Nothing has been written or read yet: the request is still owed and the response still
  // expected, so neither direction may bypass this connection.
  EXPECT_TRUE(net::NeedHandshake(conn->get()));
  EXPECT_FALSE((*conn)->ReaderReplaceable());
  EXPECT_FALSE((*conn)->WriterReplaceable());

  ASSERT_TRUE(Drive(WriteAll(*conn, B("GET"))));
  ASSERT_TRUE(Drive(WriteAll(*conn, B("more"))));
  // Two writes for two messages: the request shares the first with "GET" instead of going out on
  // its own, and the second message passes unchanged.
  ASSERT_EQ(carrier->writes.size(), 2u);
  EXPECT_EQ(carrier->writes[0], Cat({{0}, U(), {0, 1, 0x01, 0xbb, 1, 1, 2, 3, 4}, B("GET")}));
  EXPECT_EQ(carrier->writes[1], B("more"));
  EXPECT_FALSE(net::NeedHandshake(conn->get()));
  // Writing is free of framing as soon as the request is out, while reading becomes so only after
  // the response has been removed, as checked below.
  EXPECT_TRUE((*conn)->WriterReplaceable());

  auto first = Drive(ReadSome(*conn, 16));
  ASSERT_TRUE(first);
  // Up to 16 bytes were asked for, but the five bytes of the response are stripped and only the
  // payload is returned.
  EXPECT_EQ(*first, B("hi"));
  EXPECT_TRUE((*conn)->ReaderReplaceable());
  EXPECT_EQ((*conn)->Upstream(), carrier.get());

  // An empty first write sends the bare request.
  auto bare_carrier = std::make_shared<ScriptConn>(Ex(), Bytes{1, 0});
  DstAddr mux;
  mux.Mux = true;
  auto bare = (*client)->StreamConn(bare_carrier, mux);
  ASSERT_TRUE(bare);
  ASSERT_TRUE(Drive(WriteAll(*bare, {})));
  ASSERT_EQ(bare_carrier->writes.size(), 1u);
  // A mux request without add-ons is 1 + 16 + 1 + 1 = 19 bytes, with no port or address.
  EXPECT_EQ(bare_carrier->writes[0].size(), 19u);
  // The carrier answers with version 1. The write before it succeeded, so the refusal shows up at
  // the first read.
  auto refused = Drive(ReadSome(*bare, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unexpected response version");
}

TEST(VlessConn, WriteBufferUsesHeadroom) {
  auto client = *NewClient("any text", std::nullopt);
  // Text that is not a UUID is turned into a version 5 UUID, derived by name from a
  // default-constructed UUID as namespace.
  EXPECT_EQ(client->User(), common::utils::NewUUIDV5(common::utils::UUID(), "any text").Bytes());
  auto carrier = std::make_shared<ScriptConn>(Ex(), Bytes{});
  auto conn = *client->StreamConn(carrier, Dst("a.test:1"));
  // Writes "ok" from a 64-byte buffer with the given number of bytes kept free in front, the space
  // into which a header can be placed without moving the payload.
  auto write = [](std::shared_ptr<net::Conn> c, size_t headroom) -> asio::awaitable<Status> {
    auto buf = common::buf::Buffer::New(64);
    buf.ReserveHeader(headroom);
    std::memcpy(buf.Extend(2).data(), "ok", 2);
    auto writing = c->WriteBuffer(std::move(buf));
    co_return co_await std::move(writing);
  };
  // The request for a.test:1 is 19 + 2 + 1 + 1 + 6 = 29 bytes, so it fits into 32 bytes of
  // headroom. The next write carries no header and gets by with none.
  ASSERT_TRUE(Drive(write(conn, 32)));
  ASSERT_TRUE(Drive(write(conn, 0)));
  ASSERT_EQ(carrier->writes.size(), 2u);
  const Bytes user(client->User().begin(), client->User().end());
  EXPECT_EQ(carrier->writes[0], Cat({{0}, user, {0, 1, 0, 1, 2, 6}, B("a.test"), B("ok")}));
  EXPECT_EQ(carrier->writes[1], B("ok"));

  // A header that does not fit the headroom is copied in front instead.
  auto carrier2 = std::make_shared<ScriptConn>(Ex(), Bytes{});
  auto conn2 = *client->StreamConn(carrier2, Dst("a.test:1"));
  ASSERT_TRUE(Drive(write(conn2, 4)));
  ASSERT_EQ(carrier2->writes.size(), 1u);
  // Both ways must put the same bytes on the wire in a single write, so the amount of headroom
  // cannot be noticed by the peer.
  EXPECT_EQ(carrier2->writes[0], carrier->writes[0]);
}

TEST(VlessConn, ServerConnPutsTheResponseInFront) {
  auto stream = std::make_shared<ScriptConn>(Ex(), B("request"));
  auto conn = NewServerConn(stream);
  // The server side has no header to remove from its input, so reads can bypass it from the start;
  // writes cannot until the response has gone out.
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_FALSE(conn->WriterReplaceable());
  auto got = Drive(ReadSome(conn, 16));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, B("request"));
  // Reading alone must not send the response; it waits for the first reply bytes and goes out in
  // one write with them.
  EXPECT_TRUE(stream->writes.empty());
  ASSERT_TRUE(Drive(WriteAll(conn, B("reply"))));
  ASSERT_TRUE(Drive(WriteAll(conn, B("again"))));
  ASSERT_EQ(stream->writes.size(), 2u);
  EXPECT_EQ(stream->writes[0], Cat({{0, 0}, B("reply")}));
  EXPECT_EQ(stream->writes[1], B("again"));
  EXPECT_TRUE(conn->WriterReplaceable());
}

TEST(VlessConn, VisionIsOnlyTheExactFlow) {
  // Other flows never wrap the stream; the client sends them as given.
  auto other = *NewClient("u", Addons{"xtls-qmvt-vision-udp443", ""});
  auto carrier = std::make_shared<ScriptConn>(Ex(), Bytes{});
  auto conn = other->StreamConn(carrier, Dst("1.2.3.4:1"));
  ASSERT_TRUE(conn);
  // The carrier directly below the connection shows that no further layer was put between them for
  // this longer flow name.
  EXPECT_EQ((*conn)->Upstream(), carrier.get());
}

TEST(VlessPacket, FramesBothWays) {
  const net::Address dst = net::Address::IP("udp", lib::netip::MustParseAddrPort("8.8.8.8:53"));
  // Frames to read: 5 bytes, an empty one, 4 bytes for a 3-byte buffer,
  // then 2 bytes.
  Bytes input = {0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 4, 'l', 'o', 'n', 'g', 0, 2, 'o', 'k'};
  auto stream = std::make_shared<ScriptConn>(Ex(), input);
  auto pc = NewPacketConn(stream, dst);
  // Everything the coroutine uses is passed as a parameter, which its frame keeps. Captures would
  // live in the temporary lambda, which is gone before RunOn starts the task.
  auto task = [](std::shared_ptr<net::packet::EnhancePacketConn> pc,
                 net::Address dst) -> asio::awaitable<void> {
    std::string five = "hello";
    // The target differs from dst on purpose: the frame has no room for an address, so the write
    // expected at the end is just the length and "hello".
    auto w1 = pc->WriteTo(std::as_bytes(std::span(five)), net::Address::IP("udp", lib::netip::MustParseAddrPort("9.9.9.9:1")));
    auto w1_sent = co_await std::move(w1);
    // EXPECT is used throughout because the ASSERT macros contain a plain return, which a
    // coroutine does not allow. Results are therefore tested before their error is read.
    EXPECT_TRUE(w1_sent);
    auto w2 = pc->WriteTo({}, dst);
    auto w2_sent = co_await std::move(w2);
    EXPECT_TRUE(w2_sent);
    // One byte past the limit, 65536, has no two-byte length. The final count of two writes shows
    // that nothing of it reached the stream.
    std::vector<std::byte> big(kMaxPacketSize + 1);
    auto w3 = pc->WriteTo(big, dst);
    auto refused = co_await std::move(w3);
    EXPECT_FALSE(refused);

    std::vector<std::byte> buf(16);
    auto r1 = pc->ReadFrom(buf);
    auto got1 = co_await std::move(r1);
    // The sender reported is the destination given to NewPacketConn, as a frame names none.
    EXPECT_TRUE(got1 && got1->size == 5 && got1->from == dst);
    auto r2 = pc->WaitReadFrom();
    auto got2 = co_await std::move(r2);
    // A frame of length 0 is a valid empty datagram and must not be mistaken for the end of the
    // stream.
    EXPECT_TRUE(got2 && got2->Data().empty() && got2->From() == dst);
    // The next frame holds 4 bytes, one more than fits here; the read must fail rather than return
    // a shortened datagram.
    std::vector<std::byte> small(3);
    auto r3 = pc->ReadFrom(small);
    auto got3 = co_await std::move(r3);
    EXPECT_FALSE(got3);
    if (!got3) {
      EXPECT_EQ(got3.error().Message(), "short buffer");
    }
    // The long frame went whole: the next read is the next frame.
    auto r4 = pc->WaitReadFrom();
    auto got4 = co_await std::move(r4);
    EXPECT_TRUE(got4 && got4->Data().size() == 2);
    auto r5 = pc->ReadFrom(buf);
    auto ended = co_await std::move(r5);
    EXPECT_FALSE(ended);
    if (!ended) {
      // The input ends exactly between two frames, which has to surface as a plain EOF.
      EXPECT_TRUE(Is(ended.error(), lib::runtime::ErrEOF()));
    }
  }(pc, dst);
  lib::runtime::testing::RunOn(Ex(), std::move(task));
  ASSERT_EQ(stream->writes.size(), 2u);
  EXPECT_EQ(stream->writes[0], Cat({{0, 5}, B("hello")}));
  EXPECT_EQ(stream->writes[1], (Bytes{0, 0}));
}

}  // namespace
}  // namespace tarvok::transport::vless
