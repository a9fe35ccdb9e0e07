// The default JSON form of TypedValue<T>.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "common/atomic/typed.h"

namespace tarvok::common::atomic {

// Serves every type Boost.JSON converts: texts, numbers, containers, and
// types with their own tag_invoke.
template <typename T>
struct JsonCodec {
  static std::string Marshal(const T& v) {
    return boost::json::serialize(boost::json::value_from(v));
  }
  static Status Unmarshal(std::string_view json, T& out) {
    boost::system::error_code ec;
    auto v = boost::json::parse(json, ec);
    if (ec) return Fail(fmt::format("invalid JSON: {}", ec.message()));
    auto r = boost::json::try_value_to<T>(v);
    if (!r) return Fail(fmt::format("cannot unmarshal JSON: {}", r.error().message()));
    out = std::move(*r);
    return {};
  }
};

}  // namespace tarvok::common::atomic
