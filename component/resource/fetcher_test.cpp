/*
 * Checks the fetcher's hash comparison, back-off, write-back, pull loop and file watching. Most
 * tests script a vehicle's answers and count its reads and writes, while the file tests use a real
 * file vehicle in a temporary directory. Coroutines run on the engine's runtime while the test
 * thread blocks for their result. Work started by Initial goes on in the background, so those
 * tests poll counters or logs and guard shared values with atomics or a mutex.
 */
#include "component/resource/fetcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "component/resource/testing.h"
#include "component/resource/vehicle.h"
#include "lib/runtime/test_util.h"
#include "log/testing.h"

namespace tarvok::component::resource {
namespace {

using constant::provider::VehicleType;
using lib::runtime::testing::RunOn;
using log::testing::LogCapture;
using testing::TempDir;
using namespace std::chrono_literals;

// A vehicle whose reads are scripted; writes go to its file.
class ScriptedVehicle final : public constant::provider::Vehicle {
 public:
  ScriptedVehicle(VehicleType type, std::string path) : type_(type), path_(std::move(path)) {}

  // Every read from now on answers with this.
  void Answer(Result<VehicleContent> r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }
  // The hash is computed from the bytes, so answering twice with equal bytes looks like unchanged
  // content to the fetcher.
  void AnswerBytes(std::string bytes) {
    VehicleContent c;
    c.hash = common::utils::MakeHash(bytes);
    c.bytes = std::move(bytes);
    Answer(std::move(c));
  }
  int Reads() const { return reads_.load(); }
  int Writes() const { return writes_.load(); }
  void FailWrites(bool fail) { fail_writes_ = fail; }

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  // The known hash is ignored, so absent content is seen only when a test scripts it.
  boost::asio::awaitable<Result<VehicleContent>> Read(Context,
                                                      common::utils::HashType) override {
    reads_++;
    std::lock_guard lock(mu_);
    co_return answer_;
  }
  VehicleType Type() const override { return type_; }
  std::string Url() const override { return ""; }
  boost::asio::awaitable<Status> Write(std::string bytes) override {
    // Counted before the failure check, so Writes includes attempts that failed.
    writes_++;
    if (fail_writes_) co_return lib::runtime::Fail("disk full");
    co_return SafeWrite(path_, bytes);
  }

