// The server's request codec over requests recorded from our own client
// (AEAD and legacy headers): every split the network may make, every cut,
// and the refusals of strangers, replays and tampered bytes.
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "lib/runtime/test_util.h"
#include "listener/vmess/request.h"

namespace tarvok::listener::vmess {
namespace {

namespace net = common::net;
namespace vm = lib::vmess;

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kAeadId = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kLegacyId = "2a5c4e1e-7b4c-4a0e-9d8e-2f0c9f1b6a11";
constexpr int kAlterIds = 2;

struct Fixture {
  std::shared_ptr<Users> users = std::make_shared<Users>();
  std::shared_ptr<LegacyTable> legacy = std::make_shared<LegacyTable>();

  Fixture() {
    users->list.push_back(User{"aead", vm::UserKey(vm::UserId(kAeadId)), 0});
    users->list.push_back(User{"legacy", vm::UserKey(vm::UserId(kLegacyId)), kAlterIds});
    users->any_legacy = true;
    std::vector<vm::Uuid> ids = vm::AlterIds(vm::UserId(kLegacyId), kAlterIds);
    ids.insert(ids.begin(), vm::UserId(kLegacyId));
    legacy->Reset({{}, ids}, kNow);
  }
  // A fresh replay set unless one is given: a table replays one request.
  RequestCodec Codec(std::shared_ptr<vm::ReplaySet> replay = nullptr, int64_t now = kNow) const {
    return RequestCodec(users, now, replay ? replay : std::make_shared<vm::ReplaySet>(), legacy);
  }
};

// A request with its first body bytes, as our client sends it.
struct Recorded {
  std::string wire;
  size_t header = 0;  // bytes of the header
};

Recorded Record(std::string_view id, int alter_id, int64_t at = kNow) {
  auto client = vm::Client::New(id, "aes-128-gcm", alter_id);
  EXPECT_TRUE(client) << client.error().Message();
  auto session = client->NewSession(vm::Command::kTcp, vm::Address::FromHost("a.test", 443), at);
  EXPECT_TRUE(session) << session.error().Message();
  std::vector<uint8_t> out = session->RequestHeaderBytes();
  Recorded r;
  r.header = out.size();
  const std::string_view payload = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_TRUE(session->RequestBody().Seal(
      std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), out));
  r.wire.assign(out.begin(), out.end());
  return r;
}

std::span<const uint8_t> U(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(VmessRequestCodec, EverySplitOpensTheHeaderAndKeepsTheBodyBytes) {
  const Fixture f;
  struct Case {
    const char* what;
    Recorded recorded;
    size_t user;
    bool legacy;
  };
  const Case cases[] = {
      {"AEAD header", Record(kAeadId, 0), 0, false},
      {"legacy header", Record(kLegacyId, kAlterIds), 1, true},
  };
  for (const Case& c : cases) {
    for (const auto& pieces : net::testing::Splits(c.recorded.wire)) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(pieces.size()) + " pieces");
      RequestCodec codec = f.Codec();
      size_t taken = 0;
      for (const std::string& piece : pieces) {
        if (codec.Finished()) break;
        taken += net::FeedCodec(codec, U(piece));
      }
      ASSERT_TRUE(codec.Finished());
      ASSERT_TRUE(codec.Outcome()) << codec.Outcome().error().Message();
      EXPECT_EQ(codec.Taken(), taken);
      OpenedRequest got = codec.Take();
      EXPECT_EQ(got.user, c.user);
      EXPECT_EQ(got.legacy, c.legacy);
      EXPECT_EQ(got.request.header.address.Host(), "a.test");
      EXPECT_EQ(got.request.header.address.port, 443);
      EXPECT_EQ(got.request.size + 16, c.recorded.header);
      // What came with the header is the body's start, in order.
      EXPECT_EQ(std::string(got.rest.begin(), got.rest.end()),
                c.recorded.wire.substr(c.recorded.header, taken - c.recorded.header));
    }
  }
}

// Under the pump a request cut at any byte is an unexpected end; a
// connection that ends before its first byte ends cleanly.
TEST(VmessRequestCodec, EveryCutUnderThePumpIsUnexpected) {
  const Fixture f;
  for (const Recorded& r : {Record(kAeadId, 0), Record(kLegacyId, kAlterIds)}) {
    for (size_t sent = 0; sent < r.header; ++sent) {
      SCOPED_TRACE(sent);
      std::vector<std::string> chunks;
      if (sent > 0) chunks.push_back(r.wire.substr(0, sent));
      auto conn = std::make_shared<net::testing::ScriptConn>(chunks);
      RequestCodec codec = f.Codec();
      auto pump = net::PumpCodec(conn, &codec);
      auto st = lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(pump));
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), sent == 0 ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF()))
          << st.error().Message();
    }
  }
}

TEST(VmessRequestCodec, StrangersReplaysAndTamperingAreRefused) {
  const Fixture f;
  const Recorded aead = Record(kAeadId, 0);
  const Recorded legacy = Record(kLegacyId, kAlterIds);
  auto tamper = [](std::string wire, size_t at) {
    wire[at] = static_cast<char>(wire[at] ^ 1);
    return wire;
  };
  auto shared = std::make_shared<vm::ReplaySet>();
  struct Case {
    const char* what;
    std::string wire;
    std::shared_ptr<vm::ReplaySet> replay;
    int64_t now;
    std::string error;
  };
  const Case cases[] = {
      {"a stranger's id", Record("00000000-0000-4000-8000-000000000000", 0).wire, nullptr, kNow,
       "vmess: invalid user"},
      {"an auth id from long ago", aead.wire, nullptr, kNow + 1000, "vmess: auth id outside the time window"},
      {"a tampered header", tamper(aead.wire, 20), nullptr, kNow, ""},
      {"first use", aead.wire, shared, kNow, "ok"},
      {"the same auth id again", aead.wire, shared, kNow, "vmess: replayed auth id"},
      {"a legacy request, first use", legacy.wire, shared, kNow, "ok"},
      {"the same legacy request again", legacy.wire, shared, kNow, "vmess: replayed legacy request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestCodec codec = f.Codec(c.replay, c.now);
    net::FeedCodec(codec, U(c.wire));
    ASSERT_TRUE(codec.Finished());
    if (c.error == "ok") {
      EXPECT_TRUE(codec.Outcome()) << codec.Outcome().error().Message();
      continue;
    }
    ASSERT_FALSE(codec.Outcome());
    if (!c.error.empty()) { EXPECT_EQ(codec.Outcome().error().Message(), c.error); }
  }
  // Without users nothing gets in.
  RequestCodec none(nullptr, kNow, std::make_shared<vm::ReplaySet>(), nullptr);
  net::FeedCodec(none, U(aead.wire));
  ASSERT_TRUE(none.Finished());
  ASSERT_FALSE(none.Outcome());
  EXPECT_EQ(none.Outcome().error().Message(), "vmess: no users");
}

}  // namespace
}  // namespace tarvok::listener::vmess
