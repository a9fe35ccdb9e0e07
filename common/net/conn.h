// The connection interfaces every data path is written against: stream
// connections (Conn) and packet connections (PacketConn), plus the wrapper
// protocol that lets the copy routine and the capability search walk a chain
// of wrappers down to the connection that really carries the bytes.
//
// Contract shared by every implementation:
//  - Ownership: connections are held by std::shared_ptr. A wrapper owns the
//    connection it wraps; Upstream() returns a plain pointer that stays valid
//    as long as the wrapper lives.
//  - Concurrency: at most one Read and one Write may be pending at a time
//    (one of each may run concurrently). Close and the deadline setters may
//    be called from any task on any worker, also while an operation is
//    pending; they never block and never await.
//  - Close is idempotent and makes pending and later operations fail with an
//    error that Is(err, ErrClosed()) (or ErrClosedPipe() for in-memory pipes).
//  - Deadlines are absolute points on the steady clock; kNoDeadline removes
//    one. A deadline that passes makes the pending and every later operation
//    of that direction fail with an error for which Is(err, ErrTimeout()) and
//    err.Timeout() hold, until the deadline is moved. A read failed this way
//    consumes nothing: after the deadline is moved into the future the next
//    read returns the bytes that were not delivered.
//  - Cancellation: Read and Write honour the awaiting coroutine's
//    cancellation slot; a cancelled operation fails with ErrCanceled() and,
//    like a timed-out one, loses no byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/net/address.h"
#include "common/net/capability_cast.h"
#include "lib/runtime/error.h"

namespace tarvok::common::net {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

using DeadlineClock = std::chrono::steady_clock;
using Deadline = DeadlineClock::time_point;
// The zero time: no deadline.
inline constexpr Deadline kNoDeadline{};
// A time long past, for aborting pending operations through their deadline.
inline constexpr Deadline kDeadlinePassed{DeadlineClock::duration{1}};

// What stream and packet connections have in common.
class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Thread-safe and idempotent; fails pending operations. Never awaits.
  virtual Status Close() = 0;
  virtual Address LocalAddr() const = 0;

  // Read and write deadlines together. The default sets both.
  virtual Status SetDeadline(Deadline t);
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;

  // The executor of the worker the connection lives on. Work that touches
  // the connection's own state from elsewhere posts to it.
  virtual boost::asio::any_io_executor Executor() const = 0;

  // The wrapper protocol. Upstream: the connection this one wraps, or null
  // for a connection that wraps nothing.
  virtual Endpoint* Upstream() const { return nullptr; }
  // Whether a copy routine may read from (write to) Upstream() directly and
  // skip this wrapper. Only meaningful when Upstream() is not null.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }

 protected:
  Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
};

// A bidirectional byte stream.
class Conn : public Endpoint {
 public:
  // Reads at least one byte into buf and returns the count; an empty buf
  // returns 0. A clean end of stream fails with ErrEOF() (plain, unwrapped).
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) = 0;
  // Writes all of buf and returns its size, or fails; after a failure an
  // unknown prefix of buf may have been sent.
  virtual boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) = 0;

  // The same with the engine's buffers. ReadBuffer reads once into buf's
  // free space and commits what arrived (nothing when there is no free
  // space); WriteBuffer writes buf's data. buf must stay alive until the
  // read completes. The defaults go through Read and Write.
  virtual boost::asio::awaitable<Status> ReadBuffer(buf::Buffer* buf);
  virtual boost::asio::awaitable<Status> WriteBuffer(buf::Buffer buf);

  virtual Address RemoteAddr() const = 0;

  // For wrappers that become bypassable later (an early response still
  // pending): the copy routine looks at ReaderReplaceable again after each
  // pass while this is true.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
};

// One received datagram.
struct PacketInfo {
  size_t size = 0;  // bytes stored in the caller's buffer
  Address from;
};

// A datagram socket.
class PacketConn : public Endpoint {
 public:
  // Receives one datagram into buf; a longer datagram is cut to buf's size.
  virtual boost::asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) = 0;
  // Sends buf as one datagram to `to`, which may name a domain where the
  // implementation can resolve or forward it.
  virtual boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf,
                                                          Address to) = 0;

  // The same with the engine's buffers: ReadPacket receives one datagram into
  // buf's free space (cut to it) and returns the sender; WritePacket sends
  // buf's data. The defaults go through ReadFrom and WriteTo.
  virtual boost::asio::awaitable<Result<Address>> ReadPacket(buf::Buffer* buf);
  virtual boost::asio::awaitable<Status> WritePacket(buf::Buffer buf, Address to);
};

// Reading whole messages. One end-of-stream contract for every protocol
// reader: a clean end of stream before the first byte of a message fails
// with ErrEOF() (the peer closed between messages), an end after some of
// its bytes fails with ErrUnexpectedEOF() (the message was cut). Every other
// failure passes through unchanged.

