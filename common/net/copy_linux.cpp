#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/net/copy_internal.h"

namespace tarvok::common::net::detail {

namespace {

// Bytes moved per splice call; the pipe is grown to hold them when the
// system allows it.
constexpr size_t kSpliceChunk = 1 << 20;
// The first reads of a direction go through this much user-space memory: a
// short exchange (a request, a small reply) is done before a pipe would pay
// for itself. A read that fills it shows bytes keep flowing: splice then.
constexpr size_t kFirstReadSize = 16 * 1024;
// Empty pipe pairs each worker keeps for its next spliced burst.
constexpr size_t kPooledPipes = 64;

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

// The calling worker's empty pipe pairs. A copy takes one for a burst of
// splices and gives it back empty before it waits for more input, so an idle
// connection holds none, and connections of one worker reuse the same few.
// Only ever touched by its own thread: a copy runs on its connections' worker.
class PipePool {
 public:
  static std::unique_ptr<PipePair> Take() {
    auto& free = Free();
    if (!free.empty()) {
      auto p = std::move(free.back());
      free.pop_back();
      return p;
    }
    auto p = std::make_unique<PipePair>();
    if (!p->ok()) return nullptr;
    return p;
  }
  // pipe must be empty; a pipe with bytes left in it is closed instead.
  static void Give(std::unique_ptr<PipePair> pipe) {
    auto& free = Free();
    if (free.size() < kPooledPipes) free.push_back(std::move(pipe));
  }

 private:
  static std::vector<std::unique_ptr<PipePair>>& Free() {
    thread_local std::vector<std::unique_ptr<PipePair>> free;
    return free;
  }
};

// Scratch memory for the first reads, one per worker thread; never held
// across a suspension, so a waiting connection holds no buffer.
std::span<std::byte> Scratch() {
  thread_local std::array<std::byte, kFirstReadSize> scratch;
  return scratch;
}

// splice(2) into a socket whose peer has gone raises SIGPIPE (the kernel does
// not pass MSG_NOSIGNAL on that path), which would end the process; a broken
// connection must only fail its copy.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// After a write to dst failed with err: true to write again (interrupted, or
// dst has room now), false with out's error set.
boost::asio::awaitable<bool> RetryWrite(TcpConn* dst, int err, SpliceResult* out) {
  if (err == EINTR) co_return true;
  if (err != EAGAIN) {
    out->result.err = dst->WriteError(SysError(err));
    co_return false;
  }
  auto writable = dst->WaitWritable();
  auto r = co_await std::move(writable);
  if (r.end == IoEnd::kDone && !r.ec) co_return true;
  out->result.err = dst->WriteError(r);
  co_return false;
}

}  // namespace

// Runs on the executor both connections live on: Close runs there too, so a
// descriptor cannot be closed (and reused) between a closed() check and the
// system call that follows it.
boost::asio::awaitable<SpliceResult> SpliceCopy(TcpConn* dst, TcpConn* src,
                                                const Counters* counters) {
  IgnoreSigpipe();
  SpliceResult out;
  auto fail_read = [&](const IoResult& r) {
    out.result.err = src->ReadError(r);
    out.read_failed = true;
  };
  // After a wait for input: false with out filled in when it failed.
  auto readable_now = [&](const IoResult& ready) {
    if (ready.end == IoEnd::kDone && !ready.ec) return true;
    fail_read(ready);
    return false;
  };
  // Checks before each read; false with out filled in when the copy ends.
  auto can_read = [&]() {
    if (src->closed()) {
      fail_read(IoResult{IoEnd::kClosed, {}, 0});
      return false;
    }
    if (DeadlinePassed(src->read_direction())) {
      fail_read(IoResult{IoEnd::kTimeout, {}, 0});
      return false;
    }
    return true;
  };
  auto can_write = [&]() {
    if (dst->closed()) {
      out.result.err = dst->WriteError(IoResult{IoEnd::kClosed, {}, 0});
      return false;
    }
    if (DeadlinePassed(dst->write_direction())) {
      out.result.err = dst->WriteError(IoResult{IoEnd::kTimeout, {}, 0});
      return false;
    }
    return true;
  };

  // Short reads through the scratch memory, until one fills it.
  for (;;) {
    if (!can_read()) co_return out;
    auto scratch = Scratch();
    const IoResult got = src->ReceiveNow(scratch);
    if (got.ec == boost::asio::error::eof) co_return out;
    if (got.ec == boost::asio::error::would_block) {
      // Waited for here, not in a coroutine of its own: an idle
      // connection keeps this wait on each side, so one frame less each.
      auto readable = src->WaitReadable();
      auto ready = co_await std::move(readable);
      if (!readable_now(ready)) co_return out;
      continue;
    }
    if (got.ec) {
      fail_read(got);
      co_return out;
    }
    const bool filled = got.n == scratch.size();
    // What the socket does not take at once waits in memory of its own, since
    // the scratch memory is not held across a suspension.
    std::vector<std::byte> rest;
    std::span<const std::byte> pending(scratch.data(), got.n);
    while (!pending.empty()) {
      if (!can_write()) co_return out;
      const IoResult put = dst->SendNow(pending);
      pending = pending.subspan(put.n);
      if (put.n > 0) {
        out.result.bytes += put.n;
        counters->Count(put.n);
      }
      if (!put.ec) continue;
      if (put.ec == boost::asio::error::would_block && rest.empty()) {
        rest.assign(pending.begin(), pending.end());
        pending = rest;
      }
      auto retry = RetryWrite(dst, put.ec.value(), &out);
      if (!co_await std::move(retry)) co_return out;
    }
    if (filled) break;
  }

  // Bytes keep flowing: through the kernel from here on.
  std::unique_ptr<PipePair> pipe;
  bool spliced = false;
  for (;;) {
    if (!can_read()) co_return out;
    if (pipe == nullptr) pipe = PipePool::Take();
    if (pipe == nullptr) {
      out.fallback = true;
      co_return out;
    }
    ssize_t n = ::splice(src->NativeHandle(), nullptr, pipe->write_end(), nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      PipePool::Give(std::move(pipe));
      co_return out;
    }
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        PipePool::Give(std::move(pipe));
        auto readable = src->WaitReadable();
        auto ready = co_await std::move(readable);
        if (!readable_now(ready)) co_return out;
        continue;
      }
      PipePool::Give(std::move(pipe));
      // A socket the kernel cannot splice from: the caller copies the rest.
      if (err == EINVAL && !spliced) {
        out.fallback = true;
        co_return out;
      }
      fail_read(SysError(err));
      co_return out;
    }
    spliced = true;

    size_t in_pipe = size_t(n);
    while (in_pipe > 0) {
      // Bytes left in the pipe go with it: it is closed, not pooled.
      if (!can_write()) co_return out;
      ssize_t m = ::splice(pipe->read_end(), nullptr, dst->NativeHandle(), nullptr, in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        auto retry = RetryWrite(dst, errno, &out);
        if (!co_await std::move(retry)) co_return out;
        continue;
      }
      in_pipe -= size_t(m);
      out.result.bytes += size_t(m);
      counters->Count(size_t(m));
    }
  }
}

}  // namespace tarvok::common::net::detail
