// Fuzz entry: the deobfuscators on arbitrary datagrams (with output room
// taken from the first byte) and the port-list parser on arbitrary text.
#include <cstdint>
#include <string_view>
#include <vector>

#include "transport/hysteria/obfs/obfs.h"

using namespace tarvok::transport::hysteria::obfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> out(data[0] % 2 ? in.size() : in.size() / 2);
  static const XPlusObfuscator x({'k', 'e', 'y'});
  static const SalamanderObfuscator s({'k', 'e', 'y'});
  static const DummyObfuscator d;
  for (const Obfuscator* o : {static_cast<const Obfuscator*>(&x), static_cast<const Obfuscator*>(&s),
                              static_cast<const Obfuscator*>(&d)}) {
    const size_t n = o->Deobfuscate(in, out);
    if (n > out.size()) __builtin_trap();
    std::vector<uint8_t> wire(n + o->Overhead());
    if (o->Obfuscate(std::span(out).first(n), wire) != wire.size()) __builtin_trap();
  }
  auto ports = ParsePorts({reinterpret_cast<const char*>(in.data()), in.size()});
  if (ports && ports->empty()) __builtin_trap();
  return 0;
}