// The one reading loop, over any source whose read_some(span) behaves like
// Conn::Read (a wrapper's own buffer before its tunnel, say). Reads until at
// least min bytes are in (min is capped at buf.size()); `continues` says the
// message began before this call, so that even an end before the first
// byte cuts it. Returns the count read, or nothing for Out = void.
template <typename Out, typename ReadSome>
boost::asio::awaitable<Result<Out>> ReadMessagePart(ReadSome read_some, std::span<std::byte> buf,
                                                    size_t min, bool continues) {
  if (min > buf.size()) min = buf.size();
  size_t got = 0;
  while (got < min) {
    auto reading = read_some(buf.subspan(got));
    auto n = co_await std::move(reading);
    if (!n) {
      if ((continues || got > 0) && Is(n.error(), lib::runtime::ErrEOF())) {
        co_return lib::runtime::Fail(lib::runtime::ErrUnexpectedEOF());
      }
      co_return lib::runtime::Fail(n.error());
    }
    got += *n;
  }
  if constexpr (std::is_void_v<Out>) {
    co_return Result<Out>{};
  } else {
    co_return got;
  }
}

// Conn::Read as a read_some. The connection outlives every read awaited.
struct ConnReadSome {
  Conn* c;
  boost::asio::awaitable<Result<size_t>> operator()(std::span<std::byte> buf) const {
    return c->Read(buf);
  }
};

// Reads exactly buf.size() bytes.
inline boost::asio::awaitable<Status> ReadFull(Conn& c, std::span<std::byte> buf) {
  return ReadMessagePart<void>(ConnReadSome{&c}, buf, buf.size(), false);
}
// Reads at least min bytes (at most buf.size(), to which min is capped) and
// returns how many arrived.
inline boost::asio::awaitable<Result<size_t>> ReadAtLeast(Conn& c, std::span<std::byte> buf,
                                                          size_t min) {
  return ReadMessagePart<size_t>(ConnReadSome{&c}, buf, min, false);
}
// Reads exactly buf.size() bytes that continue a message whose first bytes
// were read already (a body after its length): any end of stream is
// ErrUnexpectedEOF().
inline boost::asio::awaitable<Status> ReadRest(Conn& c, std::span<std::byte> buf) {
  return ReadMessagePart<void>(ConnReadSome{&c}, buf, buf.size(), true);
}
inline boost::asio::awaitable<Status> ReadFull(Conn& c, std::span<uint8_t> buf) {
  return ReadFull(c, std::as_writable_bytes(buf));
}
inline boost::asio::awaitable<Status> ReadRest(Conn& c, std::span<uint8_t> buf) {
  return ReadRest(c, std::as_writable_bytes(buf));
}

// Capabilities found along a wrapper chain with FindCapability.

// Marks a connection that handles its deadlines itself without an operating
// system socket (the in-memory pipe, the deadline-emulating wrapper), so that
// no emulation layer is stacked on it.
class OwnDeadlines {
 public:
  virtual ~OwnDeadlines() = default;
};

// Ends only the sending side (a TCP shutdown of writing).
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual Status CloseWrite() = 0;
};

// A connection whose handshake completes with its first write.
class EarlyConn {
 public:
  virtual ~EarlyConn() = default;
  virtual bool NeedHandshake() const = 0;
};

// A wrapper that holds bytes of its own (read ahead, or given to it) that
// must be delivered before anything is read from the connection it wraps.
class CachedReader {
 public:
  virtual ~CachedReader() = default;
  // Consumes and returns a view of every byte held; empty when none are
  // left. The view stays valid until the next read operation on this
  // connection.
  virtual std::span<const std::byte> ReadCached() = 0;
};

// Wrappers that count traffic and let the copy routine bypass them: the copy
// routine reports the bytes it moved past them.
class ReadCounter {
 public:
  virtual ~ReadCounter() = default;
  virtual void CountRead(size_t n) = 0;
};
class WriteCounter {
 public:
  virtual ~WriteCounter() = default;
  virtual void CountWrite(size_t n) = 0;
};

// A connection that can pass a failed handshake on to its peer; the copy
// routine reports a read failure that came before any byte was copied.
class HandshakeFailureReporter {
 public:
  virtual ~HandshakeFailureReporter() = default;
  virtual boost::asio::awaitable<Status> HandshakeFailure(Error err) = 0;
};

// Searches e and then the connections it wraps (through Upstream) for the
// first one that offers capability T; null when none does.
template <typename T>
T* FindCapability(Endpoint* e) {
  for (; e != nullptr; e = e->Upstream()) {
    if (auto* t = CapabilityCast<T>(e)) return t;
  }
  return nullptr;
}
template <typename T>
const T* FindCapability(const Endpoint* e) {
  return FindCapability<T>(const_cast<Endpoint*>(e));
}

// The innermost stream connection that can be read (written) instead of c,
// skipping wrappers that report themselves replaceable; c itself when it
// cannot be bypassed.
Conn* UnwrapReader(Conn* c);
Conn* UnwrapWriter(Conn* c);

}  // namespace tarvok::common::net
