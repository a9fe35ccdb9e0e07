/*
 * Keeps a sliding bitmap of taken counters, so that a repeat, or a counter too far behind the
 * highest, is refused.
 */
#include "lib/wireguard/replay.h"

namespace tarvok::lib::wireguard {

void ReplayWindow::Reset() {
  bits_.fill(0);
  last_ = 0;
}

bool ReplayWindow::Accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  uint64_t next = counter + 1;
  if (next > last_) {
    // Moving ahead: clear the words the window slides over.
    uint64_t old_word = last_ == 0 ? 0 : (last_ - 1) / 64;
    uint64_t new_word = counter / 64;
    if (last_ == 0) {
      bits_.fill(0);
    } else {
      // After counter 64, counter 200 moves from word 1 to word 3, so words 2 and 3 are cleared.
      uint64_t steps = new_word - old_word;
      if (steps >= kWords) {
        bits_.fill(0);
      } else {
        for (uint64_t i = 1; i <= steps; ++i) bits_[(old_word + i) % kWords] = 0;
      }
    }
    last_ = next;
  } else if (last_ - next >= kSize) {
    return false;  // too old
  }
  // The window is one word shorter than the bitmap, so an old counter still accepted never shares
  // a word with the newest.
  uint64_t& word = bits_[(counter / 64) % kWords];
  uint64_t bit = uint64_t{1} << (counter % 64);
  if (word & bit) return false;  // seen
  word |= bit;
  return true;
}

}  // namespace tarvok::lib::wireguard
