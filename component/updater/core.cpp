/*
 * Replaces the program's executable with the latest package from a release folder. Update runs one
 * attempt at a time; update picks the folder and reads the version text there, and install does
 * the rest. The package is held in memory until its checksum, and its signature when a key is set,
 * have been checked. Only then is it saved to a temporary folder beside the executable, unpacked
 * and tested as an ELF file for this machine. The old executable is copied to a backup folder
 * before the new one is renamed over it, so a failure before that rename leaves the installed file
 * as it was.
 */
#include "component/updater/core.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "component/updater/fetch.h"
#include "constant/version.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/sign.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

#ifndef TARVOK_UPDATE_SIGNING_KEY
// Lets the file compile when the build does not define the key itself.
#define TARVOK_UPDATE_SIGNING_KEY ""
#endif

namespace tarvok::component::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxPackage = 33554432;  // a package must be smaller than 32 MiB

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char can hold.
std::string ToLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The digits are lower case, which the checksum comparison in install relies on, since ChecksumFor
// returns its sum in lower case too.
std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

// Decodes the whole text or nothing: an odd length or one bad digit gives nullopt, while an empty
// text gives an empty vector.
std::optional<std::vector<uint8_t>> Unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    // sscanf alone is too lenient, as it skips blanks and takes signs: it would read " 7" or "+7"
    // as 7. The isxdigit tests demand two real digits.
    if (std::sscanf(std::string(s.substr(i, 2)).c_str(), "%2x", &v) != 1 ||
        !std::isxdigit(static_cast<unsigned char>(s[i])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The version text names a file in the release folder: it must be one plain
// path element.
bool PlainVersion(std::string_view v) {
  // A slash is not among the accepted characters, so "1.2.3-rc1" passes and "../x" fails. The two
  // dot names consist of accepted characters and need their own test.
  if (v.empty() || v == "." || v == ".." || v.size() > 64) return false;
  for (char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+')) {
      return false;
    }
  }
  return true;
}

// Succeeds only once the data has been written, synced and closed without error. A failure can
// leave a partial file behind, which the caller has to remove.
Status WriteFileSynced(const fs::path& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last path element is a symbolic link. The mode given
  // here is reduced by the umask and ignored for an existing file, hence the fchmod after it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  ::fchmod(fd, mode);
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off until all are out.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // Saved first because close can overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("copy to {}: {}", path.string(), std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(fmt::format("sync {}: {}", path.string(), std::strerror(e)));
  }
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path.string(), std::strerror(errno)));
  return {};
}

// Loads the entire file into memory, so it suits only files of bounded size.
Result<std::string> ReadWhole(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return Fail(fmt::format("open {}: {}", p.string(), std::strerror(errno)));
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Fail(fmt::format("read {}: failed", p.string()));
  return out;
}

// Unpacks only the first entry of the archive and returns the path written. A warning from
// libarchive on the header is tolerated; a directory as first entry is an error.
Result<std::string> zipFileUnpack(const std::string& package, const std::string& dir, unsigned mode) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, package.c_str(), 16384) != ARCHIVE_OK) {
    // The message belongs to the archive object, so it is copied before that is freed.
    std::string why = archive_error_string(a) ? archive_error_string(a) : "open failed";
    archive_read_free(a);
    return Fail(fmt::format("zip reader: {}", why));
  }
  archive_entry* e = nullptr;
  int r = archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) {
    archive_read_free(a);
    return Fail("no files in the zip archive");
  }
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "read failed";
    archive_read_free(a);
    return Fail(fmt::format("zip file Open(): {}", why));
  }
  if (archive_entry_filetype(e) == AE_IFDIR) {
    archive_read_free(a);
    return Fail("the target file is a directory");
  }
  // Only the last path element is kept, so an entry named "a/b/tool" is written as "tool" directly
  // in dir. A name ending in a slash leaves nothing and is refused below.
  std::string name = fs::path(archive_entry_pathname(e) ? archive_entry_pathname(e) : "").filename();
  if (name.empty() || name == "." || name == "..") {
    archive_read_free(a);
    return Fail("zip file Open(): no file name");
  }
  std::string data;
  char buf[16384];
  la_ssize_t n;
  while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  std::string why = n < 0 && archive_error_string(a) ? archive_error_string(a) : "";
  archive_read_free(a);
  if (n < 0) return Fail(fmt::format("copy: {}", why));
  auto out = (fs::path(dir) / name).string();
  if (auto st = WriteFileSynced(out, data, mode); !st) return Fail(st.error());
  return out;
}

}  // namespace