 private:
  VehicleType type_;
  std::string path_;
  // Guards the answer, which the test thread replaces while a pull loop may be reading it on the
  // runtime.
  std::mutex mu_;
  // A new vehicle fails every read until a test gives it an answer; the back-off table relies on
  // this.
  Result<VehicleContent> answer_ = lib::runtime::Fail("no answer");
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
  std::atomic<bool> fail_writes_{false};
};

// The parser: a value of "bad" fails, anything else is its own value.
struct Counters {
  std::atomic<int> parsed{0};
  std::atomic<int> updates{0};
  std::mutex mu;
  std::string last;
};

// The callbacks hold c by reference, so it has to outlive their calls; the tests declare it before
// the fetcher.
std::shared_ptr<Fetcher<std::string>> Make(std::shared_ptr<constant::provider::Vehicle> v,
                                           Nanos interval, Counters& c) {
  return NewFetcher<std::string>(
      "p", interval, std::move(v),
      [&c](std::string_view bytes) -> Result<std::string> {
        // Failed parses are counted too, since the increment comes before the check for "bad".
        c.parsed++;
        if (bytes == "bad") return lib::runtime::Fail("parse failed");
        return std::string(bytes);
      },
      [&c](const std::string& v) {
        c.updates++;
        std::lock_guard lock(c.mu);
        c.last = v;
      });
}

// Blocks the calling test thread until the coroutine has finished on the runtime.
template <typename T>
T Await(boost::asio::awaitable<T> a) {
  return RunOn(lib::runtime::Runtime::Default().Next(), std::move(a));
}

// Polls up to 1000 times, 10 ms apart, so it gives up after about ten seconds, with one last check
// at the end.
template <typename F>
bool WaitFor(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Sets access and modification time to whole seconds, dropping the fraction, so comparisons must
// allow for that. A failed assertion leaves only this helper, not the calling test.
void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::chrono::system_clock::time_point Mtime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
}

// Truncates and rewrites the file in place, unlike SafeWrite, which replaces it by rename. The
// temporary stream closes at the end of the statement, so the bytes are in the file on return.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Calls Update directly and never Initial, so no pull loop runs and the delays are computed rather
// than slept. For 3600 s the back-off starts at 10 s and doubles: 20 s after one failure, 2560 s
// after eight, and the ninth would be 5120 s but is capped at 3600 s. For 5 s the lower and upper
// bounds are equal, so the delay stays at 5 s.
TEST(FetcherBackoff, DelayTable) {
  struct Case {
    Nanos interval;
    std::vector<Nanos> after_failures;  // the delay after 1, 2, 3 ... failures
  };
  const Case cases[] = {
      {3600s, {20s, 40s, 80s, 160s, 320s, 640s, 1280s, 2560s, 3600s, 3600s}},
      {5s, {5s, 5s, 5s}},
      {10s, {10s, 10s}},
      {30s, {20s, 30s, 30s}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Counters n;
    auto v = std::make_shared<ScriptedVehicle>(VehicleType::kHTTP, dir.File("p.yaml"));
    auto f = Make(v, c.interval, n);
    // With no failures counted yet the delay is the plain interval.
    EXPECT_EQ(detail::RetryDelay(f->Core().Backoff(), c.interval), c.interval);
    for (size_t i = 0; i < c.after_failures.size(); ++i) {
      ASSERT_FALSE(Await(f->Update()));
      EXPECT_EQ(detail::RetryDelay(f->Core().Backoff(), c.interval), c.after_failures[i])
          << "interval " << c.interval.count() << " failure " << i + 1;
    }
    // A parser failure counts as well; the first success resets.
    v->AnswerBytes("bad");
    ASSERT_FALSE(Await(f->Update()));
    v->AnswerBytes("good");
    ASSERT_TRUE(Await(f->Update()));
    EXPECT_EQ(detail::RetryDelay(f->Core().Backoff(), c.interval), c.interval);
  }
}

TEST(Fetcher, UnchangedContentIsNeitherParsedNorWrittenAgain) {
  TempDir dir;
  Counters n;
  auto path = dir.File("p.yaml");
  auto v = std::make_shared<ScriptedVehicle>(VehicleType::kHTTP, path);
  auto f = Make(v, 0s, n);
  v->AnswerBytes("one");
  auto first = Await(f->Update());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->same);
  EXPECT_EQ(first->value, "one");
  EXPECT_EQ(v->Writes(), 1);
  // Backdating by 48 hours makes the later touch visible: a time within the last day can only come
  // from the second load.
  auto old = std::chrono::system_clock::now() - 48h;
  SetMtime(path, old);

  auto second = Await(f->Update());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->same);
  // An unchanged load carries no value, so the typed fetcher returns a default-constructed string.
  EXPECT_EQ(second->value, "");
  EXPECT_EQ(n.parsed.load(), 1);
  EXPECT_EQ(n.updates.load(), 1);
  EXPECT_EQ(v->Writes(), 1);
  // Only the file's times move.
  EXPECT_GT(Mtime(path), old + 24h);
  EXPECT_GT(f->UpdatedAt(), old + 24h);
}

TEST(Fetcher, AbsentContentMeansUnchanged) {
  TempDir dir;
  Counters n;
  auto v = std::make_shared<ScriptedVehicle>(VehicleType::kHTTP, dir.File("p.yaml"));
  auto f = Make(v, 0s, n);
  v->AnswerBytes("one");
  ASSERT_TRUE(Await(f->Update()));
  auto before = f->UpdatedAt();
  // A "not modified" answer whose hash no longer matches (another load won
  // in between): still nothing to parse, and empty content is not taken.
  VehicleContent c;
  c.absent = true;
  c.hash = common::utils::MakeHash("other");
  v->Answer(c);
  auto r = Await(f->Update());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->same);
  EXPECT_EQ(n.parsed.load(), 1);
  // Absent content with another hash neither matches nor is accepted, so the time stays where it
  // was.
  EXPECT_EQ(f->UpdatedAt(), before);
  // Empty but present content is content.
  v->AnswerBytes("");
  auto empty = Await(f->Update());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->same);
  EXPECT_EQ(n.parsed.load(), 2);
}

