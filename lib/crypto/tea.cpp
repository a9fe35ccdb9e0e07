#include "lib/crypto/tea.h"

namespace tarvok::lib::crypto::detail {
namespace {

constexpr uint32_t kDelta = 0x9e3779b9;

uint32_t Load(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Store(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

class Tea final : public SoftBlock {
 public:
  Tea(std::span<const uint8_t> key, unsigned rounds) : cycles_(rounds / 2) {
    for (int i = 0; i < 4; ++i) k_[i] = Load(key.data() + 4 * i);
  }
  void Encrypt(uint8_t* out, const uint8_t* in) const override {
    uint32_t v0 = Load(in), v1 = Load(in + 4), sum = 0;
    for (unsigned i = 0; i < cycles_; ++i) {
      sum += kDelta;
      v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
      v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
    }
    Store(out, v0);
    Store(out + 4, v1);
  }
  void Decrypt(uint8_t* out, const uint8_t* in) const override {
    uint32_t v0 = Load(in), v1 = Load(in + 4), sum = kDelta * cycles_;
    for (unsigned i = 0; i < cycles_; ++i) {
      v1 -= ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
      v0 -= ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
      sum -= kDelta;
    }
    Store(out, v0);
    Store(out + 4, v1);
  }

 private:
  unsigned cycles_;
  uint32_t k_[4];
};

class Xtea final : public SoftBlock {
 public:
  explicit Xtea(std::span<const uint8_t> key) {
    for (int i = 0; i < 4; ++i) k_[i] = Load(key.data() + 4 * i);
  }
  void Encrypt(uint8_t* out, const uint8_t* in) const override {
    uint32_t v0 = Load(in), v1 = Load(in + 4), sum = 0;
    for (int i = 0; i < 32; ++i) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k_[sum & 3]);
      sum += kDelta;
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k_[(sum >> 11) & 3]);
    }
    Store(out, v0);
    Store(out + 4, v1);
  }
  void Decrypt(uint8_t* out, const uint8_t* in) const override {
    uint32_t v0 = Load(in), v1 = Load(in + 4), sum = kDelta * 32;
    for (int i = 0; i < 32; ++i) {
      v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k_[(sum >> 11) & 3]);
      sum -= kDelta;
      v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k_[sum & 3]);
    }
    Store(out, v0);
    Store(out + 4, v1);
  }

 private:
  uint32_t k_[4];
};

}  // namespace

std::unique_ptr<SoftBlock> NewTea(std::span<const uint8_t> key, unsigned rounds) {
  return std::make_unique<Tea>(key, rounds);
}
std::unique_ptr<SoftBlock> NewXtea(std::span<const uint8_t> key) { return std::make_unique<Xtea>(key); }

}  // namespace tarvok::lib::crypto::detail
