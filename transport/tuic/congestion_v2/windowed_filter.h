// The best value seen over a sliding window of rounds, kept as the best,
// second-best and third-best samples so that an old best expires into a
// fresh one without a full history.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace tarvok::transport::tuic::congestion_v2 {

// Three-way comparison: positive when a is better than b, 0 when equal.
template <typename S>
using Comparator = std::function<int(const S& a, const S& b)>;

template <typename S>
int MaxFilter(const S& a, const S& b) {
  return a > b ? 1 : (a == b ? 0 : -1);
}

template <typename S, typename T = uint64_t>
class WindowedFilter {
 public:
  struct Sample {
    S sample{};
    T time{};
  };

  WindowedFilter(T window_length, Comparator<S> comparator, S zero = S{}, T zero_time = T{})
      : window_length_(window_length), comparator_(std::move(comparator)), zero_(zero) {
    estimates_.fill(Sample{zero, zero_time});
  }

  // Time differences are taken as unsigned.
  void Update(const S& s, T t) {
    auto after = [](T later, T earlier) { return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier); };
    auto window = static_cast<uint64_t>(window_length_);
    if (comparator_(estimates_[0].sample, zero_) == 0 || comparator_(s, estimates_[0].sample) >= 0 ||
        after(t, estimates_[2].time) > window) {
      estimates_.fill(Sample{s, t});
      return;
    }
    if (comparator_(s, estimates_[1].sample) >= 0) {
      estimates_[1] = estimates_[2] = Sample{s, t};
    } else if (comparator_(s, estimates_[2].sample) >= 0) {
      estimates_[2] = Sample{s, t};
    }
    if (after(t, estimates_[0].time) > window) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Sample{s, t};
      if (after(t, estimates_[0].time) > window) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (estimates_[1].sample == estimates_[0].sample && after(t, estimates_[1].time) > (window >> 2)) {
      estimates_[1] = estimates_[2] = Sample{s, t};
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample && after(t, estimates_[2].time) > (window >> 1)) {
      estimates_[2] = Sample{s, t};
    }
  }

  const S& GetBest() const { return estimates_[0].sample; }
  const std::array<Sample, 3>& Estimates() const { return estimates_; }

 private:
  T window_length_;
  Comparator<S> comparator_;
  S zero_;
  std::array<Sample, 3> estimates_;
};

}  // namespace tarvok::transport::tuic::congestion_v2
