// libFuzzer entry: the ECH parsers on arbitrary bytes. The first byte picks
// the parser; the rest is its input. The encoded inner hello is decoded
// against a small outer hello that every reference can point into.
#include <cstddef>
#include <cstdint>

#include "lib/tls/ech.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvok::lib::tls;
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto list = ParseECHConfigList(in);
      if (list) (void)PickECHConfig(*list);
      break;
    }
    case 1: (void)ParseECHConfig(in); break;
    default: {
      ClientHello outer;
      outer.session_id = Bytes(32, 1);
      outer.extensions = {{kExtSupportedGroups, {0, 2, 0, 29}}, {kExtKeyShare, {0, 0}},
                          {kExtSignatureAlgorithms, {0, 2, 4, 3}}};
      auto inner = DecodeEncodedInner(in, outer);
      if (inner) (void)Marshal(*inner);
      break;
    }
  }
  return 0;
}