// Chooses the unpacker by the package's suffix, which is case-sensitive, and returns the path of
// the file it wrote into dir.
Result<std::string> detail::unpack(const std::string& package, const std::string& dir,
                                   unsigned mode) {
  log::Infoln("updater: unpacking package");
  if (package.ends_with(".zip")) {
    auto r = zipFileUnpack(package, dir, mode);
    if (!r) return Fail(fmt::format(".zip unpack failed: {}", r.error()));
    return r;
  }
  if (package.ends_with(".gz")) {
    auto r = detail::gzFileUnpack(package, dir, mode);
    if (!r) return Fail(fmt::format(".gz unpack failed: {}", r.error()));
    return r;
  }
  return Fail("unknown package extension");
}

namespace {

// Removes the update folder on every way out.
struct CleanUp {
  std::string dir;
  ~CleanUp() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace

namespace detail {

// Names the build for this machine, such as "tarvok-linux-amd64-v1" for level "v1". install uses
// it both as the start of the package name and as the name of the unpacked executable.
std::string BaseName(std::string_view cpu_level) {
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("tarvok-{}-{}-{}", "linux", arch, cpu_level);
}

// Finds a file's sum in a list of lines such as "<64 hex digits>  name". The first line with the
// exact name and a sum of the right length wins; an empty result means there is none.
std::string ChecksumFor(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto eol = list.find('\n');
    std::string_view line = Trim(list.substr(0, eol));
    // The list moves on before the line is examined, so a continue below cannot loop on the same
    // line. Without a final newline, the last line empties the list.
    list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
    auto space = line.find_first_of(" \t");
    if (space == std::string_view::npos) continue;
    std::string_view sum = line.substr(0, space);
    std::string_view file = Trim(line.substr(space));
    if (!file.empty() && file.front() == '*') file.remove_prefix(1);  // binary marker
    // A SHA-256 sum is 32 bytes, so 64 hex digits. A line with a sum of another length is passed
    // over as if the name were not listed.
    if (file == name && sum.size() == 64) return ToLower(std::string(sum));
  }
  return {};
}

// Judges a file by its first bytes alone. The length test comes first because the whole ELF header
// is copied out below.
Status CheckExecutable(std::string_view head) {
  if (head.size() < sizeof(Elf64_Ehdr) || head.substr(0, 4) != std::string_view(ELFMAG, SELFMAG)) {
    return Fail("not an ELF executable");
  }
  Elf64_Ehdr eh;
  // Copied, not cast, because the text need not be aligned for the header struct.
  std::memcpy(&eh, head.data(), sizeof eh);
#if defined(__x86_64__)
  constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr uint16_t kMachine = EM_AARCH64;
#else
  constexpr uint16_t kMachine = EM_NONE;
#endif
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != kMachine) {
    return Fail("not an executable for this machine");
  }
  // Position-independent executables carry the type ET_DYN, so both types have to be accepted.
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return Fail("not an executable");
  return {};
}

// Unpacks a gzip file into dir under the name recorded in its header, or under the package's own
// name without ".gz" if none is recorded. The output is built in memory and written only after the
// stream has ended properly.
Result<std::string> gzFileUnpack(const std::string& package, const std::string& dir, unsigned mode) {
  auto data = ReadWhole(package);
  if (!data) return Fail(fmt::format("open package: {}", data.error()));
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper, whose header and trailing
  // checksum it then handles itself.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip reader: init failed");
  gz_header header{};
  char name_buf[256] = {};
  header.name = reinterpret_cast<Bytef*>(name_buf);
  // One byte less than the buffer: zlib does not terminate a name that fills name_max, and the
  // zeroed last byte then does it.
  header.name_max = sizeof name_buf - 1;
  // zlib fills the struct during inflate and sets done to 1 once the header is complete, so both
  // it and name_buf must outlive the loop.
  inflateGetHeader(&zs, &header);
  zs.next_in = reinterpret_cast<Bytef*>(data->data());
  zs.avail_in = static_cast<uInt>(data->size());
  std::string out;
  char buf[65536];
  int r = Z_OK;
  // Stops at the end of the first gzip member; bytes after it are not unpacked.
  while (r != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) {
      inflateEnd(&zs);
      return Fail(fmt::format("gzip reader: {}", zs.msg ? zs.msg : "invalid data"));
    }
    // avail_out is the space left over, so the difference is what this round produced. The cap
    // below works out at 4 x 32 = 128 MiB and can be overshot by at most one buffer before it is
    // tested.
    out.append(buf, sizeof buf - zs.avail_out);
    // The unpacked executable is held in memory: cap it like the package.
    if (out.size() > 4 * kMaxPackage) {
      inflateEnd(&zs);
      return Fail("gzip reader: unpacked file too large");
    }
    // Input used up with output space to spare and no end marker means the package was cut short.
    // If the buffer is exactly full, zlib may still hold output, so another round is needed.
    if (r == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail("gzip reader: unexpected EOF");
    }
  }
  inflateEnd(&zs);
  // Only the final element: a recorded name never places the output
  // outside the update folder.
  std::string name = header.done == 1 && name_buf[0] != '\0'
                         ? fs::path(name_buf).filename().string()
                         : fs::path(package).filename().string();
  // Only the fallback name loses its suffix: "tool-1.2.gz" becomes "tool-1.2", while a recorded
  // name is used as it stands.
  if (header.done != 1 || name_buf[0] == '\0') {
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
  }
  if (name.empty() || name == "." || name == "..") return Fail("gzip reader: no file name");
  auto path = (fs::path(dir) / name).string();
  if (auto st = WriteFileSynced(path, out, mode); !st) return Fail(st.error());
  return path;
}

