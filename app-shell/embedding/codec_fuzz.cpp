// Channel messages come from the user interface: any bytes must decode or be
// refused, never crash, and what decodes as a value encodes back unchanged.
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
    if (!reread || !(*reread == *value) || back != again.size()) std::abort();
  }
  return 0;
}
