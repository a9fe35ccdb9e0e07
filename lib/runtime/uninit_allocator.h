// An allocator whose resize leaves new elements as they are: a buffer whose
// new room is overwritten at once (by a read, by a decryption) would
// otherwise take a wasted pass zeroing every byte first.
//
//   std::vector<uint8_t, UninitAllocator<uint8_t>> buf;
//   buf.resize(n);  // n bytes of room, not zeroed
#pragma once

#include <memory>
#include <utility>

namespace tarvok::lib::runtime {

template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace tarvok::lib::runtime
