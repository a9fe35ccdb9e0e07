// DNS messages on any bytes: the wire walker and the parser must not crash,
// a message the walker refuses stays untouched, and whatever parses packs
// and parses back to the same message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "lib/dns/message.h"
#include "lib/dns/wire.h"

namespace dns = tarvok::lib::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> wire(data, data + size);
  auto layout = dns::WireLayout::Scan(wire);
  auto copy = wire;
  const bool aged = static_cast<bool>(dns::AgeWireTtl(copy, 7));
  if (aged != layout.has_value()) std::abort();
  if (!aged && copy != wire) std::abort();
  (void)dns::WireMinTtl(wire);
  auto m = dns::Message::Parse(wire);
  if (!m) return 0;
  if (!layout) std::abort();
  auto packed = m->Pack();
  if (!packed) std::abort();
  auto back = dns::Message::Parse(*packed);
  if (!back) std::abort();
  // Pack moves OPT records to the end of the additional section.
  dns::Message expected = *m;
  std::stable_partition(expected.Additional().begin(), expected.Additional().end(),
                        [](const dns::Record& r) { return r.type != dns::kTypeOPT; });
  if (!(*back == expected)) std::abort();
  auto cut = m->PackTruncated(512);
  if (!cut || cut->size() > 512) std::abort();
  return 0;
}
