// The early sender's integer-only windowed max filter: signed samples and
// signed round times; empty (and reset) while its best entry's time is 0.
#pragma once

#include <array>
#include <cstdint>

namespace tarvok::transport::tuic::congestion {

// With times that don't go backwards, the three entries keep samples non-increasing and times
// non-decreasing from index 0 to 2, so a runner-up is ready when the best one ages out.
class WindowedFilter {
 public:
  struct Sample {
    int64_t sample = 0;
    int64_t time = 0;
  };

  explicit WindowedFilter(int64_t window_length) : windowLength_(window_length) {}

  void Update(int64_t s, int64_t t) {
    // Differences wrap like the early sender's other 64-bit arithmetic.
    auto after = [](int64_t later, int64_t earlier) {
      return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
    };
    // A tie with the best also resets, which renews its time. If even the newest entry is older
    // than the window, none is worth keeping.
    if (estimates_[0].time == 0 || MaxFilter(s, estimates_[0].sample) ||
        after(t, estimates_[2].time) > windowLength_) {
      estimates_.fill(Sample{s, t});
      return;
    }
    if (MaxFilter(s, estimates_[1].sample)) {
      estimates_[1] = estimates_[2] = Sample{s, t};
    } else if (MaxFilter(s, estimates_[2].sample)) {
      estimates_[2] = Sample{s, t};
    }
    // The runners-up move up and the new sample fills the gap; a second shift follows if the
    // promoted entry has expired too.
    if (after(t, estimates_[0].time) > windowLength_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Sample{s, t};
      if (after(t, estimates_[0].time) > windowLength_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    // Equal neighbours give no real runner-up, so a later, lower sample takes the slot. With
    // window 10 and 100 stored at time 1, 80 at time 4 fills slots 1 and 2, since 3 > 2.
    if (estimates_[1].sample == estimates_[0].sample && after(t, estimates_[1].time) > (windowLength_ >> 2)) {
      estimates_[1] = estimates_[2] = Sample{s, t};
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample && after(t, estimates_[2].time) > (windowLength_ >> 1)) {
      estimates_[2] = Sample{s, t};
    }
  }

  int64_t GetBest() const { return estimates_[0].sample; }
  const std::array<Sample, 3>& Estimates() const { return estimates_; }

 private:
  static bool MaxFilter(int64_t a, int64_t b) { return a >= b; }
  int64_t windowLength_;
  std::array<Sample, 3> estimates_{};
};

}  // namespace tarvok::transport::tuic::congestion
