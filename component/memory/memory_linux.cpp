// /proc/<pid>/statm: sizes in pages, the first field the virtual size, the
// second the resident size.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "component/memory/memory.h"

namespace tarvok::component::memory {

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  char path[48];
  if (pid == getpid()) {
    std::snprintf(path, sizeof(path), "/proc/self/statm");
  } else {
    std::snprintf(path, sizeof(path), "/proc/%d/statm", pid);
  }
  // The "e" mode keeps the descriptor from leaking into child processes. unique_ptr skips fclose
  // when the open failed.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "re"), &std::fclose);
  if (!f) return Fail(Errorf("open {}: {}", path, Error::FromErrno(errno)));
  unsigned long long size = 0;
  unsigned long long resident = 0;
  // Anything but two parsed numbers is an error, so zeros are not reported as real sizes.
  if (std::fscanf(f.get(), "%llu %llu", &size, &resident) != 2) {
    return Fail(fmt::format("{}: unexpected contents", path));
  }
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  // The order is the struct's, not the file's: resident first. With 4096-byte pages, 300 resident
  // pages give 1228800 bytes.
  return MemoryInfoStat{resident * static_cast<uint64_t>(page),
                        size * static_cast<uint64_t>(page)};
}

}  // namespace tarvok::component::memory
