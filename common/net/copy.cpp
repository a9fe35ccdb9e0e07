#include "common/net/copy.h"

#include <algorithm>
#include <bit>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/copy_internal.h"
#include "common/pool/pool.h"

namespace tarvok::common::net {

namespace {

using lib::runtime::ErrEOF;

struct PooledBuffer {
  pool::Bytes bytes;
  PooledBuffer() = default;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() {
    if (bytes.capacity() != 0) (void)pool::Put(std::move(bytes));
  }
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
    auto* inner = c->ReaderReplaceable() ? dynamic_cast<Conn*>(c->Upstream()) : nullptr;
    if (inner == nullptr) {
      e.reader = c;
      break;
    }
    if (auto* counter = dynamic_cast<ReadCounter*>(c)) e.counters.read.push_back(counter);
    // A skipped read cache is empty and never read through again: let it
    // release its storage (a front end's read buffer would otherwise stay
    // with the connection for its whole life).
    if (auto* cached = dynamic_cast<CachedReader*>(c)) (void)cached->ReadCached();
    c = inner;
  }
  for (Conn* c = dst;;) {
    auto* inner = c->WriterReplaceable() ? dynamic_cast<Conn*>(c->Upstream()) : nullptr;
    if (inner == nullptr) {
      e.writer = c;
      break;
    }
    if (auto* counter = dynamic_cast<WriteCounter*>(c)) e.counters.write.push_back(counter);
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
  PooledBuffer pooled;
  size_t buffer_size = detail::kFirstCopyBufferSize;
  for (;;) {
    Ends ends = Unwrap(src.get(), dst.get());

    if (auto* cached = dynamic_cast<CachedReader*>(ends.reader)) {
      auto bytes = cached->ReadCached();
      if (!bytes.empty()) {
        auto writing = ends.writer->Write(bytes);
        auto w = co_await std::move(writing);
        if (!w) {
          result.err = w.error();
          co_return result;
        }
        ends.counters.Count(bytes.size());
        result.bytes += bytes.size();
        continue;
      }
    }

#if defined(__linux__)
    auto* tcp_src = dynamic_cast<detail::TcpConn*>(ends.reader);
    auto* tcp_dst = dynamic_cast<detail::TcpConn*>(ends.writer);
    if (tcp_src != nullptr && tcp_dst != nullptr && !ends.recheck &&
        tcp_src->executor() == tcp_dst->executor()) {
      detail::SpliceResult spliced;
      if ((co_await boost::asio::this_coro::executor) == tcp_src->executor()) {
        auto splice = detail::SpliceCopy(tcp_dst, tcp_src, ends.counters);
        spliced = co_await std::move(splice);
      } else {
        auto splice = boost::asio::co_spawn(tcp_src->executor(),
                                            detail::SpliceCopy(tcp_dst, tcp_src, ends.counters),
                                            boost::asio::use_awaitable);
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

    for (;;) {
      if (pooled.bytes.size() != buffer_size) {
        (void)pool::Put(std::move(pooled.bytes));
        pooled.bytes = pool::Get(int64_t(buffer_size));
      }
      std::span<std::byte> buf = pooled.bytes.span();
      auto reading = ends.reader->Read(buf);
      auto r = co_await std::move(reading);
      if (!r) {
        if (Is(r.error(), ErrEOF())) co_return result;
        if (result.bytes == 0) {
          auto reporting = ReportHandshakeFailure(src.get(), r.error());
          co_await std::move(reporting);
        }
        result.err = r.error();
        co_return result;
      }
      auto writing = ends.writer->Write(std::span<const std::byte>(buf.data(), *r));
      auto w = co_await std::move(writing);
      if (!w) {
        result.err = w.error();
        co_return result;
      }
      ends.counters.Count(*r);
      result.bytes += *r;
      buffer_size = detail::NextCopyBufferSize(buffer_size, *r);
      if (ends.recheck) break;
    }
  }
}

}  // namespace tarvok::common::net
