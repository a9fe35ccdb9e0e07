/*
 * Checks that registrations stay separate, that a stuck callback delays no other, and that a
 * closer may outlive its list. Emit returns without waiting for its callbacks, so in the tests
 * that check calls the callbacks record into a Calls object, and the test body waits there for an
 * expected count before it compares.
 */
#include "common/utils/callback.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace tarvok::common::utils {
namespace {

// Counts calls and lets a test wait for a number of them.
class Calls {
 public:
  void Add(int v) {
    std::lock_guard lock(mu_);
    values_.push_back(v);
    cv_.notify_all();
  }
  // The values once n calls arrived (bounded wait).
  std::vector<int> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // A call that never comes ends the wait after 20 s with fewer values, so the caller's
    // comparison fails instead of the test hanging.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return values_.size() >= n; });
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> values_;
};

TEST(Callback, DuplicateRegistrationsAreCalledAndClosedSeparately) {
  Callback<int> cb;
  Calls calls;
  auto fn = [&calls](int v) { calls.Add(v); };
  auto c1 = cb.Register(fn);
  auto c2 = cb.Register(fn);
  cb.Emit(1);
  EXPECT_EQ(calls.WaitFor(2), (std::vector<int>{1, 1}));

  EXPECT_TRUE(c1.Close());
  EXPECT_TRUE(c1.Close());  // a second close removes nothing more
  // The copy shares c1's state, whose closed flag is already set, so the list entry is not erased
  // again.
  auto copy = c1;
  EXPECT_TRUE(copy.Close());
  cb.Emit(2);
  // Three in total: two from the first Emit and one from c2.
  auto got = calls.WaitFor(3);
  EXPECT_EQ(got, (std::vector<int>{1, 1, 2}));

  EXPECT_TRUE(c2.Close());
  cb.Emit(3);  // no callbacks left
  Callback<int> empty;
  empty.Emit(4);
  EXPECT_TRUE(CallbackCloser().Close());
}

TEST(Callback, BlockedCallbackHoldsUpNothing) {
  Callback<int> cb;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  Calls calls;
  auto blocker = cb.Register([&](int v) {
    {
      std::unique_lock lock(gate_mu);
      gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
    calls.Add(v * 100);
  });
  cb.Emit(1);
  // While the first callback blocks: register, emit again, close.
  auto other = cb.Register([&](int v) { calls.Add(v); });
  // Reaches both callbacks: the new one records 2 without waiting, the blocked one records 200
  // once the gate opens.
  cb.Emit(2);
  EXPECT_EQ(calls.WaitFor(1), std::vector<int>{2});
  EXPECT_TRUE(other.Close());
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  auto got = calls.WaitFor(3);
  // The two blocked tasks may finish in either order once released.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{2, 100, 200}));
  EXPECT_TRUE(blocker.Close());
}

TEST(Callback, CloserOutlivingItsListIsHarmless) {
  CallbackCloser closer;
  {
    Callback<int> cb;
    // The closer holds only a weak pointer to the list, so its Close after this scope finds no
    // list and leaves the stale iterator alone.
    closer = cb.Register([](int) {});
  }
  EXPECT_TRUE(closer.Close());
}

}  // namespace
}  // namespace tarvok::common::utils
