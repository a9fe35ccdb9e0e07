/*
 * Installs the web dashboard: an archive is downloaded into memory, unpacked into a temporary
 * folder and then swapped in for the old folder. DownloadUI and AutoDownloadUI both take one
 * process-wide lock before they enter downloadUI, which does the work and expects the lock to be
 * held. Unpacking and moving files block, so they are handed to Offload as one job. A failure
 * before the swap leaves the installed folder as it was. The default updater sits in a separate
 * slot with its own mutex.
 */
#include "component/updater/ui.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "component/updater/download.h"
#include "constant/path.h"
#include "lib/runtime/context.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::component::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

namespace {

// Every instance shares "downloadUI.tmp" and usually the folder: one
// download, unpack and swap at a time in the process.
lib::runtime::AsyncMutex& InstallLock() {
  // Allocated and never freed, so it stays usable while other statics are destroyed at exit.
  static auto& mu = *new lib::runtime::AsyncMutex();
  return mu;
}

// DefaultSlot returns a bare reference, so callers hold this for as long as they use it.
std::mutex g_default_mu;
std::shared_ptr<UIUpdater>& DefaultSlot() {
  static auto& s = *new std::shared_ptr<UIUpdater>();
  return s;
}

Status WriteEntry(archive* a, const fs::path& target, mode_t mode) {
  std::error_code ec;
  // An archive need not list its folders, so the parents are created here for each file.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail(ec.message());
  // The mask keeps only the ordinary permission bits, dropping setuid and the like. An existing
  // file is overwritten, while a symlink in its place makes the open fail.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Fail(fmt::format("open {}: {}", target.string(), std::strerror(errno)));
  const void* block;
  size_t size;
  la_int64_t offset;
  int r;
  while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
    // Blocks carry their own offsets and may leave gaps, so each is written at its position; a
    // skipped range reads as zeros.
    if (::pwrite(fd, block, size, offset) != static_cast<ssize_t>(size)) {
      ::close(fd);
      return Fail(fmt::format("write {}: {}", target.string(), std::strerror(errno)));
    }
  }
  ::close(fd);
  if (r != ARCHIVE_EOF) return Fail(archive_error_string(a) ? archive_error_string(a) : "read error");
  return {};
}

Status MoveOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  // A rename cannot cross file systems, so only that error leads to a copy. After a copy the
  // source is removed even if the copy failed.
  if (ec.value() != EXDEV) return Fail(ec.message());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  std::error_code rm;
  fs::remove_all(from, rm);
  if (ec) return Fail(ec.message());
  return {};
}

}  // namespace

namespace detail {

// Compares the paths as text and never looks at the disk. With dest "/t", "/t/a/../b" becomes "b"
// and passes, while "/t/../x" becomes "../x" and is refused. The folder itself passes as ".".
bool inDest(const std::string& target, const std::string& dest) {
  fs::path rel = fs::path(target).lexically_normal().lexically_relative(fs::path(dest).lexically_normal());
  if (rel.empty() || rel.is_absolute()) return false;
  if (rel == ".") return true;
  return *rel.begin() != "..";
}

// Stops at the first bad entry and leaves what was already written, so the caller must discard
// dest on failure. The archive is read straight from data, which has to stay valid throughout.
Status extract(std::string_view data, const std::string& dest) {
  bool zip = data.size() >= 4 && data.substr(0, 4) == std::string_view("PK\x03\x04", 4);
  bool tgz = data.size() >= 4 && static_cast<uint8_t>(data[0]) == 0x1f &&
             static_cast<uint8_t>(data[1]) == 0x8b;
  log::Debugln("compression Type: {}", zip ? "zip" : tgz ? "tar.gz" : "unknown");
  if (!zip && !tgz) return Fail("unknown or unsupported file type");
  archive* a = archive_read_new();
  if (zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    // The message belongs to the archive object, so it is copied before that is freed.
    std::string why = archive_error_string(a) ? archive_error_string(a) : "cannot open archive";
    archive_read_free(a);
    return Fail(why);
  }
  Status out;
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      out = Fail(archive_error_string(a) ? archive_error_string(a) : "archive read error");
      break;
    }
    const char* name = archive_entry_pathname(e);
    // Joining an absolute name drops dest altogether: "/etc/x" stays "/etc/x", which inDest then
    // refuses.
    std::string target = (fs::path(dest) / (name ? name : "")).string();
    if (name == nullptr || !inDest(target, dest)) {
      out = Fail(fmt::format("invalid file path: {}", target));
      break;
    }
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      continue;
    }
    // Links are never created: one could point the next entry outside.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    if (auto st = WriteEntry(a, target, archive_entry_perm(e)); !st) {
      out = st;
      break;
    }
  }
  archive_read_free(a);
  return out;
}

