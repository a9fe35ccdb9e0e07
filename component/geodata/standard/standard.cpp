/*
 * Loads one entry of a geodata file by decoding the complete list and picking the entry out of it.
 * The path variants read the file and pass its bytes to the byte variants, so both share the same
 * search and the same errors. The loader holds no state, and what it returns owns its data apart
 * from the input bytes.
 */
#include "component/geodata/standard/standard.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "constant/path.h"

namespace tarvok::component::geodata::standard {

using lib::runtime::Fail;
using lib::runtime::Result;

namespace {

constexpr std::string_view kParseError = "proto: cannot parse invalid wire-format data";

template <typename List>
Result<List> Parse(std::string_view bytes) {
  List list;
  // ParseFromArray takes its length as an int, so a larger input is refused before the cast could
  // change its size. Empty input decodes to an empty list, and the failure then comes from the
  // search.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !list.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail(std::string(kParseError));
  }
  return list;
}

Result<std::string> ReadAsset(std::string_view file) {
  auto bytes = ReadFile(constant::EnginePath().GetAssetLocation(file));
  if (!bytes) {
    // Names the file as the caller gave it; the base error adds the resolved path.
    return Fail(fmt::format("failed to open file: {}, base error: {}", file, bytes.error().Message()));
  }
  return bytes;
}

class Loader final : public router::LoaderImplementation {
 public:
  Result<router::CIDRList> LoadIPByBytes(std::string_view bytes, std::string_view code) override {
    auto list = ParseIPList(bytes);
    if (!list) return Fail(list.error());
    for (auto& e : *list->mutable_entry()) {
      // The first entry with the code wins and later duplicates are ignored. The list is local to
      // the call, so its prefixes are moved out instead of copied.
      if (SameCode(e.country_code(), code)) return std::move(*e.mutable_cidr());
    }
    return Fail(fmt::format("country {} not found", code));
  }
  Result<router::CIDRList> LoadIPByPath(std::string_view file, std::string_view code) override {
    auto bytes = ReadAsset(file);
    if (!bytes) return Fail(bytes.error());
    // bytes only has to live through this call, since decoding copies what it needs.
    return LoadIPByBytes(*bytes, code);
  }
  Result<router::DomainList> LoadSiteByBytes(std::string_view bytes, std::string_view list_name) override {
    auto list = ParseSiteList(bytes);
    if (!list) return Fail(list.error());
    for (auto& e : *list->mutable_entry()) {
      if (SameCode(e.country_code(), list_name)) return std::move(*e.mutable_domain());
    }
    return Fail(fmt::format("list {} not found", list_name));
  }
  Result<router::DomainList> LoadSiteByPath(std::string_view file, std::string_view list_name) override {
    auto bytes = ReadAsset(file);
    if (!bytes) return Fail(bytes.error());
    return LoadSiteByBytes(*bytes, list_name);
  }
};

}  // namespace

std::unique_ptr<router::LoaderImplementation> New() { return std::make_unique<Loader>(); }

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  // An empty file sets the fail bit on out, not on in, so it yields an empty string and no error.
  out << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  // Calling str on an rvalue lets the stream hand over its buffer instead of copying a whole file.
  return std::move(out).str();
}

Result<router::GeoSiteList> ParseSiteList(std::string_view bytes) {
  return Parse<router::GeoSiteList>(bytes);
}
Result<router::GeoIPList> ParseIPList(std::string_view bytes) { return Parse<router::GeoIPList>(bytes); }

// Unequal lengths are settled first, which also keeps the index valid for both texts. The casts
// are needed because tolower is undefined for negative char values.
bool SameCode(std::string_view code, std::string_view want) {
  if (code.size() != want.size()) return false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(code[i])) !=
        std::tolower(static_cast<unsigned char>(want[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvok::component::geodata::standard
