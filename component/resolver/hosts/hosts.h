// The system hosts file, kept parsed and compared with the file on disk at
// most every 5 seconds; it is read again only when its modification time or
// size changed (or the last read found it empty).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvok::component::resolver::hosts {

inline constexpr std::string_view kHostsFilePath = "/etc/hosts";
inline constexpr std::chrono::seconds kCacheMaxAge{5};

struct StaticHost {
  std::vector<std::string> addrs;  // canonical address texts, in file order
  std::string canonical_name;      // lower-case absolute form of the line's first name
};

// One hosts file. Thread-safe: one lock covers each lookup, any re-read of
// the file included.
class HostsFile {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit HostsFile(std::string path, Clock clock = {});

  // The entry for host (any letter case, with or without a trailing dot), or
  // nothing.
  std::optional<StaticHost> Lookup(std::string_view host);

 private:
  void Refresh();  // under mu_

  const std::string path_;
  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, StaticHost> by_name_;
  std::optional<std::chrono::steady_clock::time_point> expire_;
  std::string cached_path_;
  std::optional<std::filesystem::file_time_type> mtime_;
  uintmax_t size_ = 0;
};

// The process's system hosts file (/etc/hosts).
HostsFile& SystemHostsFile();

// The addresses and canonical name of host in the system hosts file; empty
// when it has no entry.
std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host);

// A name without any dot is unchanged; any other gets a trailing dot when it
// has none.
std::string AbsDomainName(std::string_view name);

}  // namespace tarvok::component::resolver::hosts
