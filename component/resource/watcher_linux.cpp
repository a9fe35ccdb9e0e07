/*
 * Turns inotify events on directories into callbacks for single files. Start registers the
 * directory of each path, publishes the table from watch number to file names under the mutex, and
 * hands the descriptor to its executor, where ReadLoop reads, parses and matches events. Close
 * sets a flag under the same mutex and closes the descriptor on that executor, which ends the
 * pending read.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/resource/watcher.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::resource {

namespace {

using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Status;

// Both events come when the content is complete; reacting to each modification instead would
// report half-written files.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO;

// Gives directory and file name: "/etc/a.yaml" becomes "/etc" and "a.yaml", "/a.yaml" becomes "/"
// and "a.yaml", and a bare "a.yaml" belongs to ".".
std::pair<std::string, std::string> Split(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// (watch, file name) of each event in a read of n bytes. Copied out of the
// buffer, which has no particular alignment.
std::vector<std::pair<int, std::string>> ParseEvents(const char* buf, size_t n) {
  std::vector<std::pair<int, std::string>> out;
  for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    // The length covers the name with its zero padding, so it leads to the next event, while
    // strnlen below cuts the padding off.
    off += sizeof(inotify_event) + ev.len;
    // An event without a name concerns no file inside the directory and is skipped; a name running
    // past the n bytes read is never touched.
    if (ev.len == 0 || off > n) continue;
    out.emplace_back(ev.wd, std::string(name, strnlen(name, ev.len)));
  }
  return out;
}

class InotifyWatcher final : public Watcher, public std::enable_shared_from_this<InotifyWatcher> {
 public:
  InotifyWatcher(std::vector<std::string> paths, Callback cb)
      : paths_(std::move(paths)),
        cb_(std::move(cb)),
        ex_(lib::runtime::Runtime::Default().Next()),
        fd_(ex_) {}

  Status Start() override {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Fail(Errorf("inotify: {}", Error::FromErrno(errno)));
    std::map<int, std::vector<std::pair<std::string, std::string>>> watches;
    for (const auto& p : paths_) {
      auto [dir, name] = Split(p);
      int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
      if (wd < 0) {
        // Saved first, because close may change errno.
        int err = errno;
        ::close(fd);
        return Fail(Errorf("watch {}: {}", dir, Error::FromErrno(err)));
      }
      // Adding the same directory again returns the same watch number, so files that share a
      // directory collect under one key.
      watches[wd].emplace_back(name, p);
    }
    {
      std::lock_guard lock(mu_);
      // A watcher closed beforehand stays closed: Start succeeds but delivers nothing.
      if (closed_) {
        ::close(fd);
        return {};
      }
      watches_ = std::move(watches);
    }
    // The descriptor is only touched on its executor.
    boost::asio::dispatch(ex_, [self = shared_from_this(), fd] {
      boost::system::error_code ec;
      self->fd_.assign(fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      lib::runtime::Spawn(self->ex_, ReadLoop(self));
    });
    return {};
  }

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    boost::asio::post(ex_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->fd_.close(ec);
    });
    return {};
  }

 private:
  // The loop owns a reference, so the watcher stays alive until the read fails, as it does after
  // Close.
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<InotifyWatcher> self) {
    std::array<char, 8192> buf;
    for (;;) {
      auto reading = self->fd_.async_read_some(boost::asio::buffer(buf),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [ec, n] = co_await std::move(reading);
      if (ec) co_return;
      for (const auto& [wd, name] : ParseEvents(buf.data(), n)) {
        std::vector<std::string> hit;
        {
          std::lock_guard lock(self->mu_);
          if (self->closed_) co_return;
          auto it = self->watches_.find(wd);
          if (it == self->watches_.end()) continue;
          for (const auto& [file, path] : it->second) {
            if (file == name) hit.push_back(path);
          }
        }
        // Called without the mutex, so the callback may call Close without deadlocking.
        for (const auto& path : hit) self->cb_(path);
      }
    }
  }

  const std::vector<std::string> paths_;
  const Callback cb_;
  boost::asio::any_io_executor ex_;
  boost::asio::posix::stream_descriptor fd_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<int, std::vector<std::pair<std::string, std::string>>> watches_;
};

}  // namespace

lib::runtime::Result<std::shared_ptr<Watcher>> NewWatcher(std::vector<std::string> paths,
                                                          Watcher::Callback callback) {
  if (paths.empty()) return Fail("watcher: no path");
  return std::shared_ptr<Watcher>(
      std::make_shared<InotifyWatcher>(std::move(paths), std::move(callback)));
}

}  // namespace tarvok::component::resource
