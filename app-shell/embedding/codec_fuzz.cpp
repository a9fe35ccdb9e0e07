// Channel messages come from the user interface: any bytes must decode or be
// refused, never crash, and what decodes as a value encodes to bytes that
// decode and encode again to the same bytes (values are compared as bytes:
// a NaN is not equal to itself).
#include <cstdint>
#include <cstdlib>

#include "app-shell/embedding/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace em = tarvok::app_shell::embedding;
  std::span<const uint8_t> in(data, size);
  (void)em::DecodeMethodCall(in);
  (void)em::DecodeReply(in);
  size_t pos = 0;
  auto value = em::DecodeValue(in, &pos);
  if (value) {
    std::vector<uint8_t> again;
    em::EncodeValue(*value, again);
    size_t back = 0;
    auto reread = em::DecodeValue(again, &back);
    if (!reread || back != again.size()) std::abort();
    std::vector<uint8_t> third;
    em::EncodeValue(*reread, third);
    if (third != again) std::abort();
  }
  return 0;
}
