#include "common/net/copy.h"

#include <algorithm>
#include <bit>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/copy_internal.h"
#include "common/net/read_waiter.h"
#include "common/pool/pool.h"

namespace tarvok::common::net {

namespace {

using lib::runtime::ErrEOF;

struct PooledBuffer {
  pool::Bytes bytes;
  PooledBuffer() = default;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { Release(); }
  void Release() {
    if (bytes.capacity() != 0) (void)pool::Put(std::move(bytes));
    bytes = pool::Bytes();
  }
};

// What the passes of one copy through user-space memory share.
struct MemoryPass {
  PooledBuffer pooled;
  // The size of the next read's buffer (NextCopyBufferSize), also when the
  // buffer was given back for a wait.
  size_t size = detail::kFirstCopyBufferSize;
  // The last read filled its buffer: bytes keep coming, so the next read
  // follows at once without asking whether input is there.
  bool last_filled = false;
};

// The connections a pass of the copy really talks to, once the wrappers that
// may be skipped are skipped.
struct Ends {
  Conn* reader = nullptr;
  Conn* writer = nullptr;
  detail::Counters counters;
  // Some wrapper on the read side may become skippable later.
  bool recheck = false;
};

Ends Unwrap(Conn* src, Conn* dst) {
  Ends e;
  for (Conn* c = src;;) {
    e.recheck = e.recheck || c->ReaderPossiblyReplaceable();
    auto* inner = c->ReaderReplaceable() ? CapabilityCast<Conn>(c->Upstream()) : nullptr;
    if (inner == nullptr) {
      e.reader = c;
      break;
    }
    if (auto* counter = CapabilityCast<ReadCounter>(c)) e.counters.read.push_back(counter);
    // A skipped read cache is empty and never read through again: let it
    // release its storage (a front end's read buffer would otherwise stay
    // with the connection for its whole life).
    if (auto* cached = CapabilityCast<CachedReader>(c)) (void)cached->ReadCached();
    c = inner;
  }
  for (Conn* c = dst;;) {
    auto* inner = c->WriterReplaceable() ? CapabilityCast<Conn>(c->Upstream()) : nullptr;
    if (inner == nullptr) {
      e.writer = c;
      break;
    }
    if (auto* counter = CapabilityCast<WriteCounter>(c)) e.counters.write.push_back(counter);
    c = inner;
  }
  return e;
}

boost::asio::awaitable<void> ReportHandshakeFailure(Conn* src, Error err) {
  if (auto* reporter = FindCapability<HandshakeFailureReporter>(src)) {
    auto reporting = reporter->HandshakeFailure(std::move(err));
    (void)co_await std::move(reporting);
  }
}

// Ends the copy with a failed read (or wait for input): a clean end of
// stream is no error.
boost::asio::awaitable<void> EndWithReadError(Conn* src, Error err, CopyResult* result) {
  if (Is(err, ErrEOF())) co_return;
  if (result->bytes == 0) {
    auto reporting = ReportHandshakeFailure(src, err);
    co_await std::move(reporting);
  }
  result->err = std::move(err);
}

// Hands over what the reader of ends holds cached; false when the copy ends
// (a failed write).
boost::asio::awaitable<bool> WriteCached(const Ends* ends, std::span<const std::byte> bytes,
                                         CopyResult* result) {
  auto writing = ends->writer->Write(bytes);
  auto w = co_await std::move(writing);
  if (!w) {
    result->err = w.error();
    co_return false;
  }
  ends->counters.Count(bytes.size());
  result->bytes += bytes.size();
  co_return true;
}

// Reads into user-space memory and writes what came until the copy ends
// (true) or the read side must be unwrapped again (false). A reader that can
// wait for input without a buffer (ReadWaiter) does so whenever its last
// read left room and no input is at hand: the buffer goes back first, and a
// writer keeping memory between writes is told to let it go, so a direction
// that idles holds none, also after a bulk transfer whose buffers grew
// large. Asking costs a stream one cheap check per read, far less than a
// wait before each read. Kept apart from Copy so that the frame of an idle
// spliced copy does not carry this one's state.
boost::asio::awaitable<bool> CopyThroughMemory(const Ends* ends, Conn* src, MemoryPass* pass,
                                               CopyResult* result) {
  auto* waiter = CapabilityCast<ReadWaiter>(ends->reader);
  auto* trimmer = CapabilityCast<IdleTrimmer>(ends->writer);
  for (;;) {
    if (waiter != nullptr && !pass->last_filled && !waiter->InputAtHand()) {
      pass->pooled.Release();
      if (trimmer != nullptr) trimmer->TrimIdle();
      auto waiting = waiter->WaitRead();
      auto ready = co_await std::move(waiting);
      if (!ready) {
        auto ending = EndWithReadError(src, ready.error(), result);
        co_await std::move(ending);
        co_return true;
      }
    }
    if (pass->pooled.bytes.size() != pass->size) {
      pass->pooled.Release();
      pass->pooled.bytes = pool::Get(int64_t(pass->size));
    }
    std::span<std::byte> buf = pass->pooled.bytes.span();
    auto reading = ends->reader->Read(buf);
    auto r = co_await std::move(reading);
    if (!r) {
      auto ending = EndWithReadError(src, r.error(), result);
      co_await std::move(ending);
      co_return true;
    }
    auto writing = ends->writer->Write(std::span<const std::byte>(buf.data(), *r));
    auto w = co_await std::move(writing);
    if (!w) {
      result->err = w.error();
      co_return true;
    }
    ends->counters.Count(*r);
    result->bytes += *r;
    pass->last_filled = *r == buf.size();
    pass->size = detail::NextCopyBufferSize(pass->size, *r);
    if (ends->recheck) co_return false;
  }
}

#if defined(__linux__)
// The kernel copy run on the sockets' worker when the copy runs elsewhere.
// Apart from Copy, so that Copy's frame, which an idle spliced connection
// keeps, carries none of this rare path's state.
boost::asio::awaitable<detail::SpliceResult> SpliceOnTheirWorker(detail::TcpConn* dst,
                                                                 detail::TcpConn* src,
                                                                 const detail::Counters* counters) {
  auto splice = boost::asio::co_spawn(src->executor(), detail::SpliceCopy(dst, src, counters),
                                      boost::asio::use_awaitable);
  auto spliced = co_await std::move(splice);
  co_return spliced;
}
#endif

}  // namespace

namespace detail {

size_t NextCopyBufferSize(size_t size, size_t last_read) {
  if (last_read >= size) return std::min(2 * size, kMaxCopyBufferSize);
  if (8 * last_read < size) return std::max(kFirstCopyBufferSize, std::bit_ceil(2 * last_read));
  return size;
}

}  // namespace detail

boost::asio::awaitable<CopyResult> Copy(std::shared_ptr<Conn> dst, std::shared_ptr<Conn> src) {
  CopyResult result;
  // Made on the first pass through user-space memory: a spliced copy never
  // needs it.
  std::unique_ptr<MemoryPass> pass;
  for (;;) {
    Ends ends = Unwrap(src.get(), dst.get());

    if (auto* cached = CapabilityCast<CachedReader>(ends.reader)) {
      auto bytes = cached->ReadCached();
      if (!bytes.empty()) {
        auto handing_over = WriteCached(&ends, bytes, &result);
        if (!co_await std::move(handing_over)) co_return result;
        continue;
      }
    }

#if defined(__linux__)
    auto* tcp_src = CapabilityCast<detail::TcpConn>(ends.reader);
    auto* tcp_dst = CapabilityCast<detail::TcpConn>(ends.writer);
    if (tcp_src != nullptr && tcp_dst != nullptr && !ends.recheck &&
        tcp_src->executor() == tcp_dst->executor()) {
      detail::SpliceResult spliced;
      auto here = co_await boost::asio::this_coro::executor;
      if (here == tcp_src->executor()) {
        auto splice = detail::SpliceCopy(tcp_dst, tcp_src, &ends.counters);
        spliced = co_await std::move(splice);
      } else {
        auto splice = SpliceOnTheirWorker(tcp_dst, tcp_src, &ends.counters);
        spliced = co_await std::move(splice);
      }
      auto& s = spliced.result;
      if (s.err && spliced.read_failed && result.bytes == 0 && s.bytes == 0) {
        auto reporting = ReportHandshakeFailure(src.get(), s.err);
        co_await std::move(reporting);
      }
      result.bytes += s.bytes;
      if (!spliced.fallback) {
        result.err = std::move(s.err);
        co_return result;
      }
    }
#endif

    if (!pass) pass = std::make_unique<MemoryPass>();
    auto copying = CopyThroughMemory(&ends, src.get(), pass.get(), &result);
    if (co_await std::move(copying)) co_return result;
  }
}

}  // namespace tarvok::common::net