// Copies src over dest so that dest is at each moment either the old file or the complete new one.
// The backup and the final replacement both go through it.
Status ReplaceFile(const std::string& src, const std::string& dest) {
  auto data = ReadWhole(src);
  if (!data) return Fail(data.error());
  struct stat sb {};
  mode_t mode = 0755;
  // The copy takes the permission bits of src, and 0755 only when they cannot be read.
  if (::stat(src.c_str(), &sb) == 0) mode = sb.st_mode & 07777;
  // Never written in place: a running executable cannot be (ETXTBSY), and
  // a half-written one must never be what the next start finds.
  fs::path tmp = fs::path(dest).parent_path() /
                 fmt::format(".{}.update-{}", fs::path(dest).filename().string(), ::getpid());
  // The temporary file sits in dest's own folder because rename works only within one filesystem.
  // For dest "/opt/tool" and process 4242 it is "/opt/.tool.update-4242".
  if (auto st = WriteFileSynced(tmp, *data, mode); !st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return st;
  }
  // The data was synced before this point, so after a crash the new name should not lead to a file
  // whose content never reached the disk.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    return Fail(fmt::format("rename {} to {}: {}", tmp.string(), dest, std::strerror(e)));
  }
  // The rename itself reaches the disk with the folder.
  int dfd = ::open(fs::path(dest).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder is best effort: the new file is already in place, so a failure here is not
  // reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  log::Infoln("updater: copy: {} to {}", src, dest);
  return {};
}

}  // namespace detail

// The folder addresses must end in a slash, since file names are appended to them directly.
CoreUpdaterSettings DefaultCoreUpdaterSettings() {
  CoreUpdaterSettings s;
  s.alpha_folder = "https://releases.example.org/tarvok/alpha/";
  s.release_folder = "https://releases.example.org/tarvok/release/";
  s.signing_key = TARVOK_UPDATE_SIGNING_KEY;
  return s;
}

// Created on first use and never destroyed. Callers who share this one object also share its lock,
// which is what keeps their updates apart.
CoreUpdater& DefaultCoreUpdater() {
  static auto& u = *new CoreUpdater(DefaultCoreUpdaterSettings());
  return u;
}

// The guard lives in the coroutine frame, so the lock is held until the whole update is over. Two
// attempts at once would clash over the same update folder.
asio::awaitable<Status> CoreUpdater::Update(std::string current_exe, std::string channel,
                                            bool force) {
  auto locking = mu_.Lock();
  auto guard = co_await std::move(locking);
  auto updating = update(std::move(current_exe), std::move(channel), force);
  co_return co_await std::move(updating);
}

