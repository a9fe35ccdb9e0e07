/*
 * Names C++ types for messages and compares records through their field tables, without knowing
 * the record's type.
 */
#include "common/structure/record.h"

#include <boost/core/demangle.hpp>

namespace tarvok::common::structure::detail {

std::string ShortTypeName(const std::type_info& type) {
  std::string name = boost::core::demangle(type.name());
  // Drop the namespaces, but not those inside template arguments.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    // At depth zero only: a::List<b::Item> sets start to 3 and gives List<b::Item>.
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

bool EqualRecord(const RecordInfo& info, const void* a, const void* b) {
  for (const FieldInfo& f : info.fields) {
    // An embedded base comes back here with its own table.
    if (!f.ops->equal(f.cget(a), f.cget(b))) return false;
  }
  return true;
}

}  // namespace tarvok::common::structure::detail
