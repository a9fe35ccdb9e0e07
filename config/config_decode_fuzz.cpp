// Configuration bytes to the raw configuration: YAML of any shape (merge
// keys, anchors, wrong types, deep nesting) must be decoded or refused with
// an error, never crash.
#include <cstdint>
#include <string_view>

#include "config/raw_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto raw = tarvok::config::UnmarshalRawConfig(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)raw;
  return 0;
}
