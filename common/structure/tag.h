// Reading field tags (the format is described in record.h). Internal to the
// decoder and the JSON writer.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>

namespace tarvok::common::structure::detail {

// The tag value for key: the "key:value" part, else the bare part, else
// nullopt.
inline std::optional<std::string_view> TagFor(std::string_view tags, std::string_view key) {
  // Most tags are one bare part; find_first_of would call memchr per byte.
  if (std::none_of(tags.begin(), tags.end(), [](char c) { return c == ' ' || c == ':'; })) {
    return tags.empty() ? std::nullopt : std::optional<std::string_view>(tags);
  }
  std::optional<std::string_view> bare;
  while (!tags.empty()) {
    size_t space = tags.find(' ');
    std::string_view part = tags.substr(0, space);
    tags = space == std::string_view::npos ? std::string_view() : tags.substr(space + 1);
    if (part.empty()) continue;
    size_t colon = part.find(':');
    bool keyed = colon != std::string_view::npos && colon > 0 &&
                 part.substr(0, colon).find_first_not_of(
                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                     std::string_view::npos;
    if (!keyed) {
      if (!bare) bare = part;
    } else if (part.substr(0, colon) == key) {
      return part.substr(colon + 1);
    }
  }
  return bare;
}

struct TagParts {
  std::string_view name;     // before the first comma
  std::string_view options;  // after it
  bool has_options = false;  // whether there was a comma
};

inline TagParts SplitTag(std::string_view tag) {
  size_t comma = tag.find(',');
  if (comma == std::string_view::npos) return {tag, {}, false};
  return {tag.substr(0, comma), tag.substr(comma + 1), true};
}

// Whether option is one of the comma-separated options.
inline bool HasOption(std::string_view options, std::string_view option) {
  while (true) {
    size_t comma = options.find(',');
    if (options.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) return false;
    options.remove_prefix(comma + 1);
  }
}

}  // namespace tarvok::common::structure::detail
