// Downloaded bytes as the updaters read them: a checksum list, the head of
// an executable, and a dashboard archive unpacked into a scratch folder.
// Nothing may crash, and nothing may be written outside the folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "component/updater/core.h"
#include "component/updater/ui.h"

namespace {

namespace fs = std::filesystem;
namespace updater = tarvok::component::updater;

// The folder goes when the fuzzer exits, so repeated runs leave nothing.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("package-fuzz-" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path / "out"); }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& Scratch() {
  static const ScratchDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sum = updater::detail::ChecksumFor(in, "tarvok-linux-amd64-v1-1.0.0.gz");
  if (!sum.empty() && sum.size() != 64) std::abort();
  (void)updater::detail::CheckExecutable(in);
  std::error_code ec;
  fs::path out = Scratch() / "out";
  (void)updater::detail::extract(in, out.string());
  // Only the scratch folder's "out" may have been written to.
  for (const auto& e : fs::directory_iterator(Scratch(), ec)) {
    if (e.path().filename() != "out") std::abort();
  }
  fs::remove_all(out, ec);
  fs::create_directories(out, ec);
  return 0;
}
