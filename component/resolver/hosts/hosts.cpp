/*
 * Turns a hosts file into a map from lower-case absolute names to addresses and answers lookups
 * from it. Lookup holds the lock, lets Refresh bring the map up to date, then searches with the
 * name form that Refresh stored. Refresh trusts the map for a while, extends that trust when the
 * file's time and size are unchanged, or parses the file again.
 */
#include "component/resolver/hosts/hosts.h"

#include <cerrno>
#include <fstream>

#include "common/utils/slice.h"
#include "lib/netip/netip.h"

namespace tarvok::component::resolver::hosts {

namespace {

constexpr size_t kLineBuffer = 65536;

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string AbsDomainName(std::string_view name) {
  if (name.find('.') == std::string_view::npos) return std::string(name);
  std::string out(name);
  // back() needs a non-empty string; an empty name has no dot and has already returned.
  if (out.back() != '.') out.push_back('.');
  return out;
}

HostsFile::HostsFile(std::string path, Clock clock)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void HostsFile::Refresh() {
  const auto now = clock_();
  if (expire_ && now < *expire_ && cached_path_ == path_ && !by_name_.empty()) return;

  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(path_, ec);
  std::optional<std::filesystem::file_time_type> seen_mtime;
  uintmax_t seen_size = 0;
  if (!ec) {
    seen_mtime = mtime;
    seen_size = std::filesystem::file_size(path_, ec);
    if (ec) seen_mtime.reset();
  }
  // seen_mtime must hold a value: two failed checks would otherwise compare equal as empty
  // optionals and pass for an unchanged file.
  if (seen_mtime && cached_path_ == path_ && mtime_ == seen_mtime && size_ == seen_size) {
    expire_ = now + kCacheMaxAge;
    return;
  }

  // Filled aside so that the early return below leaves the old map whole; a missing or forbidden
  // file replaces it with this empty one.
  std::unordered_map<std::string, StaticHost> fresh;
  errno = 0;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // Anything but a missing or forbidden file may pass: keep what we had
    // and try again on the next lookup.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    std::string line;
    while (std::getline(in, line)) {
      // A line longer than the reader's buffer ends the reading; the lines
      // before it count.
      if (line.size() >= kLineBuffer) break;
      std::string_view text = line;
      if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
      auto fields = common::utils::Fields(text);
      if (fields.size() < 2) continue;
      auto addr = lib::netip::ParseAddr(fields[0]);
      if (!addr) continue;
      const std::string addr_text = addr->String();
      const std::string canonical = AbsDomainName(LowerASCII(fields[1]));
      for (size_t i = 1; i < fields.size(); ++i) {
        // An existing entry is kept, so a name on several lines collects their addresses under the
        // first line's canonical name.
        auto [it, inserted] = fresh.try_emplace(AbsDomainName(LowerASCII(fields[i])));
        if (inserted) it->second.canonical_name = canonical;
        it->second.addrs.push_back(addr_text);
      }
    }
  }
  by_name_ = std::move(fresh);
  expire_ = now + kCacheMaxAge;
  cached_path_ = path_;
  // These were taken before the read, so a later write that alters either one is noticed at the
  // next comparison.
  mtime_ = seen_mtime;
  size_ = seen_size;
}

std::optional<StaticHost> HostsFile::Lookup(std::string_view host) {
  std::lock_guard lock(mu_);
  Refresh();
  if (by_name_.empty()) return std::nullopt;
  auto it = by_name_.find(AbsDomainName(LowerASCII(host)));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

HostsFile& SystemHostsFile() {
  // Not deleted, so it stays usable while other static objects are destroyed at exit.
  static HostsFile* f = new HostsFile(std::string(kHostsFilePath));
  return *f;
}

std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host) {
  auto entry = SystemHostsFile().Lookup(host);
  if (!entry) return {};
  return {std::move(entry->addrs), std::move(entry->canonical_name)};
}

}  // namespace tarvok::component::resolver::hosts