Status ReplaceDir(const std::string& src_dir, const std::string& dest) {
  std::error_code ec;
  fs::path src = src_dir;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(src, ec)) entries.push_back(e.path());
  if (ec) return Fail(ec.message());
  // Many archives wrap everything in one folder: "dist/index.html" is then installed as
  // "index.html" directly under dest. The entry's own status is read, so a symlink to a folder
  // does not count.
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]))) {
    log::Debugln("match the singleRoot: {}", entries[0].string());
    src = entries[0];
  }
  fs::path target = fs::path(dest).lexically_normal();
  // For "/a/ui/" the file name is empty; taking the parent gives "/a/ui", so the siblings become
  // "/a/ui.new" and "/a/ui.old" and do not land inside the folder.
  if (target.filename().empty()) target = target.parent_path();
  fs::path fresh = target.string() + ".new";
  fs::path old = target.string() + ".old";
  // An interrupted run may have left either of these behind, and a rename onto a filled folder
  // would fail.
  fs::remove_all(fresh, ec);
  fs::remove_all(old, ec);
  fs::create_directories(target.parent_path(), ec);
  // Any slow copy across file systems happens here, while the old folder is still in place; what
  // follows are renames between siblings.
  if (auto st = MoveOrCopy(src, fresh); !st) {
    fs::remove_all(fresh, ec);
    return st;
  }
  bool had_old = fs::exists(target, ec);
  if (had_old) {
    fs::rename(target, old, ec);
    if (ec) {
      std::string why = ec.message();
      fs::remove_all(fresh, ec);
      return Fail(why);
    }
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    std::string why = ec.message();
    std::error_code back;
    // Puts the old folder back under its name, with a separate error code, so that the first
    // failure is the one reported.
    if (had_old) fs::rename(old, target, back);
    fs::remove_all(fresh, back);
    return Fail(why);
  }
  fs::remove_all(old, ec);
  return {};
}

}  // namespace detail

asio::awaitable<Status> UIUpdater::downloadUI() {
  auto downloading = detail::downloadForBytes(externalUIURL_);
  auto data = co_await std::move(downloading);
  if (!data) co_return Fail(fmt::format("can't download file: {}", data.error()));
  std::string tmp = constant::EnginePath().Resolve("downloadUI.tmp");
  std::string dest = externalUIPath_;
  auto installing = Offload([tmp, dest, bytes = std::move(*data)]() -> Status {
    std::error_code ec;
    // Leftovers would be installed along with the new files, and would also hide a single root
    // folder from ReplaceDir.
    fs::remove_all(tmp, ec);
    log::Debugln("extractedFolder: {}", tmp);
    fs::create_directories(tmp, ec);
    Status st = detail::extract(bytes, tmp);
    if (!st) st = Fail(fmt::format("can't extract compressed file: {}", st.error()));
    if (st) {
      log::Debugln("moveFolder from {} to {}", tmp, dest);
      st = detail::ReplaceDir(tmp, dest);
      if (!st) st = Fail(fmt::format("move UI folder failed: {}", st.error()));
    }
    fs::remove_all(tmp, ec);
    return st;
  });
  co_return co_await std::move(installing);
}

asio::awaitable<Status> UIUpdater::DownloadUI() {
  auto locking = InstallLock().Lock();
  // Held until the coroutine ends, across its suspensions, which is why the lock is an
  // asynchronous mutex.
  auto guard = co_await std::move(locking);
  auto downloading = downloadUI();
  co_return co_await std::move(downloading);
}

asio::awaitable<void> UIUpdater::AutoDownloadUI() {
  if (!autoDownloadUI_) co_return;
  auto locking = InstallLock().Lock();
  auto guard = co_await std::move(locking);
  std::error_code ec;
  // Checked only once the lock is held, so a caller that waited for another download finds its
  // result and skips its own. If the folder cannot be read, the download goes ahead.
  if (fs::is_directory(externalUIPath_, ec) && !fs::is_empty(externalUIPath_, ec) && !ec) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  auto downloading = downloadUI();
  auto st = co_await std::move(downloading);
  if (!st) log::Errorln("Error downloading UI: {}", st.error());
}

// Either a folder or a name turns automatic download on. With neither, the path is "ui" and it
// stays off; with only the name "x" it is "ui/x" and on.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string_view external_ui, std::string_view url,
                                        std::string_view name) {
  bool auto_download = false;
  std::string path;
  if (!external_ui.empty()) {
    path = constant::EnginePath().Resolve(external_ui);
    auto_download = true;
  } else {
    path = constant::EnginePath().Resolve("ui");
  }
  if (!name.empty()) {
    path = (fs::path(path) / name).string();
    auto_download = true;
  }
  return std::make_shared<UIUpdater>(std::string(url), path, auto_download);
}

// The pointer is taken by value, so the coroutine keeps the updater alive while its member
// function is suspended.
asio::awaitable<void> AutoDownload(std::shared_ptr<UIUpdater> updater) {
  auto downloading = updater->AutoDownloadUI();
  co_await std::move(downloading);
}

asio::awaitable<Status> Download(std::shared_ptr<UIUpdater> updater) {
  auto downloading = updater->DownloadUI();
  co_return co_await std::move(downloading);
}

std::shared_ptr<UIUpdater> DefaultUIUpdater() {
  std::lock_guard lock(g_default_mu);
  // Also runs after SetDefaultUIUpdater was given null. This updater has no URL and does not
  // download by itself.
  if (!DefaultSlot()) DefaultSlot() = NewUiUpdater("", "", "");
  return DefaultSlot();
}

void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> updater) {
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(updater);
}

}  // namespace tarvok::component::updater
