// SHAKE128 and SHAKE256 (FIPS 202) with an output that is read a little at
// a time. OpenSSL 3.0 finalises its XOF on the first squeeze, and protocols
// that draw a mask per frame from one running stream (VMess chunk masking)
// need to go on reading it, so the sponge is written here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvok::lib::crypto {

class Shake {
 public:
  enum class Strength { k128, k256 };

  explicit Shake(Strength strength = Strength::k128);

  // Absorbs more input. Absorbing after the first Read is a bug and throws.
  void Update(std::span<const uint8_t> data);
  // Squeezes the next out.size() bytes of the output stream; successive
  // reads continue where the last stopped.
  void Read(std::span<uint8_t> out);
  // Two bytes of the stream as a big-endian number.
  uint16_t Next16();

 private:
  void Permute();

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  size_t pos_ = 0;  // byte offset into the rate part, absorbing or squeezing
  bool squeezing_ = false;
};

// One-shot SHAKE128 of data into out.
void Shake128(std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace tarvok::lib::crypto