asio::awaitable<Status> CoreUpdater::update(std::string exe, std::string channel, bool force) {
  struct stat exe_stat {};
  // Done before any network access, so a wrong path fails early. The mode read here is later given
  // to the new executable.
  if (::stat(exe.c_str(), &exe_stat) != 0) {
    co_return Fail(fmt::format("check currentExePath {:?}: {}", exe, std::strerror(errno)));
  }
  std::string lower = ToLower(channel);
  std::string folder;
  // The channel is matched without regard to case. Any other text, including an empty one, stays
  // on the channel of the running version, judged by whether that starts with "alpha".
  if (lower == "alpha") folder = settings_.alpha_folder;
  else if (lower == "release") folder = settings_.release_folder;
  else folder = constant::EngineVersion.starts_with("alpha") ? settings_.alpha_folder
                                                             : settings_.release_folder;
  const auto& s = settings_;
  auto fetching = detail::Fetch(folder + "version.txt", 5s, 4096, s.zero_trust);
  auto version_reply = co_await std::move(fetching);
  if (!version_reply) co_return Fail(fmt::format("get latest version: {}", version_reply.error()));
  // Only newlines are stripped; other blanks stay and make PlainVersion refuse the text in
  // install.
  std::string latest = version_reply->body;
  while (!latest.empty() && latest.back() == '\n') latest.pop_back();
  log::Infoln("current version {}, latest version {}", constant::EngineVersion, latest);
  // Being up to date is reported as a failure, so callers must expect an error in that case. With
  // force the same version is installed again.
  if (latest == constant::EngineVersion && !force) {
    co_return Fail(fmt::format("update error: already using latest version {}",
                               constant::EngineVersion));
  }
  // Only the nine permission bits are passed on; set-user-ID, set-group-ID and sticky bits are
  // dropped.
  auto installing = install(exe, folder, latest, exe_stat.st_mode & 0777);
  Status st = co_await std::move(installing);
  if (st) log::Infoln("updater: finished");
  else log::Errorln("updater: failed: {}", st.error());
  co_return st;
}

