// The control channel served in this process with a fake engine behind the
// hub's interfaces, driven by the same user-interface code as core itself.
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/hub.h"
#include "core/methods.h"
#include "core/server.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "tools/corectl/corectl.h"

namespace tarvok::tests {
namespace {

namespace cc = tools::corectl;
namespace json = boost::json;
using namespace std::chrono_literals;

// Proxies whose names start with "p" exist; each test waits for the gate
// and reports its "delay" event the way the engine's URL-test hook does.
class FakeTester final : public core::DelayTester {
 public:
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  lib::runtime::Event gate;

  std::string DefaultTestURL() const override { return "http://default.test/"; }

  boost::asio::awaitable<std::optional<Result<uint16_t>>> URLTest(
      std::string name, std::string url, lib::runtime::Context ctx) override {
    if (name.empty() || name[0] != 'p') co_return std::nullopt;
    int now = ++running;
    int seen = max_running.load();
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    auto waiting = gate.Wait();
    co_await std::move(waiting);
    --running;
    uint16_t delay = ctx.Err() ? 0 : 42;
    core::PushDelay(url, name, delay);
    if (delay == 0) co_return Result<uint16_t>(lib::runtime::Fail("timeout"));
    co_return Result<uint16_t>(delay);
  }
};

class FakeHub final : public core::Hub {
 public:
  explicit FakeHub(std::shared_ptr<FakeTester> t) : tester_(std::move(t)) {}
  void Register(core::MethodTable&) override {}
  std::shared_ptr<core::DelayTester> Tester() override { return tester_; }

 private:
  std::shared_ptr<FakeTester> tester_;
};

boost::asio::awaitable<void> Serve(core::DialTarget target,
                                   std::shared_ptr<const core::MethodTable> table,
                                   std::shared_ptr<std::promise<Status>> done) {
  auto serving = core::StartServer(std::move(target), std::move(table));
  auto ended = co_await std::move(serving);
  done->set_value(std::move(ended));
}

// One served control connection.
struct Served {
  std::shared_ptr<FakeTester> tester = std::make_shared<FakeTester>();
  std::optional<cc::UiListener> ui;
  std::optional<cc::UiConn> conn;
  std::future<Status> ended;

  Served() {
    auto l = cc::UiListener::ListenTCP();
    EXPECT_TRUE(l);
    ui.emplace(std::move(*l));
    FakeHub hub(tester);
    auto done = std::make_shared<std::promise<Status>>();
    ended = done->get_future();
    Spawn(Runtime::Default().Next(),
          Serve(core::ParseDialTarget(ui->Argument()), core::NewMethodTable(hub), done));
    auto c = ui->Accept(30s);
    EXPECT_TRUE(c);
    conn.emplace(std::move(*c));
  }
  ~Served() {
    tester->gate.Set();
    conn->Close();
    if (ended.valid()) {
      EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
    }
  }
};

json::object Parse(const std::string& line) {
  json::error_code ec;
  json::value v = json::parse(line, ec);
  EXPECT_FALSE(ec) << "torn or bad line: " << line.substr(0, 200);
  return v.is_object() ? v.get_object() : json::object();
}

std::string TestParams(std::string name, int timeout_ms) {
  json::object p;
  p["proxy-name"] = name;
  p["timeout"] = timeout_ms;
  return json::serialize(p);
}

TEST(ControlLatencyTests, TwoHundredAtOnceRunFiftyAtATimeAndEachGetsOneReply) {
  Served s;
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    // Every fifth names no proxy; the rest wait at the gate.
    std::string name = (i % 5 == 4) ? "missing" + std::to_string(i) : "p" + std::to_string(i);
    ASSERT_TRUE(s.conn->SendAction(std::to_string(i), "asyncTestDelay",
                                   json::string(TestParams(name, 60000))));
  }
  // The 40 missing names reply at once; the tests fill the 50 slots.
  std::map<std::string, json::object> replies;
  int delay_events = 0;
  auto read_one = [&] {
    auto line = s.conn->ReadLine(30s);
    ASSERT_TRUE(line) << line.error().Message();
    auto obj = Parse(*line);
    if (obj["method"] == "message") {
      EXPECT_EQ(obj["data"].at("type"), "delay");
      ++delay_events;
      return;
    }
    std::string id(obj["id"].as_string());
    EXPECT_TRUE(replies.emplace(id, obj).second) << "second reply to " << id;
  };
  // Replies to missing names take a slot for a moment, so wait for the tests
  // to hold all 50 slots before counting.
  for (int i = 0; i < 6000 && s.tester->running.load() < core::kMaxConcurrentTests; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s.tester->running.load(), core::kMaxConcurrentTests);
  s.tester->gate.Set();
  while (replies.size() < kRequests) read_one();
  while (delay_events < 160) read_one();
  EXPECT_EQ(s.tester->max_running.load(), core::kMaxConcurrentTests);

