#include "component/trie/domain.h"

#include <cstdint>

namespace tarvok::component::trie {

namespace {

// Decodes the UTF-8 character starting at s[i] (a malformed byte counts as
// itself).
uint32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<uint8_t>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  *len = 1;
  if (b0 < 0x80) return b0;
  int need = (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : 0;
  if (need == 0) return b0;
  uint32_t cp = b0 & (0x3F >> need);
  for (int k = 1; k <= need; ++k) {
    int c = cont(static_cast<size_t>(k));
    if (c < 0) return b0;
    cp = (cp << 6) | static_cast<uint32_t>(c);
  }
  *len = static_cast<size_t>(need) + 1;
  return cp;
}

// The start of the last UTF-8 character.
size_t LastCharStart(std::string_view s) {
  size_t i = s.size() - 1;
  for (int back = 0; back < 3 && i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80; ++back) --i;
  return i;
}

// Unicode White_Space.
bool IsSpace(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

const Error& ErrInvalidDomain() {
  static const Error& e = *new Error(Error::Sentinel("invalid domain"));
  return e;
}

bool IsValidDomain(std::string_view domain) {
  if (domain.empty() || domain.back() == '.') return false;
  size_t len = 0;
  if (IsSpace(DecodeAt(domain, 0, &len))) return false;
  if (IsSpace(DecodeAt(domain, LastCharStart(domain), &len))) return false;
  return domain.find("..") == std::string_view::npos;
}

bool IsSearchable(std::string_view domain) { return IsValidDomain(domain) && domain.front() != '.'; }

void AppendReverseLower(std::string& out, std::string_view name) {
  const size_t base = out.size();
  out.resize(base + name.size());
  size_t w = base + name.size();
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    (void)DecodeAt(name, i, &len);
    w -= len;
    for (size_t k = 0; k < len; ++k) {
      char c = name[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out[w + k] = c;
    }
    i += len;
  }
}

std::string ReverseLower(std::string_view name) {
  std::string out;
  AppendReverseLower(out, name);
  return out;
}

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  if (domain.empty() || domain.back() == '.') return {{}, false};
  size_t len = 0;
  if (IsSpace(DecodeAt(domain, 0, &len))) return {{}, false};
  if (IsSpace(DecodeAt(domain, LastCharStart(domain), &len))) return {{}, false};

  std::vector<std::string> labels;
  std::string cur;
  for (char c : domain) {
    if (c == '.') {
      labels.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    // Names on the wire and in configuration are ASCII (IDNs travel in their
    // punycode form), so ASCII folding is the case mapping that matters.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    cur.push_back(c);
  }
  labels.push_back(std::move(cur));

  if (labels.size() == 1) return {labels, !labels[0].empty()};
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return {{}, false};
  }
  return {std::move(labels), true};
}

}  // namespace tarvok::component::trie
