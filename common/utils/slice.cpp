/*
 * Turns JSON configuration values into lists of texts and cuts text at white space. ToStringSlice
 * takes a lone string as it is and passes each array element to AppendText, which calls itself for
 * nested arrays and objects and appends to the same string throughout. Fields works apart from
 * these and returns views into its input.
 */
#include "common/utils/slice.h"

#include <boost/json/value.hpp>

namespace tarvok::common::utils {
namespace {

// The default text form of a configuration value.
void AppendText(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      out += fmt::format("{}", v.get_double());
      return;
    case boost::json::kind::string:
      // No quotes or escapes are added, so ["b", 3] and ["b 3"] both become "[b 3]".
      out += std::string_view(v.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      // Keys in sorted order, so the text does not depend on insertion order.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      // {"b": 1, "a": 2} becomes "map[a:2 b:1]".
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ' ';
        out += std::string_view(members[i]->key());
        out += ':';
        AppendText(out, members[i]->value());
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const boost::json::value& value) {
  // A lone string is not split, so "a,b" stays one element.
  if (value.is_string()) return std::vector<std::string>{std::string(value.get_string())};
  if (!value.is_array()) return Fail("value format error, must be string or array");
  std::vector<std::string> out;
  out.reserve(value.get_array().size());
  for (const auto& e : value.get_array()) {
    // Each element starts a fresh text; null gives "<nil>" and is not skipped, so the result has
    // as many entries as the array.
    std::string text;
    AppendText(text, e);
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    // Trailing white space leaves i at the end and j equal to it, so no empty piece is added.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace tarvok::common::utils
