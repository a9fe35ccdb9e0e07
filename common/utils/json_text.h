// JSON text written straight into a line, for records published often
// enough that building a JSON value first costs more than the record: the
// bytes are the ones Boost.JSON's serializer writes for the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvok::common::utils {

// s as a JSON string: quoted; '"', '\\' and control characters escaped as
// Boost.JSON escapes them; every other byte copied as it is.
void AppendJSONString(std::string& out, std::string_view s);
void AppendJSONNumber(std::string& out, int64_t v);
void AppendJSONNumber(std::string& out, uint64_t v);

}  // namespace tarvok::common::utils
