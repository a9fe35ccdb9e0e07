#include "common/convert/url.h"

#include <algorithm>
#include <cctype>

namespace tarvok::common::convert {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// Characters a user part may hold as written (besides percent escapes).
bool ValidUserinfo(std::string_view text) {
  static constexpr std::string_view kExtra = "-._:~!$&'()*+,;=%@";
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return IsAlnum(static_cast<unsigned char>(ch)) || kExtra.find(ch) != std::string_view::npos;
  });
}

// Characters a host may hold as written; bytes above 0x7f (international
// names) pass.
bool ValidHostChars(std::string_view text) {
  static constexpr std::string_view kExtra = "-._~!$&'()*+,;=:[]<>\"%";
  return std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || IsAlnum(c) || kExtra.find(ch) != std::string_view::npos;
  });
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status CheckHost(std::string_view host) {
  if (!ValidHostChars(host)) return Fail(Errorf("invalid character in host name"));
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("missing ']' in host"));
    if (!ValidOptionalPort(host.substr(close + 1))) {
      return Fail(Errorf("invalid port {:?} after host", std::string(host.substr(close + 1))));
    }
    return {};
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) {
    return Fail(Errorf("invalid port {:?} after host", std::string(host.substr(colon))));
  }
  if (auto dec = PercentDecode(host, false); !dec) return Fail(dec.error());
  return {};
}

// Takes the query off rest; before_query is what precedes it.
void SplitQuery(std::string_view rest, URL& u, std::string_view& before_query) {
  before_query = rest;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    before_query = rest.substr(0, q);
  }
}

void AppendPercentEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// text with every byte but letters, digits and those in keep escaped.
std::string EscapeAllBut(std::string_view text, std::string_view keep) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::string EscapeUserPart(std::string_view text) { return EscapeAllBut(text, "-_.~$&+,;="); }

std::string EscapeQueryPart(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::string EscapeFragment(std::string_view text) { return EscapeAllBut(text, "-_.~$&+,/:;=?@!()*"); }

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) {
        return Fail(Errorf("invalid URL escape {:?}", std::string(text.substr(i, 3))));
      }
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return Fail(Errorf("invalid URL escape {:?}", std::string(text.substr(i, 3))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryParams::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return {};
}

bool QueryParams::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
}

void QueryParams::Remove(std::string_view name) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == name; });
}

std::string QueryParams::Encode() const {
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += EscapeQueryPart(k);
    out.push_back('=');
    out += EscapeQueryPart(v);
  }
  return out;
}

Result<QueryParams> ParseQuery(std::string_view raw, bool strict) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (strict) return Fail(Errorf("invalid semicolon separator in query"));
      continue;
    }
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? Result<std::string>(std::string())
                                              : PercentDecode(pair.substr(eq + 1), true);
    if (!key || !value) {
      if (strict) return Fail(key ? value.error() : key.error());
      continue;
    }
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return QueryParams(std::move(pairs));
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    h = h.substr(close + 1);
    if (h.empty() || h[0] != ':') return {};
  }
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::UserString() const {
  if (!has_user) return {};
  std::string out = EscapeUserPart(username);
  if (password) {
    out.push_back(':');
    out += EscapeUserPart(*password);
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  if (HasControl(text)) return Fail(Errorf("invalid control character in URL"));
  URL u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(Errorf("missing protocol scheme"));
  u.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = PercentDecode(rest.substr(hash + 1), false);
    if (!frag) return Fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  std::string_view before_query;
  SplitQuery(rest, u, before_query);
  size_t slash = before_query.find('/');
  std::string_view authority = before_query.substr(0, slash);
  if (slash != std::string_view::npos) {
    u.path = std::string(before_query.substr(slash));
    if (auto p = PercentDecode(u.path, false); !p) return Fail(p.error());
  }
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!ValidUserinfo(info)) return Fail(Errorf("net/url: invalid userinfo"));
    u.has_user = true;
    size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon), false);
    if (!user) return Fail(user.error());
    u.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(info.substr(colon + 1), false);
      if (!pass) return Fail(pass.error());
      u.password = std::move(*pass);
    }
    authority = authority.substr(at + 1);
  }
  if (auto st = CheckHost(authority); !st) return Fail(st.error());
  u.host = std::string(authority);
  return u;
}

Result<URL> ParsePathReference(std::string_view text) {
  if (HasControl(text)) return Fail(Errorf("invalid control character in URL"));
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = PercentDecode(rest.substr(hash + 1), false);
    if (!frag) return Fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  std::string_view before_query;
  SplitQuery(rest, u, before_query);
  if (auto p = PercentDecode(before_query, false); !p) return Fail(p.error());
  u.path = std::string(before_query);
  return u;
}

std::string PathReferenceString(const URL& u) {
  std::string out = u.path;
  if (!u.raw_query.empty()) {
    out.push_back('?');
    out += u.raw_query;
  }
  if (!u.fragment.empty()) {
    out.push_back('#');
    out += EscapeFragment(u.fragment);
  }
  return out;
}

}  // namespace tarvok::common::convert
