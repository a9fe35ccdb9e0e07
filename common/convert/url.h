// The generic URL syntax as share links use it: scheme "://" authority, then
// path, query and fragment. Lenient where subscriptions need it (raw UTF-8
// names in the fragment), strict where a link would be ambiguous (a
// non-numeric port, a bad percent escape in the user or host).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::common::convert {

// Query parameters in the order written. Reading a name gives its first
// value, or "" when it is absent.
class QueryParams {
 public:
  QueryParams() = default;
  explicit QueryParams(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Remove(std::string_view name);
  bool Empty() const { return pairs_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  // Names and values percent-encoded ("+" for a blank), sorted by name (the
  // values of one name in their order), joined by "&".
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Splits raw at "&"; each pair "name=value" (or "name") is percent-decoded
// with "+" read as a blank. Pairs that hold a ";" or an undecodable escape
// are left out; with strict set they fail the whole text instead.
Result<QueryParams> ParseQuery(std::string_view raw, bool strict = false);

struct URL {
  std::string scheme;        // as written
  bool has_user = false;     // an "@" was present
  std::string username;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded; set when a ":" followed the user name
  std::string host;          // host and port as written, e.g. "[::1]:443"
  std::string path;          // as written
  std::string raw_query;     // as written, without "?"
  bool has_query = false;
  std::string fragment;      // percent-decoded

  // host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The digits after the host's last colon; "" when there is none.
  std::string Port() const;
  QueryParams Query() const { return ParseQuery(raw_query).value_or(QueryParams()); }
  // The user part re-encoded: user name, then ":" and the password when one
  // is given, each percent-encoded; "" without a user.
  std::string UserString() const;
};

// Parses "scheme://authority[/path][?query][#fragment]". Fails on control
// characters, a missing "://", a bad percent escape in the user, host or
// fragment, characters a user or host may not hold, and a port that is not
// all digits.
Result<URL> ParseURL(std::string_view text);

// A reference without scheme and authority (a WebSocket path such as
// "/ws?ed=2048"): path, query and fragment.
Result<URL> ParsePathReference(std::string_view text);
// path, then "?" and the raw query when not empty, then "#" and the fragment
// percent-encoded when not empty.
std::string PathReferenceString(const URL& u);

// Percent-decodes text; with plus_as_blank "+" reads as " ". Fails on a "%"
// not followed by two hexadecimal digits.
Result<std::string> PercentDecode(std::string_view text, bool plus_as_blank);

}  // namespace tarvok::common::convert
