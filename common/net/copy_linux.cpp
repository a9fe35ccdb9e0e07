#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "common/net/copy_internal.h"

namespace tarvok::common::net::detail {

namespace {

// Bytes moved per splice call; the pipe is grown to hold them when the
// system allows it.
constexpr size_t kSpliceChunk = 1 << 20;

class PipePair {
 public:
  PipePair() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    (void)::fcntl(fds_[1], F_SETPIPE_SZ, int(kSpliceChunk));
  }
  ~PipePair() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  PipePair(const PipePair&) = delete;
  PipePair& operator=(const PipePair&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2];
};

// splice(2) into a socket whose peer has gone raises SIGPIPE (the kernel does
// not pass MSG_NOSIGNAL on that path), which would end the process; a broken
// connection must only fail its copy.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool DeadlinePassed(const IoDirection& dir) {
  auto dl = dir.deadline.load(std::memory_order_acquire);
  return dl != 0 && Deadline(Deadline::duration(dl)) <= DeadlineClock::now();
}

IoResult SysError(int err) {
  return IoResult{IoEnd::kDone, boost::system::error_code(err, boost::system::system_category()),
                  0};
}

}  // namespace

// Runs on the executor both connections live on: Close runs there too, so a
// descriptor cannot be closed (and reused) between a closed() check and the
// system call that follows it.
boost::asio::awaitable<std::optional<SpliceResult>> SpliceCopy(TcpConn* dst, TcpConn* src,
                                                               Counters counters) {
  IgnoreSigpipe();
  PipePair pipe;
  if (!pipe.ok()) co_return std::nullopt;

  SpliceResult out;
  auto fail_read = [&](const IoResult& r) {
    out.result.err = src->ReadError(r);
    out.read_failed = true;
  };
  for (;;) {
    if (src->closed()) {
      fail_read(IoResult{IoEnd::kClosed, {}, 0});
      co_return out;
    }
    if (DeadlinePassed(src->read_direction())) {
      fail_read(IoResult{IoEnd::kTimeout, {}, 0});
      co_return out;
    }
    ssize_t n = ::splice(src->NativeHandle(), nullptr, pipe.write_end(), nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return out;
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        auto r = co_await src->WaitReadable();
        if (r.end != IoEnd::kDone || r.ec) {
          fail_read(r);
          co_return out;
        }
        continue;
      }
      if (err == EINVAL && out.result.bytes == 0) co_return std::nullopt;
      fail_read(SysError(err));
      co_return out;
    }

    size_t in_pipe = size_t(n);
    while (in_pipe > 0) {
      if (dst->closed()) {
        out.result.err = dst->WriteError(IoResult{IoEnd::kClosed, {}, 0});
        co_return out;
      }
      if (DeadlinePassed(dst->write_direction())) {
        out.result.err = dst->WriteError(IoResult{IoEnd::kTimeout, {}, 0});
        co_return out;
      }
      ssize_t m = ::splice(pipe.read_end(), nullptr, dst->NativeHandle(), nullptr, in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
          auto r = co_await dst->WaitWritable();
          if (r.end != IoEnd::kDone || r.ec) {
            out.result.err = dst->WriteError(r);
            co_return out;
          }
          continue;
        }
        out.result.err = dst->WriteError(SysError(err));
        co_return out;
      }
      in_pipe -= size_t(m);
      out.result.bytes += size_t(m);
      counters.Count(size_t(m));
    }
  }
}

}  // namespace tarvok::common::net::detail
