/*
 * Turns JSON text into the values that the boolean and integer holders store. Both readers go
 * through Parse first, then look at the kind of value the parser produced, and give an error for a
 * wrong kind. Storing comes last, so an error leaves the old value in place.
 */
#include "common/atomic/value.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace tarvok::common::atomic {
namespace {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    // The parser's three number kinds share one word in error messages.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Result<boost::json::value> Parse(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec) return Fail(fmt::format("invalid JSON: {}", ec.message()));
  return v;
}

}  // namespace

Status Bool::UnmarshalJSON(std::string_view json) {
  auto v = Parse(json);
  if (!v) return Fail(v.error());
  if (!v->is_bool()) {
    return Fail(fmt::format("cannot unmarshal {} into a boolean", KindName(*v)));
  }
  Store(v->get_bool());
  return {};
}

namespace detail {

Result<int64_t> ParseJSONInt(std::string_view json, int64_t min, int64_t max) {
  auto v = Parse(json);
  if (!v) return Fail(v.error());
  // The parser keeps integers written without fraction or exponent as
  // integers; anything else is not an integer value.
  if (v->is_int64()) {
    int64_t i = v->get_int64();
    if (i >= min && i <= max) return i;
  } else if (!v->is_uint64()) {
    return Fail(fmt::format("cannot unmarshal {} into an integer", KindName(*v)));
  }
  // Reached by an int64 outside [min, max] and by any uint64, which the parser uses only above
  // INT64_MAX: 2147483648 for an int32_t ends here, as does 9223372036854775808 for an int64_t.
  return Fail(fmt::format("cannot unmarshal number {} into an integer: out of range",
                          boost::json::serialize(*v)));
}

}  // namespace detail
}  // namespace tarvok::common::atomic
