// Socket tables from /proc/net, owners from the descriptor links of /proc/*/fd.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "component/process/process.h"

namespace tarvok::component::process {
namespace detail {
namespace {

using lib::netip::Addr;

bool ParseHex(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

bool ParseDec(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && p == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as the number it holds
// in the machine's own byte order, so the bytes come back by storing the
// number the same way.
std::optional<Addr> ParseTableAddr(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  size_t words = hex.size() / 8;
  for (size_t w = 0; w < words; ++w) {
    uint64_t v = 0;
    if (!ParseHex(hex.substr(w * 8, 8), v)) return std::nullopt;
    uint32_t word = static_cast<uint32_t>(v);
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  if (words == 1) return Addr::From4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return Addr::From16(bytes);
}

// Splits at runs of blanks; returns the field count seen (up to max).
size_t Fields(std::string_view line, std::string_view* out, size_t max) {
  size_t n = 0;
  size_t i = 0;
  while (i < line.size() && n < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
    out[n++] = line.substr(start, i - start);
  }
  return n;
}

struct Table {
  const char* path;
  bool v6;
};

// Same address ignoring zones; IPv4-mapped IPv6 equals its IPv4 form.
bool SameAddr(const Addr& a, const Addr& b) {
  Addr ua = a.Unmap();
  Addr ub = b.Unmap();
  return ua.Is4() == ub.Is4() && ua.As16() == ub.As16();
}

struct Candidate {
  SocketRecord record;
  bool found = false;
};

// Walks one table: an exact match ends the walk (true); a wildcard-bound
// record is kept in fallback when the caller wants one.
Result<bool> WalkTable(const Table& table, const Addr& query, uint16_t port, SocketRecord& exact,
                       Candidate* fallback) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(table.path, "re"), &std::fclose);
  if (!f) {
    // A kernel without IPv6 has no *6 tables; that is not a failure.
    if (errno == ENOENT) return false;
    return Fail(Errorf("open {}: {}", table.path, Error::FromErrno(errno)));
  }
  char buf[512];
  while (std::fgets(buf, sizeof(buf), f.get())) {
    SocketRecord rec;
    if (!ParseSocketRecord(buf, rec)) continue;
    // Sockets in TIME_WAIT and similar belong to nobody any more.
    if (rec.port != port || rec.inode == 0) continue;
    if (SameAddr(rec.local, query)) {
      exact = rec;
      return true;
    }
    if (fallback && rec.local.IsUnspecified()) {
      fallback->record = rec;
      fallback->found = true;
    }
  }
  return false;
}

}  // namespace

bool ParseSocketRecord(std::string_view line, SocketRecord& out) {
  std::string_view f[10];
  if (Fields(line, f, 10) < 10) return false;
  // "  0: 0100007F:1F90 00000000:0000 0A ... uid timeout inode"
  if (f[0].empty() || f[0].back() != ':') return false;
  auto colon = f[1].find(':');
  if (colon == std::string_view::npos) return false;
  auto addr = ParseTableAddr(f[1].substr(0, colon));
  uint64_t port = 0;
  uint64_t uid = 0;
  uint64_t inode = 0;
  if (!addr || !ParseHex(f[1].substr(colon + 1), port) || port > 0xffff) return false;
  if (!ParseDec(f[7], uid) || !ParseDec(f[9], inode)) return false;
  out.local = *addr;
  out.port = static_cast<uint16_t>(port);
  out.uid = static_cast<uint32_t>(uid);
  out.inode = inode;
  return true;
}

Result<SocketOwner> FindSocketOwner(std::string_view network, const lib::netip::Addr& src,
                                    uint16_t port) {
  bool udp;
  if (network == "tcp") {
    udp = false;
  } else if (network == "udp") {
    udp = true;
  } else {
    static const Error& kInvalid = *new Error(Error::Sentinel("invalid network"));
    return Fail(kInvalid);
  }
  Addr query = src.Unmap();
  if (!query.IsValid()) return Fail(ErrNotFound());
  const Table v4{udp ? "/proc/net/udp" : "/proc/net/tcp", false};
  const Table v6{udp ? "/proc/net/udp6" : "/proc/net/tcp6", true};

  SocketRecord exact;
  // Wildcard-bound UDP sockets of the query's own family first; for an IPv4
  // query an IPv6 socket bound to "::" (dual-stack) is the last resort.
  Candidate same_family;
  Candidate dual_stack;
  bool found = false;
  if (query.Is4()) {
    auto r = WalkTable(v4, query, port, exact, udp ? &same_family : nullptr);
    if (!r) return Fail(r.error());
    found = *r;
    if (!found) {
      r = WalkTable(v6, query, port, exact, udp ? &dual_stack : nullptr);
      if (!r) return Fail(r.error());
      found = *r;
    }
  } else {
    auto r = WalkTable(v6, query, port, exact, udp ? &same_family : nullptr);
    if (!r) return Fail(r.error());
    found = *r;
  }
  if (!found) {
    if (same_family.found) {
      exact = same_family.record;
    } else if (dual_stack.found) {
      exact = dual_stack.record;
    } else {
      return Fail(ErrNotFound());
    }
  }
  auto pid = FindPidBySocketInode(exact.inode);
  if (!pid) return Fail(pid.error());
  return SocketOwner{exact.uid, exact.inode, *pid};
}

Result<int> FindPidBySocketInode(uint64_t inode) {
  char want[48];
  auto want_len = static_cast<size_t>(
      std::snprintf(want, sizeof(want), "socket:[%llu]", static_cast<unsigned long long>(inode)));
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  if (!proc) return Fail(Errorf("open /proc: {}", Error::FromErrno(errno)));
  while (dirent* e = readdir(proc.get())) {
    uint64_t pid = 0;
    if (!ParseDec(e->d_name, pid) || pid == 0 || pid > 0x7fffffff) continue;
    char fd_dir[300];
    std::snprintf(fd_dir, sizeof(fd_dir), "/proc/%s/fd", e->d_name);
    // Processes of other users, and processes that ended meanwhile, cannot be
    // read: skip them.
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fd_dir), &closedir);
    if (!fds) continue;
    int dfd = dirfd(fds.get());
    while (dirent* fe = readdir(fds.get())) {
      if (fe->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = readlinkat(dfd, fe->d_name, link, sizeof(link));
      if (n <= 0 || static_cast<size_t>(n) != want_len) continue;
      if (std::memcmp(link, want, want_len) == 0) return static_cast<int>(pid);
    }
  }
  return Fail(ErrNotFound());
}

Result<std::string> ExecutablePath(int pid) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", pid);
  std::string path(4096, '\0');
  ssize_t n = readlink(link, path.data(), path.size());
  if (n < 0) return Fail(Errorf("readlink {}: {}", link, Error::FromErrno(errno)));
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace detail
}  // namespace tarvok::component::process
