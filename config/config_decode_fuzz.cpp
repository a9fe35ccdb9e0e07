// Configuration bytes to the raw configuration: YAML of any shape (merge
// keys, anchors, wrong types, deep nesting) must be decoded or refused with
// an error, never crash or hang.
#include <cstdint>
#include <string_view>

#include "config/raw_config.h"

namespace {

// Whether bytes are well-formed UTF-8 without NUL. libfyaml 0.7 loops
// forever on a directive line holding invalid UTF-8 ("a: 1\n% \xaa\n"); until
// the YAML reader refuses such bytes before parsing, they are left out here
// so the target keeps looking for other faults.
bool PlainUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!PlainUTF8(bytes)) return 0;
  auto raw = tarvok::config::UnmarshalRawConfig(bytes);
  (void)raw;
  return 0;
}
