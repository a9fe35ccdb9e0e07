// The domain-set body of packed rule-set files (downloaded, so any bytes):
// it must be read or refused, and a set read from it must answer Has for
// any name without leaving its arrays.
#include <cstdint>
#include <string>
#include <string_view>

#include "component/trie/domain_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvok::common::utils::BytesReader r(std::span<const uint8_t>(data, size));
  auto set = tarvok::component::trie::ReadDomainSetBin(r);
  if (!set) return 0;
  for (std::string_view name : {"a.com", "example.com", "x.y.example.com", "moc", "*.a", "+.b", "a-b.c-d.e"}) {
    (void)(*set)->Has(name);
  }
  // Names made of the labels the set holds reach its deeper nodes.
  std::string name;
  for (char c : (*set)->Labels()) {
    if (c == '\0') break;
    name.push_back(c);
    (void)(*set)->Has(name);
  }
  return 0;
}
