// The plain-query reader on any bytes: it must not crash, and whatever it
// accepts must decode through Message::Parse to the same fields, since the
// server answers accepted queries without the full decoder.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/dns/message.h"
#include "lib/dns/query.h"

namespace dns = tarvok::lib::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> wire(data, data + size);
  dns::PlainQuery q;
  if (!dns::ReadPlainQuery(wire, q)) return 0;
  auto m = dns::Message::Parse(wire);
  if (!m) std::abort();
  if (m->Questions().size() != 1 || !(m->Questions()[0] == q.question)) std::abort();
  if (m->Id() != q.id || m->Opcode() != q.opcode || m->RecursionDesired() != q.recursion_desired ||
      m->CheckingDisabled() != q.checking_disabled) {
    std::abort();
  }
  if (dns::UdpSizeLimit(*m) != q.udp_limit) std::abort();
  return 0;
}
