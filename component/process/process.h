// Which local program owns a connection, found from its local (source)
// address and port through the kernel's socket tables, for the process rules
// and the connection records. A lookup reads the tables afresh every time; the
// dispatcher limits it to one per connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "constant/metadata.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::process {

// When the dispatcher looks processes up: "strict" only when a rule asks,
// "always" for every connection, "off" never.
enum class FindProcessMode : int32_t {
  kStrict = 0,
  kAlways = 1,
  kOff = 2,
};

// 1 "always", 2 "off", every other value "strict".
std::string_view String(FindProcessMode mode);
inline std::string_view MarshalText(FindProcessMode mode) { return String(mode); }
// "strict", "always" or "off" in any letter case; anything else fails with
// "invalid find process mode".
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);
// ParseFindProcessMode into mode; on failure mode is left unchanged.
Status UnmarshalText(FindProcessMode& mode, std::string_view text);

// "process not found": no socket (or no readable owner) for the address.
const Error& ErrNotFound();

struct FoundProcess {
  // The socket owner's user id as the kernel records it.
  uint32_t uid = 0;
  // The executable of the owning process.
  std::string path;
};

// The owner of the local socket bound to src:port. network is "tcp" or
// "udp"; any other text fails with "invalid network". An IPv4 address also
// finds dual-stack IPv6 sockets carrying it in mapped form. For UDP, when no
// socket is bound to the exact address, one bound to the wildcard address of
// the same family on that port is taken (unconnected UDP sockets are often
// bound so). Fails with ErrNotFound(), or with the error of reading the
// tables or the executable path. Blocking file-system work: call it off the
// network workers.
Result<FoundProcess> FindProcessName(std::string_view network, const lib::netip::Addr& src,
                                     uint16_t port);

// Package names exist on other platforms only: always fails with
// "not support on this platform".
Result<std::string> FindPackageName(const constant::Metadata& metadata);

namespace detail {

// One row of a socket table.
struct SocketRecord {
  lib::netip::Addr local;
  uint16_t port = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// Parses one data row of /proc/net/{tcp,tcp6,udp,udp6}; false for the
// header row and malformed rows.
bool ParseSocketRecord(std::string_view line, SocketRecord& out);

struct SocketOwner {
  uint32_t uid = 0;
  uint64_t inode = 0;
  int pid = 0;
};

// FindProcessName up to the owning process id.
Result<SocketOwner> FindSocketOwner(std::string_view network, const lib::netip::Addr& src,
                                    uint16_t port);

// The process holding the socket with this inode among its descriptors.
Result<int> FindPidBySocketInode(uint64_t inode);

// The executable path of a process.
Result<std::string> ExecutablePath(int pid);

}  // namespace detail

}  // namespace tarvok::component::process

template <>
struct fmt::formatter<tarvok::component::process::FindProcessMode>
    : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(tarvok::component::process::FindProcessMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(String(m), ctx);
  }
};
