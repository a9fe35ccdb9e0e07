// For tests: packed (qvx) rule-set files made from sets, compressed with zstd.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "component/trie/domain.h"
#include "component/trie/domain_set.h"
#include "component/trie/testing.h"

namespace tarvok::rules::provider::testing {

inline std::string Zstd(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// The decompressed layout: magic, behaviour byte, count, extra data, body.
inline std::string QvxPlain(uint8_t behavior, int64_t count, const std::string& body,
                            const std::string& extra = "", std::string magic = std::string("QVX\x01", 4)) {
  std::string out = magic;
  out.push_back(static_cast<char>(behavior));
  component::trie::testing::PutU64BE(out, static_cast<uint64_t>(count));
  component::trie::testing::PutU64BE(out, extra.size());
  out += extra;
  out += body;
  return out;
}

// The packed domain-set body of names (each must be a valid entry).
inline std::string DomainBody(const std::vector<std::string>& names) {
  component::trie::DomainTrie<component::trie::Empty> t;
  for (const auto& n : names) (void)t.Insert(n, {});
  auto set = component::trie::NewDomainSet(t);
  return component::trie::testing::WriteDomainSetBin(*set);
}

inline std::string Qvx(uint8_t behavior, int64_t count, const std::string& body, const std::string& extra = "") {
  return Zstd(QvxPlain(behavior, count, body, extra));
}

}  // namespace tarvok::rules::provider::testing
