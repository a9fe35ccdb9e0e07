# Writes the embedded root bundle as a C++ source: the bytes of INPUT (a PEM
# bundle), or an empty bundle when INPUT does not exist.
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
else()
  set(hex "")
endif()
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,))" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT}; do not edit.
#include <cstddef>

namespace tarvok::component::ca::detail {
extern const unsigned char kEmbeddedBundle[];
extern const size_t kEmbeddedBundleSize;
const unsigned char kEmbeddedBundle[] = {
${body}0x00};
const size_t kEmbeddedBundleSize = ${size};
}  // namespace tarvok::component::ca::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