// Runs the stages in a fixed order: download, check, unpack, back up, replace. Each returns at its
// first error, and the message prefix tells which stage failed.
asio::awaitable<Status> CoreUpdater::install(std::string exe, std::string folder,
                                             std::string latest, unsigned mode) {
    const auto& s = settings_;
    // Must come first, because the version goes into both the download address and a local path.
    if (!PlainVersion(latest)) co_return Fail("get latest version: not a version text");
    std::string base = detail::BaseName(s.cpu_level);
    // For base "tarvok-linux-amd64-v1" and version "1.2.3" this is
    // "tarvok-linux-amd64-v1-1.2.3.gz", the name looked up in the checksum list.
    std::string package_name = fmt::format("{}-{}.gz", base, latest);
    std::string location = folder + package_name;
    fs::path exe_dir = fs::path(exe).parent_path();
    std::string update_dir = (exe_dir / "quenzo-update").string();
    std::string backup_dir = (exe_dir / "quenzo-backup").string();
    log::Infoln("updater: updating using url: {}", location);
    log::Infoln("updateExeName: {}", base);

    // Everything is checked in memory before anything is written next to
    // the executable.
    auto downloading = detail::Fetch(location, 90s, kMaxPackage, s.zero_trust);
    auto package = co_await std::move(downloading);
    if (!package) co_return Fail(fmt::format("downloading: http request failed: {}", package.error()));
    // A cut body could only fail the checksum later; testing here gives the real cause.
    if (package->truncated) {
      co_return Fail(fmt::format("downloading: attempted to read more than {} bytes", kMaxPackage));
    }
    // The list is what vouches for the package: a folder reached without
    // verified TLS vouches for nothing.
    if (!folder.starts_with("https://"))
      co_return Fail("downloading: checksum list: not fetched over TLS");
    auto listing = detail::Fetch(folder + s.checksum_file, 30s, 1 << 20, s.zero_trust);
    auto sums = co_await std::move(listing);
    if (!sums) co_return Fail(fmt::format("downloading: checksum list: {}", sums.error()));
    // Without this test an error page would be searched as a list and reported as a missing
    // checksum.
    if (sums->status < 200 || sums->status > 299) {
      co_return Fail(fmt::format("downloading: checksum list: {}", sums->status_line));
    }
    std::string want = detail::ChecksumFor(sums->body, package_name);
    // A package that is not listed is refused, not installed unchecked.
    if (want.empty()) {
      co_return Fail(fmt::format("downloading: no checksum listed for {}", package_name));
    }
    auto got = lib::crypto::Sha256(std::span(reinterpret_cast<const uint8_t*>(package->body.data()),
                                             package->body.size()));
    if (Hex(got) != want) co_return Fail(fmt::format("downloading: checksum mismatch for {}", package_name));
    // The signature covers the package bytes themselves, not the checksum list, and is required
    // whenever a key is configured. A malformed key stops the update instead of skipping this
    // step.
    if (!s.signing_key.empty()) {
      auto key_bytes = Unhex(s.signing_key);
      auto key = key_bytes ? lib::crypto::PublicKey::FromEd25519(*key_bytes)
                           : Result<lib::crypto::PublicKey>(Fail("bad signing key"));
      if (!key) co_return Fail(fmt::format("downloading: signing key: {}", key.error()));
      auto sig_fetching = detail::Fetch(location + ".sig", 30s, 1024, s.zero_trust);
      auto sig = co_await std::move(sig_fetching);
      if (!sig) co_return Fail(fmt::format("downloading: signature: {}", sig.error()));
      std::vector<uint8_t> sig_bytes(sig->body.begin(), sig->body.end());
      // An Ed25519 signature is 64 bytes. A body of that size is taken as raw; any other is read
      // as hex, where 128 digits give the 64 bytes. Text that is not hex leaves an empty
      // signature.
      if (sig_bytes.size() != 64) {
        auto hex = Unhex(Trim(sig->body));
        sig_bytes = hex ? *hex : std::vector<uint8_t>{};
      }
      auto verified = key->Verify(
          lib::crypto::SignatureScheme::kEd25519,
          std::span(reinterpret_cast<const uint8_t*>(package->body.data()), package->body.size()),
          sig_bytes);
      if (sig->status < 200 || sig->status > 299 || !verified) {
        co_return Fail(fmt::format("downloading: bad signature for {}", package_name));
      }
    }

    // Declared before the folder is made, so that every co_return from here on runs its
    // destructor. Failures above this point have not touched the disk.
    CleanUp clean;
    log::Debugln("updateDir {}", update_dir);
    std::error_code ec;
    // For a folder that already exists this returns false without setting ec, hence the error
    // filled in below for the message.
    bool made = fs::create_directory(update_dir, ec);
    // A folder left by an interrupted run fails this attempt and is removed
    // on the way out, so the next one starts clean.
    clean.dir = update_dir;
    if (!made || ec) {
      if (!ec) ec = std::make_error_code(std::errc::file_exists);
      co_return Fail(fmt::format("downloading: mkdir error: {}", ec.message()));
    }
    ::chmod(update_dir.c_str(), 0755);
    std::string package_file = (fs::path(update_dir) / package_name).string();
    log::Debugln("updater: saving package to file {}", package_file);
    // The lambda borrows locals by reference. They live in this coroutine's frame, which stays
    // until the result has been awaited. The same holds for the other Offload calls.
    auto saving = Offload([&] { return WriteFileSynced(package_file, package->body, 0644); });
    if (auto st = co_await std::move(saving); !st) co_return Fail(fmt::format("downloading: {}", st.error()));
    log::Debugln("updater: downloaded package to file {}", package_file);

    auto unpacking = Offload([&] { return detail::unpack(package_file, update_dir, mode); });
    auto unpacked = co_await std::move(unpacking);
    if (!unpacked) co_return Fail(fmt::format("unpacking: {}", unpacked.error()));
    // The path is built from base, not taken from the unpack result, so the gzip header must
    // record exactly that name. A package without one unpacks as base plus version, and the open
    // below fails.
    std::string new_exe = (fs::path(update_dir) / base).string();
    auto checking = Offload([&]() -> Status {
      std::ifstream f(new_exe, std::ios::binary);
      if (!f) return Fail(fmt::format("open {}: {}", new_exe, std::strerror(errno)));
      std::string head(sizeof(Elf64_Ehdr), '\0');
      f.read(head.data(), static_cast<std::streamsize>(head.size()));
      // A file shorter than the header is cut to what was read, so the length test in
      // CheckExecutable rejects it.
      head.resize(static_cast<size_t>(f.gcount()));
      return detail::CheckExecutable(head);
    });
    if (auto st = co_await std::move(checking); !st) co_return Fail(fmt::format("unpacking: {}", st.error()));

    std::string backup_file = (fs::path(backup_dir) / fs::path(exe).filename()).string();
    log::Infoln("updater: backing up current ExecFile:{} to {}", exe, backup_file);
    // An error from creating the folder is not looked at, because the copy into it then fails and
    // reports the problem. A backup from an earlier update is overwritten.
    auto backing = Offload([&]() -> Status {
      std::error_code mk;
      fs::create_directories(backup_dir, mk);
      return detail::ReplaceFile(exe, backup_file);
    });
    if (auto st = co_await std::move(backing); !st) co_return Fail(fmt::format("backuping: {}", st.error()));
    // Comes after the backup has succeeded, so the old executable exists as a copy before its name
    // changes hands. A process already running keeps the old file open and sees the new one only
    // at its next start.
    auto replacing = Offload([&] { return detail::ReplaceFile(new_exe, exe); });
    if (auto st = co_await std::move(replacing); !st) co_return Fail(fmt::format("replacing: {}", st.error()));
    co_return Status{};
}

}  // namespace tarvok::component::updater
