// Per-packet records addressed by packet number, stored inline in a ring
// that starts at 256 slots and doubles when full. Slot i belongs to packet
// firstPacket + i; numbers skipped by the sender leave absent slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvok::transport::tuic::congestion_v2 {

template <typename T>
class packetNumberIndexedQueue {
 public:
  // A jump in packet numbers this large is refused rather than filled with
  // absent slots, so the ring stays bounded whatever the sender does.
  static constexpr int64_t kMaxGap = 1 << 16;

  packetNumberIndexedQueue() : ring_(256) {}

  // Appends the record of number; refuses -1 and numbers not above the last.
  bool Emplace(int64_t number, const T& entry) {
    if (number < 0) return false;
    if (number_of_present_ == 0 && size_ == 0) {
      Push(true, entry);
      number_of_present_ = 1;
      first_packet_ = number;
      return true;
    }
    int64_t last = first_packet_ + static_cast<int64_t>(size_) - 1;
    if (number <= last) return false;
    if (number - last - 1 > kMaxGap) return false;
    for (int64_t n = last + 1; n < number; ++n) Push(false, T{});
    Push(true, entry);
    ++number_of_present_;
    return true;
  }

  // The record of number, readable and writable in place; null when absent.
  T* GetEntry(int64_t number) {
    if (number < 0 || size_ == 0 || number < first_packet_ ||
        number >= first_packet_ + static_cast<int64_t>(size_)) {
      return nullptr;
    }
    Slot& s = At(static_cast<size_t>(number - first_packet_));
    return s.present ? &s.entry : nullptr;
  }

  // Drops every slot below number, then absent slots at the front.
  void RemoveUpTo(int64_t number) {
    while (size_ > 0 && first_packet_ < number) PopFront();
    while (size_ > 0 && !At(0).present) PopFront();
    if (size_ == 0) first_packet_ = -1;
  }

  int64_t NumberOfPresentEntries() const { return number_of_present_; }
  int64_t FirstPacket() const { return first_packet_; }
  size_t Slots() const { return size_; }
  size_t Capacity() const { return ring_.size(); }

 private:
  struct Slot {
    bool present = false;
    T entry{};
  };

  Slot& At(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }

  void Push(bool present, const T& entry) {
    if (size_ == ring_.size()) Grow();
    Slot& s = At(size_);
    s.present = present;
    s.entry = entry;
    ++size_;
  }

  void PopFront() {
    if (At(0).present) --number_of_present_;
    At(0) = Slot{};
    head_ = (head_ + 1) & (ring_.size() - 1);
    --size_;
    ++first_packet_;
  }

  void Grow() {
    std::vector<Slot> bigger(ring_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = At(i);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<Slot> ring_;  // capacity a power of two
  size_t head_ = 0;
  size_t size_ = 0;
  int64_t number_of_present_ = 0;
  int64_t first_packet_ = -1;
};

}  // namespace tarvok::transport::tuic::congestion_v2
