// The scan of an encoded GeoSite or GeoIP list that finds one entry by its
// code without decoding the others: per entry it reads the tag, the length,
// the code's tag, length and bytes, and moves over the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::component::geodata::memconservative {

// The scan's failures, by the text callers tell apart.
inline constexpr std::string_view kCodeNotFound = "code not found";
inline constexpr std::string_view kReadFailed = "failed to read bytes";
inline constexpr std::string_view kShortRead = "failed to read expected length of bytes";
inline constexpr std::string_view kInvalidFile = "invalid geodata file";
inline constexpr std::string_view kInvalidVarint = "invalid geodata varint length";

// Reads exactly n bytes at offset into out (cleared first). Returns the
// number read, or -1 on a read error; fewer than n only at the end of the
// data.
using ReadAt = std::function<int64_t(uint64_t offset, size_t n, std::string& out)>;

// The encoded entry (its contents, without tag and length) whose code
// equals code without regard to case. size is the length of the data.
// Fails with one of the texts above; lengths that cannot be right (shorter
// than what was read of the entry, or reaching past the end) fail with
// kInvalidFile instead of being followed.
lib::runtime::Result<std::string> Scan(const ReadAt& read, uint64_t size, std::string_view code);

}  // namespace tarvok::component::geodata::memconservative
