// Subscription text to proxy option maps: share links of every scheme,
// base64 wrapped or not, must convert or be refused, never crash.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/convert/converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  (void)tarvok::common::convert::ConvertsV2Ray(text, warnings);
  (void)tarvok::common::convert::TryDecodeBase64(text);
  return 0;
}
