/*
 * Splits one comma-separated rule line into its type, payload, target and parameters, and turns
 * the parameters into flags. ParseRulePayload cuts at every comma first, and only then lets the
 * upper-cased type decide how the pieces go back together. Nothing here rejects a line: a missing
 * piece leaves its field empty.
 */
#include "rules/common/payload.h"

#include <algorithm>
#include <cctype>

namespace tarvok::rules::common {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Takes the half-open range from..to, so equal bounds give an empty string. The pieces are already
// trimmed, so spaces beside inner commas are lost: "(A,b) , (C,d)" comes back as "(A,b),(C,d)".
std::string Join(const std::vector<std::string_view>& pieces, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += pieces[i];
  }
  return out;
}

bool PayloadMayHoldCommas(std::string_view type) {
  return type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE" ||
         type == "DOMAIN-REGEX" || type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX";
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool with_target) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      // The tail is pushed even when it is empty, so pieces[0] exists for an empty line too.
      pieces.push_back(TrimSpaces(line.substr(start)));
      break;
    }
    pieces.push_back(TrimSpaces(line.substr(start, comma - start)));
    start = comma + 1;
  }

  RulePayload out;
  out.type.assign(pieces[0]);
  std::transform(out.type.begin(), out.type.end(), out.type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const size_t n = pieces.size();
  if (n == 1) return out;

  if (PayloadMayHoldCommas(out.type)) {
    // The last piece is always taken as the target: "AND,x" gives target "x" and an empty payload.
    if (with_target) {
      out.target.assign(pieces[n - 1]);
      out.payload = Join(pieces, 1, n - 1);
    } else {
      out.payload = Join(pieces, 1, n);
    }
    return out;
  }
  if (out.type == "MATCH") {
    out.target.assign(pieces[1]);
    return out;
  }
  out.payload.assign(pieces[1]);
  if (n == 2) return out;
  if (with_target) {
    out.target.assign(pieces[2]);
    out.params.assign(pieces.begin() + 3, pieces.end());
  } else {
    out.params.assign(pieces.begin() + 2, pieces.end());
  }
  return out;
}

RuleParams ParseParams(const std::vector<std::string>& params) {
  RuleParams p;
  for (const auto& s : params) {
    if (s == "src") p.is_source_ip = true;
    if (s == "no-resolve") p.no_resolve_ip = true;
  }
  // Done after the loop so that the order of the parameters does not matter.
  if (p.is_source_ip) p.no_resolve_ip = true;
  return p;
}

}  // namespace tarvok::rules::common
