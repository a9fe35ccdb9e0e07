// Byte helpers shared by every primitive: a heap buffer for key material that
// wipes itself, constant-time comparison, wiping, and the system's
// cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::lib::crypto {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// Overwrites buf with zeros in a way the compiler may not drop.
void Cleanse(std::span<uint8_t> buf);
void Cleanse(void* p, size_t n);

// True when a and b have the same length and content. The time taken depends
// only on the lengths, never on where the bytes differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Fills buf from the system's cryptographic random source (OpenSSL's DRBG,
// seeded by the kernel). Fails only when that source is unusable; callers
// must then stop, never fall back to a weaker source.
Status RandomBytes(std::span<uint8_t> buf);

// Owned key material: a byte buffer that is wiped when it is destroyed,
// reassigned or resized down. Copying is allowed (keys are small) and each
// copy wipes itself.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n) {}
  SecretBytes(std::span<const uint8_t> b) : bytes_(b.begin(), b.end()) {}  // NOLINT: implicit
  SecretBytes(std::initializer_list<uint8_t> b) : bytes_(b) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { Wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }
  auto begin() { return bytes_.begin(); }
  auto end() { return bytes_.end(); }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }  // NOLINT: implicit
  // Appends b (the buffer may move; the old storage is wiped first).
  void Append(std::span<const uint8_t> b);
  // Shrinks to n bytes, wiping the tail; n larger than size() is ignored.
  void Truncate(size_t n);
  // A plain copy for callers that need one; it is no longer wiped for them.
  std::vector<uint8_t> Reveal() const { return bytes_; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return ConstantTimeEqual(a.span(), b.span());
  }

 private:
  void Wipe();
  std::vector<uint8_t> bytes_;
};

// Bytes of a text, for keys and labels given as strings.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace tarvok::lib::crypto
