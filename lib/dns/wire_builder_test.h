// Hand-written wire messages for the tests of this directory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tarvok::lib::dns::testing {

// Appends DNS fields to a byte buffer in call order, with numbers in big-endian form. Calls chain,
// and the caller supplies the structure: a name first, then Question or Rr for the fields behind
// it. Nothing is checked, neither header counts nor pointers nor label lengths, so tests can also
// build broken messages.
class WireBuilder {
 public:
  WireBuilder& Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns,
                      uint16_t ar) {
    for (uint16_t v : {id, flags, qd, an, ns, ar}) U16(v);
    return *this;
  }
  // Labels then the root label.
  WireBuilder& Name(std::initializer_list<std::string_view> labels) {
    Labels(labels);
    b_.push_back(0);
    return *this;
  }
  // Labels then a compression pointer.
  WireBuilder& NamePtr(std::initializer_list<std::string_view> labels, uint16_t target) {
    Labels(labels);
    return Ptr(target);
  }
  // The top two bits mark a pointer, so target must be below 0x4000; 16 becomes 0xc0 0x10.
  WireBuilder& Ptr(uint16_t target) { return U16(static_cast<uint16_t>(0xc000 | target)); }
  WireBuilder& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  WireBuilder& U16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 8));
    b_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  WireBuilder& U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    return U16(static_cast<uint16_t>(v));
  }
  WireBuilder& Raw(std::initializer_list<uint8_t> bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  WireBuilder& Raw(const std::vector<uint8_t>& bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  WireBuilder& Question(uint16_t type, uint16_t klass = 1) { return U16(type).U16(klass); }
  // The fixed part of a record after its owner name, then its data.
  WireBuilder& Rr(uint16_t type, uint16_t klass, uint32_t ttl, const std::vector<uint8_t>& rdata) {
    // The data length is taken from rdata and cut to 16 bits.
    U16(type).U16(klass).U32(ttl).U16(static_cast<uint16_t>(rdata.size()));
    return Raw(rdata);
  }
  // Also the offset of the next byte, from which tests work out pointer targets.
  size_t Size() const { return b_.size(); }
  std::vector<uint8_t> Bytes() const { return b_; }

 private:
  void Labels(std::initializer_list<std::string_view> labels) {
    for (auto l : labels) {
      // A length above 63 would run into the label type bits.
      b_.push_back(static_cast<uint8_t>(l.size()));
      b_.insert(b_.end(), l.begin(), l.end());
    }
  }
  std::vector<uint8_t> b_;
};

}  // namespace tarvok::lib::dns::testing
