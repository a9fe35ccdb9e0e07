/*
 * Serves single lists and country codes out of .dat files. A load by path goes from Loader to the
 * Cache of its side, which answers from its map or has Decode scan the file for one encoded entry
 * and parses only that. When the scan reports data it could not read or follow, the cache parses
 * the whole file instead and keeps just the wanted entry. Loader puts the file name in front of
 * errors from either route. The maps have no lock, so one loader must not be used concurrently.
 */
#include "component/geodata/memconservative/memconservative.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "component/geodata/memconservative/scan.h"
#include "component/geodata/standard/standard.h"
#include "constant/path.h"
#include "log/log.h"

namespace tarvok::component::geodata::memconservative {

using lib::runtime::Fail;
using lib::runtime::Result;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7f would give where char is signed.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Scans the file at path for code: the encoded entry, or the scan's
// failure, or "failed to open file: %s, base error: %s".
Result<std::string> Decode(const std::string& path, std::string_view code) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(fmt::format("failed to open file: {}, base error: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return Fail(fmt::format("failed to open file: {}, base error: {}", path, std::strerror(err)));
  }
  // Reads go to the file directly: only the few bytes that name each entry
  // are read, and the wanted entry once.
  ReadAt read = [fd](uint64_t offset, size_t n, std::string& out) -> int64_t {
    out.assign(n, '\0');
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      // End of file gives a count below n rather than -1, so the scan can tell running out of data
      // from a failed read.
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    out.resize(done);
    return static_cast<int64_t>(done);
  };
  auto found = Scan(read, static_cast<uint64_t>(st.st_size), code);
  ::close(fd);
  return found;
}

// Tells by message text whether a full parse is worth trying. A scan that ended without a match is
// already an answer, and a file that did not open is reported as it is, so neither is listed here.
bool FallsBack(const lib::runtime::Error& e) {
  const std::string& m = e.Message();
  return m == kReadFailed || m == kShortRead || m == kInvalidFile || m == kInvalidVarint;
}

// ParseFromArray takes an int length, so a larger size is refused before the cast could change its
// value.
template <typename Entry>
bool ParseEntry(const std::string& bytes, Entry& out) {
  return bytes.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
         out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// The GeoIP and GeoSite sides differ only in their types and texts.
struct SiteSide {
  using Entry = router::GeoSite;
  static constexpr std::string_view kNotFound = "list ";
  static constexpr std::string_view kWarn = "failed to decode geosite file: ";
  static auto ParseList(std::string_view b) { return standard::ParseSiteList(b); }
};
struct IPSide {
  using Entry = router::GeoIP;
  static constexpr std::string_view kNotFound = "country code ";
  static constexpr std::string_view kWarn = "failed to decode geoip file: ";
  static auto ParseList(std::string_view b) { return standard::ParseIPList(b); }
};

// Pointers handed out refer to map values. They stay good for the life of the cache, since
// std::unordered_map does not move its elements on a rehash and nothing here erases one.
template <typename Side>
class Cache {
 public:
  // The entry of code in file (relative to the home directory).
  Result<const typename Side::Entry*> Unmarshal(std::string_view file, std::string_view code) {
    const std::string path = constant::EnginePath().GetAssetLocation(file);
    // Lower-casing lets "CN" and "cn" share one entry.
    const std::string key = Lower(fmt::format("{}:{}", path, code));
    if (auto it = map_.find(key); it != map_.end()) return &it->second;
    const std::string not_found = fmt::format("{}{} not found in {}", Side::kNotFound, code, file);
    auto found = Decode(path, code);
    if (found) {
      typename Side::Entry e;
      // Bytes that the scan delimited but protobuf rejects end the load here, without the full
      // parse.
      if (!ParseEntry(*found, e)) return Fail("proto: cannot parse invalid wire-format data");
      return &map_.insert_or_assign(key, std::move(e)).first->second;
    }
    if (found.error().Message() == kCodeNotFound) return Fail(not_found);
    if (!FallsBack(found.error())) return Fail(found.error());
    log::Warnln("{}{}{}", Side::kWarn, file, ", fallback to the original ReadFile method");
    auto bytes = standard::ReadFile(path);
    if (!bytes) return Fail(bytes.error());
    auto list = Side::ParseList(*bytes);
    if (!list) return Fail(list.error());
    // The first match wins, as in the scan. It is moved out of the list, and the rest is freed on
    // return.
    for (auto& e : *list->mutable_entry()) {
      if (standard::SameCode(e.country_code(), code)) {
        return &map_.insert_or_assign(key, std::move(e)).first->second;
      }
    }
    return Fail(not_found);
  }

 private:
  std::unordered_map<std::string, typename Side::Entry> map_;
};

std::string Wrapped(std::string_view file, const lib::runtime::Error& e) {
  return fmt::format("failed to decode geodata file: {}, base error: {}", file, e.Message());
}

// Results are lists by value taken from const cached entries, so a caller that changes its list
// leaves the cache as it was.
class Loader final : public router::LoaderImplementation {
 public:
  Result<router::CIDRList> LoadIPByBytes(std::string_view, std::string_view) override {
    return Fail("memConservative do not support LoadIPByBytes");
  }
  Result<router::CIDRList> LoadIPByPath(std::string_view file, std::string_view code) override {
    auto e = ip_.Unmarshal(file, code);
    if (!e) return Fail(Wrapped(file, e.error()));
    return (*e)->cidr();
  }
  Result<router::DomainList> LoadSiteByBytes(std::string_view, std::string_view) override {
    return Fail("memConservative do not support LoadSiteByBytes");
  }
  Result<router::DomainList> LoadSiteByPath(std::string_view file, std::string_view list) override {
    auto e = site_.Unmarshal(file, list);
    if (!e) return Fail(Wrapped(file, e.error()));
    return (*e)->domain();
  }

 private:
  Cache<IPSide> ip_;
  Cache<SiteSide> site_;
};

}  // namespace

std::unique_ptr<router::LoaderImplementation> New() { return std::make_unique<Loader>(); }

}  // namespace tarvok::component::geodata::memconservative
