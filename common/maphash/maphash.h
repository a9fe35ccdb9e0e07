// Seeded hashing for the engine's hash tables.
//
// Every table draws its own seed (MakeSeed), so the placement of keys changes
// with each new table and a set of keys that collides under one seed does not
// collide under the next.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarvok::common::maphash {

// A non-zero 64-bit seed from the process's fast random source (not a secret).
uint64_t MakeSeed();

// Seeded 64-bit hash of a byte string. Both the low 7 bits and the high bits
// depend on every input byte.
uint64_t HashBytes(uint64_t seed, const void* data, size_t size);

// Seeded finaliser for a 64-bit value that is already a hash (or an integer).
uint64_t HashWord(uint64_t seed, uint64_t value);

template <typename K>
concept StringLike = std::is_convertible_v<const K&, std::string_view>;

template <typename K>
concept StdHashable = requires(const K& k) {
  { std::hash<K>{}(k) } -> std::convertible_to<size_t>;
};

// Comparable hashes a key by its value: text by its bytes, integers and
// enumerations by their value, any other type through its std::hash
// specialisation (which must hash every part that takes part in equality).
template <typename K>
uint64_t Comparable(uint64_t seed, const K& key) {
  if constexpr (StringLike<K>) {
    std::string_view s = key;
    return HashBytes(seed, s.data(), s.size());
  } else if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
    return HashWord(seed, static_cast<uint64_t>(key));
  } else {
    static_assert(StdHashable<K>, "key type needs a std::hash specialisation");
    return HashWord(seed, static_cast<uint64_t>(std::hash<K>{}(key)));
  }
}

// The default hasher of xsync::Map: Comparable as a function object.
template <typename K>
struct Hasher {
  uint64_t operator()(uint64_t seed, const K& key) const { return Comparable(seed, key); }
};

}  // namespace tarvok::common::maphash
