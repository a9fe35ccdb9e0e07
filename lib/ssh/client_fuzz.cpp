// The server's first bytes into a fresh client: the version line, the
// unencrypted packet layer, KEXINIT and every message the client looks at
// before keys are in place; also the KEXINIT parser on its own.
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/ssh/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvok::lib::ssh;
  (void)ParseKexInit(std::span(data, size));
  Client c(ClientOptions{});
  c.Start();
  // Halves in two calls, so partial lines and packets are taken too.
  c.Receive(std::span(data, size / 2));
  c.Receive(std::span(data + size / 2, size - size / 2));
  (void)c.TakeOutput();
  return 0;
}
