// The receive counter window of one session: a counter is taken once, and
// only while it is no more than the window size behind the highest taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvok::lib::wireguard {

class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 2048 - 64;  // usable counters behind the highest
  // Counters at or past this are refused: the session must be rekeyed.
  static constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

  // True when counter is fresh, and records it. Call only after the message
  // authenticated, so forged counters cannot move the window.
  bool Accept(uint64_t counter);
  void Reset();

 private:
  static constexpr size_t kWords = 2048 / 64;
  std::array<uint64_t, kWords> bits_{};
  uint64_t last_ = 0;  // highest counter taken + 1; 0 = none yet
};

}  // namespace tarvok::lib::wireguard