TEST(Fetcher, FailuresKeepTheCurrentValue) {
  TempDir dir;
  Counters n;
  auto path = dir.File("p.yaml");
  auto v = std::make_shared<ScriptedVehicle>(VehicleType::kHTTP, path);
  auto f = Make(v, 3600s, n);
  v->AnswerBytes("one");
  ASSERT_TRUE(Await(f->Update()));

  v->AnswerBytes("bad");
  auto bad = Await(f->Update());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse failed");
  // The failed parse is the first failure since the successful load reset the count.
  EXPECT_EQ(f->Core().Backoff().Attempt(), 1);

  // A write failure is returned, nothing is accepted, and it is no back-off
  // failure (the parse before it succeeded).
  v->AnswerBytes("two");
  v->FailWrites(true);
  auto unwritten = Await(f->Update());
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().Message(), "disk full");
  // The parse of "two" reset the count from one to zero before the write failed.
  EXPECT_EQ(f->Core().Backoff().Attempt(), 0);
  EXPECT_EQ(n.updates.load(), 1);
  // The hash was not taken, so the same bytes load once writing works.
  v->FailWrites(false);
  auto two = Await(f->Update());
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->same);
  std::lock_guard lock(n.mu);
  EXPECT_EQ(n.last, "two");
}

TEST(Fetcher, InitialPrefersAFreshLocalFile) {
  TempDir dir;
  Counters n;
  auto path = dir.File("p.yaml");
  WriteFile(path, "local");
  // Ten minutes is less than the 3600 s interval, so no refresh is forced.
  auto mtime = std::chrono::system_clock::now() - 10min;
  SetMtime(path, mtime);
  auto v = std::make_shared<ScriptedVehicle>(VehicleType::kHTTP, path);
  // Differs from the local content, so the returned value shows which source was used.
  v->AnswerBytes("remote");
  auto f = Make(v, 3600s, n);
  auto r = Await(f->Initial());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "local");
  // Compared in whole seconds because SetMtime dropped the fraction.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(f->UpdatedAt()),
            std::chrono::floor<std::chrono::seconds>(mtime));
  EXPECT_EQ(v->Reads(), 0);  // the first pull is 50 minutes away
  // Loading the local copy does not write it back.
  EXPECT_EQ(v->Writes(), 0);
}

TEST(Fetcher, InitialForcesARefreshOfAnOldFile) {
  TempDir dir;
  Counters n;
  auto path = dir.File("p.yaml");
  WriteFile(path, "local");
  // Two hours exceeds the 3600 s interval, which is what makes Initial force a refresh.
  SetMtime(path, std::chrono::system_clock::now() - 2h);
  auto v = std::make_shared<ScriptedVehicle>(VehicleType::kHTTP, path);
  v->AnswerBytes("remote");
  // Capturing starts before Initial, because the warning comes from the background loop and could
  // otherwise be missed.
  LogCapture logs;
  auto f = Make(v, 3600s, n);
  auto r = Await(f->Initial());
  ASSERT_TRUE(r);
  // The old copy is still returned at once; the remote content arrives later through the callback.
  EXPECT_EQ(*r, "local");
  // The forced pull and the first timed one (computed from the old time).
  ASSERT_TRUE(WaitFor([&] { return v->Reads() >= 2; }));
  EXPECT_TRUE(logs.HasLine("[Provider] p not updated for a long time, force refresh"));
  ASSERT_TRUE(WaitFor([&] { return logs.HasLine("[Provider] p's content update"); }));
  std::lock_guard lock(n.mu);
  EXPECT_EQ(n.last, "remote");
}

