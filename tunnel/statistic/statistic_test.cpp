/*
 * Checks the manager's counting and JSON, then the TCP tracker over a real socket pair. Most cases
 * use a local Manager whose ticker is never started, so per-second figures change just when the
 * test calls Tick. The tracker tests send a fixed exchange through a tracker with Exchange and
 * compare its own counts with the manager's. The request hook and memory reader are process-wide,
 * so a test that installs one removes it again.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "common/net/wrapper.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/testing.h"
#include "tunnel/statistic/tracker.h"

namespace tarvok::tunnel::statistic {
namespace {

namespace net = common::net;
using net::testing::Await;
using net::testing::Bytes;
using testing::ChainConn;

// Supplies the two values a tracker copies from a rule, its type and its payload; they come back
// in the snapshot as "DomainSuffix" and the payload text.
class FakeRule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "DIRECT"; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override {
    return {};
  }
  std::string Payload() const override { return "example.com"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainSuffix; }
};

// The comparison is on the exact text, so it also fixes the key order. Memory is 0 because nothing
// has called Memory() on this manager.
TEST(Manager, SnapshotOfEmptyTableHasNullConnections) {
  Manager m;
  m.PushUploaded(5, constant::Chain{"DIRECT"});
  m.PushDownloaded(7, constant::Chain{"DIRECT"});
  EXPECT_EQ(m.Snapshot().MarshalJSON(),
            R"({"downloadTotal":7,"uploadTotal":5,"connections":null,"memory":0})");
}

TEST(Manager, ProxiedCountsFollowTheFinalHop) {
  struct Case {
    constant::Chain chain;
    bool proxied;
  };
  const Case cases[] = {
      {constant::Chain{"DIRECT"}, false},
      {constant::Chain{"DIRECT", "Group"}, false},
      {constant::Chain{"node-a", "Group"}, true},
      {constant::Chain{}, true},
  };
  for (const auto& c : cases) {
    // A fresh manager for each chain keeps one case's bytes out of the next one's totals.
    Manager m;
    m.PushUploaded(10, c.chain);
    m.PushDownloaded(20, c.chain);
    EXPECT_EQ(m.Total(false), std::make_pair(int64_t{10}, int64_t{20}));
    EXPECT_EQ(m.Total(true), c.proxied ? std::make_pair(int64_t{10}, int64_t{20})
                                       : std::make_pair(int64_t{0}, int64_t{0}))
        << c.chain.String();
    // Per-second figures show up after the tick only.
    EXPECT_EQ(m.Current(false), std::make_pair(int64_t{0}, int64_t{0}));
    m.Tick();
    EXPECT_EQ(m.Current(false), std::make_pair(int64_t{10}, int64_t{20}));
    // Nothing was pushed since the last tick, so the figures fall from (10, 20) back to zero while
    // the totals stay.
    m.Tick();
    EXPECT_EQ(m.Current(false), std::make_pair(int64_t{0}, int64_t{0}));
  }
}

// The figure goes from 0 with no reader, to 4096 from a working one, and stays at 4096 when the
// next reader fails.
TEST(Manager, MemoryKeepsLastGoodFigure) {
  Manager m;
  EXPECT_EQ(m.Memory(), 0u);
  SetMemoryReader([] { return lib::runtime::Result<uint64_t>(4096); });
  EXPECT_EQ(m.Memory(), 4096u);
  SetMemoryReader([] { return lib::runtime::Result<uint64_t>(lib::runtime::Fail("boom")); });
  EXPECT_EQ(m.Memory(), 4096u);
  // Without this the failing reader would stay installed for later tests in the process.
  SetMemoryReader(nullptr);
}

// Five bytes go up and ten come down, so swapped directions would show in the counts. Exchange
// repeats both lengths as literals, which must change together with these strings.
const std::string kHello = "hello";
const std::string kTen = "abcdefghij";

// Sends kHello from the tracker to the peer and kTen back. It uses EXPECT because the ASSERT
// macros contain a plain return, which a coroutine does not allow.
boost::asio::awaitable<void> Exchange(std::shared_ptr<constant::Conn> t,
                                      std::shared_ptr<net::Conn> peer) {
  auto writing = t->Write(Bytes(kHello));
  auto wr = co_await std::move(writing);
  EXPECT_TRUE(wr.has_value());
  std::array<std::byte, 16> buf;
  size_t got = 0;
  // A stream may deliver the bytes in pieces, so each read continues behind what has arrived. A
  // failed read leaves the loop, and the count check below reports the shortfall.
  while (got < 5) {
    auto reading = peer->Read(std::span(buf).subspan(got));
    auto r = co_await std::move(reading);
    if (!r) break;
    got += *r;
  }
  EXPECT_EQ(got, 5u);
  auto w2 = peer->Write(Bytes(kTen));
  auto wrote = co_await std::move(w2);
  EXPECT_TRUE(wrote.has_value());
  got = 0;
  while (got < 10) {
    auto reading = t->Read(std::span(buf).subspan(got));
    auto r = co_await std::move(reading);
    if (!r) break;
    got += *r;
  }
  EXPECT_EQ(got, 10u);
}

// Follows one tracker from creation to Close: 3 bytes counted at the start plus 5 written make 8
// up, and 10 read make 10 down, in the tracker and in the manager alike.
TEST(Tracker, CountsJoinsLeavesAndResets) {
  net::testing::Worker w;
  auto pair = net::testing::TcpPair(w.ex(), w.ex());
  Manager m;
  int hooked = 0;
  // The hook captures locals by reference, so it has to be removed before this test returns; that
  // happens right after the one tracker is made.
  SetRequestHook([&](const std::shared_ptr<Tracker>& t) {
    ++hooked;
    EXPECT_EQ(m.Get(t->ID()), nullptr);  // the hook runs before the table sees it
  });
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  md->DstPort = 443;
  FakeRule rule;
  auto conn = std::make_shared<ChainConn>(pair.client, constant::Chain{"node-a"});
  auto t = NewTCPTracker(conn, m, md, &rule, 3, 0, true);
  SetRequestHook(nullptr);
  EXPECT_EQ(hooked, 1);
  // The factory returns the connection interface; ID and Info belong to Tracker, a separate base
  // of the same object, hence the cast across.
  auto tracker = std::dynamic_pointer_cast<Tracker>(t);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(m.Get(tracker->ID()), tracker);
  EXPECT_EQ(md->RemoteDst, "example.com");
  EXPECT_EQ(m.Total(true), std::make_pair(int64_t{3}, int64_t{0}));

  Await(w.ex(), Exchange(t, pair.server));
  EXPECT_EQ(tracker->Info()->UploadTotal.load(), 8);
  EXPECT_EQ(tracker->Info()->DownloadTotal.load(), 10);
  EXPECT_EQ(m.Total(false), std::make_pair(int64_t{8}, int64_t{10}));
  EXPECT_EQ(m.Total(true), std::make_pair(int64_t{8}, int64_t{10}));

  // The snapshot: one connection with its record, counts, chain and rule.
  auto snap = boost::json::parse(m.Snapshot().MarshalJSON()).as_object();
  auto& conns = snap.at("connections").as_array();
  ASSERT_EQ(conns.size(), 1u);
  auto& c = conns[0].as_object();
  std::vector<std::string> keys;
  for (auto& kv : c) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start",
                                            "chains", "rule", "rulePayload"}));
  EXPECT_EQ(c.at("id").as_string(), tracker->ID());
  EXPECT_EQ(c.at("upload").as_int64(), 8);
  EXPECT_EQ(c.at("download").as_int64(), 10);
  EXPECT_EQ(boost::json::serialize(c.at("chains")), R"(["node-a"])");
  EXPECT_EQ(c.at("rule").as_string(), "DomainSuffix");
  EXPECT_EQ(c.at("rulePayload").as_string(), "example.com");
  EXPECT_EQ(c.at("metadata").as_object().at("remoteDestination").as_string(), "example.com");
  // The per-connection event is written without the object: same bytes,
  // with and without a metadata record.
  std::string direct;
  tracker->Info()->AppendJSON(direct);
  EXPECT_EQ(direct, boost::json::serialize(tracker->Info()->ToJSON()));
  // With no metadata both writers must give an empty object, and the quote in the rule name puts
  // their escaping to the test.
  TrackerInfo bare;
  bare.Rule = "q\"uote";
  direct.clear();
  bare.AppendJSON(direct);
  EXPECT_EQ(direct, boost::json::serialize(bare.ToJSON()));

  // A reset zeroes the engine's totals; the connection keeps its own.
  m.ResetStatistic();
  EXPECT_EQ(m.Total(false), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(tracker->Info()->UploadTotal.load(), 8);

  // A relay that bypasses the tracker reports through the counters.
  auto* rc = dynamic_cast<net::ReadCounter*>(t.get());
  auto* wc = dynamic_cast<net::WriteCounter*>(t.get());
  ASSERT_NE(rc, nullptr);
  ASSERT_NE(wc, nullptr);
  // Reads count as download and writes as upload, while Total returns (upload, download); after
  // the reset above this gives (50, 100).
  rc->CountRead(100);
  wc->CountWrite(50);
  EXPECT_EQ(m.Total(false), std::make_pair(int64_t{50}, int64_t{100}));
  // The tracker declares its reader replaceable, so unwrapping goes past it and ends at the
  // ChainConn it wraps.
  EXPECT_EQ(net::UnwrapReader(t.get()), conn.get());

  EXPECT_TRUE(t->Close().has_value());
  EXPECT_EQ(m.Get(tracker->ID()), nullptr);
  EXPECT_EQ(m.Count(), 0);
  (void)pair.server->Close();
}

// With push off, the tracker still counts from its initial values, 3 + 5 = 8 up and 4 + 10 = 14
// down, but the manager's totals stay at zero. The null rule leaves the rule name empty.
TEST(Tracker, WithoutPushOnlyTheTrackerCounts) {
  net::testing::Worker w;
  auto pair = net::testing::TcpPair(w.ex(), w.ex());
  Manager m;
  auto conn = std::make_shared<ChainConn>(pair.client, constant::Chain{"node-a"});
  auto t = NewTCPTracker(conn, m, std::make_shared<constant::Metadata>(), nullptr, 3, 4, false);
  Await(w.ex(), Exchange(t, pair.server));
  auto tracker = std::dynamic_pointer_cast<Tracker>(t);
  EXPECT_EQ(tracker->Info()->UploadTotal.load(), 8);
  EXPECT_EQ(tracker->Info()->DownloadTotal.load(), 14);
  EXPECT_EQ(m.Total(false), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(tracker->Info()->Rule, "");
  (void)t->Close();
  (void)pair.server->Close();
}

}  // namespace
}  // namespace tarvok::tunnel::statistic
