// Host-name patterns with "*" (any run of bytes, dots included, also none)
// and "?" (exactly one byte). Unlike domain-trie entries, "*" is not bound to
// label boundaries: "*.example.com" matches "a.b.example.com".
#pragma once

#include <string_view>

namespace tarvok::component::wildcard {

// Bytes compare exactly and case-sensitively; callers that want
// case-insensitive matching lower-case both sides. An empty pattern matches
// only the empty name, "*" matches everything. Never allocates; the work is
// at most proportional to the product of the two lengths.
bool Match(std::string_view pattern, std::string_view name);

}  // namespace tarvok::component::wildcard
