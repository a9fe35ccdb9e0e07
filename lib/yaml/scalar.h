// Typing of plain YAML scalars, shared by the reader (to type what it reads)
// and the writer (to know when a text must be quoted to stay a text).
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace tarvok::lib::yaml::detail {

// An integer in one of the forms listed in yaml.h: int64, or uint64 above the
// signed range; nullopt when text is no integer or does not fit 64 bits.
std::optional<boost::json::value> ParseInt(std::string_view text);
// A floating-point number (fraction and/or exponent, or the .inf/.nan forms);
// nullopt otherwise. Integers are not accepted here.
std::optional<double> ParseFloat(std::string_view text);
// The value of a plain, untagged scalar: null, bool, int, float or the text.
boost::json::value ResolvePlain(std::string_view text);

}  // namespace tarvok::lib::yaml::detail
