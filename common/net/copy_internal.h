// Kernel-side copy between two TCP sockets; the portable copy routine falls
// back to reading and writing when it is unavailable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "common/net/copy.h"
#include "common/net/socket_internal.h"

namespace tarvok::common::net::detail {

// A chain of wrappers holds a counter or two (the tracker's): they fit
// inside, so no copy pass allocates for them.
struct Counters {
  boost::container::small_vector<ReadCounter*, 4> read;
  boost::container::small_vector<WriteCounter*, 4> write;
  void Count(size_t n) const {
    for (auto* c : read) c->CountRead(n);
    for (auto* c : write) c->CountWrite(n);
  }
};

// The buffer of a direction that copies through user space. It starts
// small, since most relayed connections sit idle in a read most of their
// life, doubles each time a read fills it so that a bulk stream soon moves
// large batches (fewer reads, writes and wake-ups of the peers per byte),
// and falls back to twice what the last read brought once reads use less
// than a quarter of it, so a connection that goes quiet after a trickle
// lets go of a bulk-sized buffer.
inline constexpr size_t kFirstCopyBufferSize = 2 * 1024;
inline constexpr size_t kMaxCopyBufferSize = 256 * 1024;
// The size for the next read after one of last_read bytes into size bytes.
size_t NextCopyBufferSize(size_t size, size_t last_read);

// Runs on the executor the two connections share.
struct SpliceResult {
  CopyResult result;
  bool read_failed = false;  // result.err came from the source
  // The kernel path cannot go on: result.bytes are copied, no error is set,
  // and the caller copies the rest through user space.
  bool fallback = false;
};
// counters must outlive the copy (the caller's frame holds them).
boost::asio::awaitable<SpliceResult> SpliceCopy(TcpConn* dst, TcpConn* src,
                                                const Counters* counters);

}  // namespace tarvok::common::net::detail
