// libFuzzer entry: the handshake-message parsers, the record layer and the
// client engine on arbitrary bytes.
#include "lib/tls/fuzz_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvok::lib::tls::fuzz::One(data, size);
  return 0;
}
