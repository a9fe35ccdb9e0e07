#include "common/net/copy.h"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/copy_internal.h"
#include "common/pool/pool.h"

namespace tarvok::common::net {

namespace {

using lib::runtime::ErrEOF;

// Each relayed direction keeps one pooled buffer for its whole life. It
// starts small, since most relayed connections sit idle in a read most of
// the time, and grows to the full size the first time a read fills it.
constexpr size_t kFirstCopyBufferSize = 2 * 1024;
constexpr size_t kCopyBufferSize = 32 * 1024;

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
    (void)co_await reporter->HandshakeFailure(std::move(err));
  }
}

}  // namespace

boost::asio::awaitable<CopyResult> Copy(std::shared_ptr<Conn> dst, std::shared_ptr<Conn> src) {
  CopyResult result;
  PooledBuffer pooled;
  bool last_read_filled = false;
  for (;;) {
    Ends ends = Unwrap(src.get(), dst.get());

    if (auto* cached = dynamic_cast<CachedReader*>(ends.reader)) {
      auto bytes = cached->ReadCached();
      if (!bytes.empty()) {
        auto w = co_await ends.writer->Write(bytes);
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
        co_await ReportHandshakeFailure(src.get(), s.err);
      }
      result.bytes += s.bytes;
      if (!spliced.fallback) {
        result.err = std::move(s.err);
        co_return result;
      }
    }
#endif

    if (pooled.bytes.capacity() == 0) pooled.bytes = pool::Get(kFirstCopyBufferSize);
    std::span<std::byte> buf = pooled.bytes.span();
    for (;;) {
      if (last_read_filled && buf.size() < kCopyBufferSize) {
        (void)pool::Put(std::move(pooled.bytes));
        pooled.bytes = pool::Get(kCopyBufferSize);
        buf = pooled.bytes.span();
      }
      auto r = co_await ends.reader->Read(buf);
      if (!r) {
        if (Is(r.error(), ErrEOF())) co_return result;
        if (result.bytes == 0) co_await ReportHandshakeFailure(src.get(), r.error());
        result.err = r.error();
        co_return result;
      }
      auto w = co_await ends.writer->Write(std::span<const std::byte>(buf.data(), *r));
      if (!w) {
        result.err = w.error();
        co_return result;
      }
      ends.counters.Count(*r);
      result.bytes += *r;
      last_read_filled = *r == buf.size();
      if (ends.recheck) break;
    }
  }
}

}  // namespace tarvok::common::net