  for (int i = 0; i < kRequests; ++i) {
    auto& r = replies[std::to_string(i)];
    EXPECT_EQ(r["method"], "asyncTestDelay");
    EXPECT_EQ(r["code"], 0);
    auto delay = json::parse(r["data"].as_string()).as_object();
    if (i % 5 == 4) {
      EXPECT_EQ(json::serialize(delay),
                R"({"url":"","name":"missing)" + std::to_string(i) + R"(","value":-1})");
    } else {
      EXPECT_EQ(json::serialize(delay), R"({"url":"http://default.test/","name":"p)" +
                                            std::to_string(i) + R"(","value":42})");
    }
  }
  // No line is left over: a probe's reply comes next.
  ASSERT_TRUE(s.conn->SendAction("probe", "stopLog", nullptr));
  auto probe = s.conn->ReadLine(30s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(cc::ReplyId(*probe), "probe");
}

TEST(ControlLatencyTests, ParameterTexts) {
  Served s;
  s.tester->gate.Set();
  struct Case {
    json::value data;
    std::string reply;
  };
  const Case cases[] = {
      {json::string("not json"), R"("")"},
      {json::string(R"({"proxy-name":"p1","timeout":1.5})"), R"("")"},
      {json::value(7), R"("")"},
      {json::string(TestParams("p1", 0)),
       R"("{\"url\":\"http://default.test/\",\"name\":\"p1\",\"value\":-1}")"},
      {json::string(R"({"Proxy-Name":"p2","TEST-URL":"http://x/","timeout":1000,"extra":1})"),
       R"("{\"url\":\"http://x/\",\"name\":\"p2\",\"value\":42}")"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.data));
    std::string rid = std::to_string(++id);
    ASSERT_TRUE(s.conn->SendAction(rid, "asyncTestDelay", c.data));
    auto reply = s.conn->ReadReply(rid, 30s, [](const std::string&) {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::serialize(Parse(*reply)["data"]), c.reply);
  }
}

TEST(ControlWriter, ConcurrentLargeLinesNeverTear) {
  Served s;
  s.tester->gate.Set();
  constexpr int kThreads = 8, kPerThread = 60, kRequests = 20;
  const std::string payload(32 * 1024, 'e');
  const std::string big_name = "p" + std::string(100 * 1024, 'n');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        json::object data;
        data["sender"] = t;
        data["seq"] = i;
        data["payload"] = payload;
        core::PushEvent(core::Message{"request", std::move(data)});
      }
    });
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(s.conn->SendAction("r" + std::to_string(i), "asyncTestDelay",
                                   json::string(TestParams(big_name, 60000))));
  }
  std::map<int, int> next_seq;
  int replies = 0, events = 0, delays = 0;
  while (replies < kRequests || delays < kRequests || events < kThreads * kPerThread) {
    auto line = s.conn->ReadLine(30s);
    ASSERT_TRUE(line) << line.error().Message() << " after " << events << " events";
    auto obj = Parse(*line);
    ASSERT_FALSE(obj.empty());
    if (obj["method"] != "message") {
      ++replies;
      continue;
    }
    auto& msg = obj["data"].as_object();
    if (msg["type"] == "delay") {
      EXPECT_EQ(msg["data"].at("name").as_string().size(), big_name.size());
      ++delays;
      continue;
    }
    auto& d = msg["data"].as_object();
    EXPECT_EQ(d["payload"].as_string().size(), payload.size());
    int sender = static_cast<int>(d["sender"].as_int64());
    // One sender's events keep their order.
    EXPECT_EQ(d["seq"].as_int64(), next_seq[sender]++);
    ++events;
  }
  for (auto& th : threads) th.join();
}

TEST(ControlWriter, StalledInterfaceDropsEventsButNotReplies) {
  Served s;
  // Nobody reads: pushing far more than the queue and the socket buffers
  // hold must return at once instead of waiting for the reader.
  constexpr int kEvents = 20000;
  const std::string payload(1024, 'x');
  std::thread pusher([&] {
    for (int i = 0; i < kEvents; ++i) {
      core::PushEvent(core::Message{"request", json::string(payload)});
    }
  });
  pusher.join();
  ASSERT_TRUE(s.conn->SendAction("after", "stopLog", nullptr));
  int events = 0;
  for (;;) {
    auto line = s.conn->ReadLine(30s);
    ASSERT_TRUE(line) << line.error().Message();
    if (cc::ReplyId(*line) == "after") break;
    Parse(*line);
    ++events;
  }
  EXPECT_GT(events, 0);
  EXPECT_LT(events, kEvents);
}

// Events that come while the writer holds back for more still go out
// without any later line to carry them, in the order they were pushed, and
// ahead of a reply queued after them. Steps: 'e' pushes an event, 'w' reads
// until every event pushed so far has come, 'q' sends a request and reads
// until its reply, which must follow every event pushed before it.
TEST(ControlWriter, EventsHeldBackForMoreAllArriveInOrder) {
  const char* cases[] = {"ew", "ewew", "ewewewew", "ewq", "eqe", "qewe", "eeeeeq", "ewqeeq"};
  for (std::string steps : cases) {
    SCOPED_TRACE(steps);
    Served s;
    // The first reply shows the channel is the process's: events pushed
    // before it would go nowhere.
    ASSERT_TRUE(s.conn->SendAction("ready", "stopLog", nullptr));
    ASSERT_TRUE(s.conn->ReadReply("ready", 30s, [](const std::string&) {}));
    int pushed = 0, seen = 0, requests = 0;
    auto take = [&](const std::string& line) {
      auto obj = Parse(line);
      ASSERT_EQ(obj["method"], "message") << line;
      auto& msg = obj["data"].as_object();
      ASSERT_EQ(msg["type"], "request");
      EXPECT_EQ(msg["data"].as_int64(), seen);
      ++seen;
    };
    for (char step : steps + "w") {
      if (step == 'e') {
        core::PushEvent(core::Message{"request", json::value(pushed++)});
      } else if (step == 'w') {
        while (seen < pushed) {
          auto line = s.conn->ReadLine(30s);
          ASSERT_TRUE(line) << line.error().Message() << " with " << seen << " of " << pushed;
          take(*line);
        }
      } else {
        const std::string id = "q" + std::to_string(requests++);
        const int before = pushed;
        ASSERT_TRUE(s.conn->SendAction(id, "stopLog", nullptr));
        auto reply = s.conn->ReadReply(id, 30s, take);
        ASSERT_TRUE(reply) << reply.error().Message();
        EXPECT_GE(seen, before);
      }
    }
    EXPECT_EQ(seen, pushed);
  }
}

TEST(ControlLog, ForwardsEventsAtOrAboveTheLevel) {
  Served s;
  log::SetLevel(log::LogLevel::kInfo);
  ASSERT_TRUE(s.conn->SendAction("1", "startLog", nullptr));
  ASSERT_TRUE(s.conn->ReadReply("1", 30s, [](const std::string&) {}));
  log::Debugln("probe-debug");
  log::Infoln("probe-info");
  for (;;) {
    auto line = s.conn->ReadLine(30s);
    ASSERT_TRUE(line);
    auto obj = Parse(*line);
    ASSERT_EQ(obj["method"], "message");
    auto& msg = obj["data"].as_object();
    ASSERT_EQ(msg["type"], "log");
    auto& ev = msg["data"].as_object();
    ASSERT_NE(ev["Payload"], "probe-debug");
    if (ev["Payload"] == "probe-info") {
      EXPECT_EQ(ev["LogLevel"], "info");
      break;
    }
  }
  // After stopLog nothing more is forwarded.
  ASSERT_TRUE(s.conn->SendAction("2", "stopLog", nullptr));
  ASSERT_TRUE(s.conn->ReadReply("2", 30s, [](const std::string&) {}));
  log::Infoln("probe-after-stop");
  ASSERT_TRUE(s.conn->SendAction("3", "stopLog", nullptr));
  auto reply = s.conn->ReadReply("3", 30s, [](const std::string& other) {
    EXPECT_EQ(other.find("probe-after-stop"), std::string::npos);
  });
  ASSERT_TRUE(reply);
}

TEST(ControlServer, ClosingTheInterfaceEndsTheServerWithTestsStillRunning) {
  auto s = std::make_unique<Served>();
  ASSERT_TRUE(s->conn->SendAction("1", "asyncTestDelay", json::string(TestParams("p1", 60000))));
  for (int i = 0; i < 2000 && s->tester->running.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  s->conn->Close();
  EXPECT_EQ(s->ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(s->ended.get());
  // The test still running finishes into a closed channel; it has to be done
  // before this process exits.
  s->tester->gate.Set();
  for (int i = 0; i < 6000 && core::TestSlotsInUse() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(core::TestSlotsInUse(), 0);
}

}  // namespace
}  // namespace tarvok::tests
