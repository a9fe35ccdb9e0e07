// The shape every stream-multiplexing codec has here (smux, yamux): a
// sans-I/O session that takes the bytes read from the underlying connection,
// keeps per-stream buffers and windows, and hands back the bytes to send.
// It never reads a clock or a socket; one pump drives any of them.
//
// Duties of the driver:
//  - feed everything read from the connection to Receive, but only while
//    WantsInput() holds (that is how a full receive buffer pushes back on the
//    peer when the protocol has no window of its own);
//  - send TakeOutput() in order after every call that may have queued bytes;
//  - after each call, wake the streams TakeChanged() names (data, window,
//    end or reset changed) and the acceptor when Accept() may succeed.
// A Receive error is a protocol violation: the session is dead from then on
// (Dead() is true); the driver still sends what TakeOutput holds (a go-away
// where the protocol has one) and closes the connection.
//
// Not thread-safe: the driver serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::lib::mux {

using StreamId = uint32_t;

struct StreamInfo {
  bool exists = false;    // open, or reset and not yet closed by the caller
  bool peer_fin = false;  // the peer sends no more; what is buffered stays readable
  bool reset = false;     // aborted; reads and writes fail
  size_t readable = 0;    // buffered bytes
  size_t writable = 0;    // what Write would take now
};

class Session {
 public:
  virtual ~Session() = default;

  virtual Status Receive(std::span<const uint8_t> bytes) = 0;
  virtual bool WantsInput() const = 0;
  virtual bool HasOutput() const = 0;
  virtual std::vector<uint8_t> TakeOutput() = 0;

  // A new stream of ours; fails once ids ran out, after a go-away or when the
  // session is dead.
  virtual Result<StreamId> Open() = 0;
  // The next stream the peer opened, if any; accepting it answers the peer
  // where the protocol expects an answer.
  virtual std::optional<StreamId> Accept() = 0;

  // Moves buffered bytes out (0 when none) and may queue a window update.
  virtual size_t Read(StreamId id, std::span<uint8_t> out) = 0;
  // Queues as much of data as the stream's window and the session's output
  // limit allow and returns that count (0: wait for TakeChanged or a flush).
  virtual size_t Write(StreamId id, std::span<const uint8_t> data) = 0;
  // Ends our sending side; the stream stays readable.
  virtual void CloseWrite(StreamId id) = 0;
  // Ends the stream for us: buffered bytes are dropped, later frames for it
  // are ignored; the peer is told (an end after our last bytes, or, like
  // TCP, a reset when unread bytes are dropped and the protocol has one).
  virtual void Close(StreamId id) = 0;
  virtual StreamInfo Info(StreamId id) const = 0;

  // Streams whose StreamInfo may have changed since the last call.
  virtual std::vector<StreamId> TakeChanged() = 0;
  // Open streams (ours and the peer's), pending accepts included.
  virtual size_t NumStreams() const = 0;
  virtual bool CanOpen() const = 0;
  virtual bool Dead() const = 0;
  // Bytes held for the streams, read and not yet taken by Read.
  virtual size_t Buffered() const = 0;
  // What Write may still queue under a limit all streams share (the
  // session's output buffer), or nothing when writes are bounded per stream
  // only. With a shared limit a driver wakes writers that wait on it while
  // this lasts, not all of them at once: most would find it taken again.
  virtual std::optional<size_t> SharedOutputRoom() const { return std::nullopt; }
};

namespace detail {

// Bytes of one stream in arrival order, kept as the chunks they came in.
class ByteQueue {
 public:
  void Append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    chunks_.emplace_back(bytes.begin(), bytes.end());
    size_ += bytes.size();
  }
  size_t Take(std::span<uint8_t> out);
  size_t Size() const { return size_; }
  void Clear() {
    chunks_.clear();
    head_ = 0;
    size_ = 0;
  }

 private:
  // A list holds nothing while empty, as it is on every idle stream.
  std::list<std::vector<uint8_t>> chunks_;
  size_t head_ = 0;  // consumed bytes of chunks_.front()
  size_t size_ = 0;
};

// The stream ids the peer has opened. Peers open streams from many tasks at
// once, so their opening frames may arrive out of order: an id below the
// highest one is new only when it was skipped before (a gap). Ids step by 2.
class PeerIds {
 public:
  // Records id as opened; false when it was opened before.
  bool Open(uint32_t id);
  // Whether id was never opened (frames for it are a violation).
  bool NeverOpened(uint32_t id) const { return id > max_ || gaps_.contains(id); }

 private:
  // Far more than concurrent opens ever reorder; older gaps count as used.
  static constexpr size_t kMaxGaps = 4096;
  uint32_t max_ = 0;
  std::set<uint32_t> gaps_;
};

// Little- and big-endian integer access for the frame codecs.
inline uint16_t Load16LE(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Load32LE(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t Load16BE(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t Load32BE(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void Store16LE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Store32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Store16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Store32BE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

}  // namespace detail
}  // namespace tarvok::lib::mux
