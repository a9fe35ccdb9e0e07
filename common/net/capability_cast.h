// A cross cast for the capability checks of the connection path.
//
// Every relay asks each wrapper of both its connections, on every pass, what
// it can do (counts bytes, holds cached bytes, waits without a buffer, is a
// plain socket), and most answers are no. A failing dynamic_cast walks the
// whole hierarchy of a class with several bases, so those questions were
// about 15 % of the user-space instructions of a short proxied connection. The
// answer depends only on the dynamic type and on where the asked-about
// subobject sits in it, so each thread remembers the last answers per target
// type and asks dynamic_cast only on a miss.
//
//   if (auto* counter = CapabilityCast<ReadCounter>(conn)) ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <typeinfo>

namespace tarvok::common::net {

// dynamic_cast<T*>(p), remembered per thread for p's dynamic type and the
// offset of *p inside its complete object.
template <typename T, typename From>
T* CapabilityCast(From* p) {
  static_assert(std::is_polymorphic_v<From>, "a cross cast needs a polymorphic source");
  if (p == nullptr) return nullptr;
  // Both are read from p's virtual table without a search.
  const std::type_info* type = &typeid(*p);
  const auto* whole = static_cast<const char*>(dynamic_cast<const void*>(p));
  auto* here = reinterpret_cast<char*>(const_cast<std::remove_cv_t<From>*>(p));
  const ptrdiff_t at = here - whole;

  struct Answer {
    const std::type_info* type = nullptr;
    ptrdiff_t at = 0;
    ptrdiff_t to = 0;  // where the T subobject is, from *p
    bool found = false;
  };
  // A handful of connection classes meet any one check, and a path asks
  // about two or three of them in turn; two places per slot keep such
  // neighbours from pushing each other out on every call. A clash of three
  // only costs the next call a real cast.
  thread_local std::array<std::array<Answer, 2>, 16> answers;
  const auto key = reinterpret_cast<uintptr_t>(type) + static_cast<uintptr_t>(at);
  auto& ways = answers[(key * uint64_t{0x9E3779B97F4A7C15}) >> 60];
  for (const Answer& a : ways) {
    if (a.type == type && a.at == at) {
      return a.found ? reinterpret_cast<T*>(here + a.to) : nullptr;
    }
  }
  // The newest answer goes first and the older one moves behind it.
  ways[1] = ways[0];
  Answer& a = ways[0];
  T* t = dynamic_cast<T*>(p);
  a = Answer{type, at, 0, t != nullptr};
  if (t != nullptr) a.to = reinterpret_cast<char*>(const_cast<std::remove_cv_t<T>*>(t)) - here;
  return t;
}

}  // namespace tarvok::common::net