TEST(Fetcher, InitialWithoutFileFetchesOnceWhenNoInterval) {
  TempDir dir;
  Counters n;
  // The directory sub does not exist yet, so keeping the download also shows that SafeWrite
  // creates missing parents.
  auto path = dir.File("sub/p.yaml");
  auto v = std::make_shared<ScriptedVehicle>(VehicleType::kHTTP, path);
  v->AnswerBytes("remote");
  auto f = Make(v, 0s, n);
  auto r = Await(f->Initial());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "remote");
  // A zero interval starts no pull loop, so the count stays at the single read made by Initial.
  EXPECT_EQ(v->Reads(), 1);
  // The download is kept in the vehicle's file.
  std::ifstream in(path);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "remote");

  v->Answer(lib::runtime::Fail("connection refused"));
  Counters m;
  auto g = Make(std::make_shared<ScriptedVehicle>(VehicleType::kHTTP, dir.File("q.yaml")), 0s, m);
  auto failed = Await(g->Initial());
  EXPECT_FALSE(failed);
  // There was no local file and no accepted load, so the time keeps its initial zero value.
  EXPECT_EQ(g->UpdatedAt(), std::chrono::system_clock::time_point{});
}

TEST(Fetcher, PullsEveryIntervalUntilClosed) {
  TempDir dir;
  Counters n;
  auto v = std::make_shared<ScriptedVehicle>(VehicleType::kHTTP, dir.File("p.yaml"));
  v->AnswerBytes("remote");
  auto f = Make(v, 20ms, n);
  ASSERT_TRUE(Await(f->Initial()));
  // One read belongs to Initial, so reaching four proves that the loop has pulled at least three
  // times.
  ASSERT_TRUE(WaitFor([&] { return v->Reads() >= 4; }));
  ASSERT_TRUE(f->Close());
  // Lets a pull that was already running when Close was called finish before the count is taken.
  std::this_thread::sleep_for(100ms);
  int after = v->Reads();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(v->Reads(), after);
  EXPECT_EQ(n.updates.load(), 1);  // the same content every time
}

TEST(Fetcher, FileVehicleFollowsItsFile) {
  TempDir dir;
  Counters n;
  auto path = dir.File("rules.yaml");
  WriteFile(path, "bad");
  // For a file vehicle the interval starts no timed pulls; later loads come from the watcher.
  auto f = Make(NewFileVehicle(path), 3600s, n);
  // The file is read twice (as local copy, then through the vehicle) and
  // fails both times; the watcher runs all the same.
  auto r = Await(f->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse failed");
  WriteFile(path, "fixed");
  ASSERT_TRUE(WaitFor([&] { return n.updates.load() >= 1; }));
  {
    std::lock_guard lock(n.mu);
    EXPECT_EQ(n.last, "fixed");
  }
  // Replaced by rename, as editors do.
  ASSERT_TRUE(SafeWrite(path, "renamed"));
  ASSERT_TRUE(WaitFor([&] { return n.updates.load() >= 2; }));
  std::lock_guard lock(n.mu);
  EXPECT_EQ(n.last, "renamed");
}

TEST(Fetcher, SideUpdateWritesIntoTheFile) {
  TempDir dir;
  Counters n;
  auto path = dir.File("rules.yaml");
  WriteFile(path, "old");
  auto f = Make(NewFileVehicle(path), 0s, n);
  // Loads "old" and starts the watcher, which may also notice the write below. Such a reload finds
  // the hash already accepted and parses nothing.
  ASSERT_TRUE(Await(f->Initial()));
  auto r = Await(f->SideUpdate("pushed"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->same);
  EXPECT_EQ(r->value, "pushed");
  // File vehicles do not write back what they read, but pushed bytes did not come from the file
  // and have to be stored there.
  std::ifstream in(path);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "pushed");
  // The first push left its hash behind, so equal bytes are now reported as unchanged.
  auto again = Await(f->SideUpdate("pushed"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same);
  (void)f->Close();
}

}  // namespace
}  // namespace tarvok::component::resource
