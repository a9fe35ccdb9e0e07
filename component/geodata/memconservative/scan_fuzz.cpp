// The entry scan over arbitrary bytes: it must end, and never read past the
// data or take more than the data holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "component/geodata/memconservative/scan.h"

using tarvok::component::geodata::memconservative::ReadAt;
using tarvok::component::geodata::memconservative::Scan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReadAt read = [bytes](uint64_t offset, size_t n, std::string& out) -> int64_t {
    if (n > 1 && n > bytes.size()) __builtin_trap();  // a read sized past the data
    out.clear();
    if (offset >= bytes.size()) return 0;
    out.assign(bytes.substr(offset, n));
    return static_cast<int64_t>(out.size());
  };
  auto found = Scan(read, bytes.size(), "cn");
  if (found && found->size() > bytes.size()) __builtin_trap();
  return 0;
}
