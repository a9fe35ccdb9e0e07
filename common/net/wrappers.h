// The small wrappers that listeners, the dispatcher, transports and outbound
// adapters put around connections, and the helpers that belong with them.
// Every operation a wrapper does not name is forwarded to the wrapped
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/packet/packet.h"
#include "common/net/wrapper.h"

namespace tarvok::common::net {

// Returns given bytes before the connection's own data.
class CachedConn final : public ConnWrapper, public CachedReader {
 public:
  CachedConn(std::shared_ptr<Conn> inner, std::vector<std::byte> data)
      : ConnWrapper(std::move(inner)), data_(std::move(data)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override;
  boost::asio::awaitable<Status> ReadBuffer(buf::Buffer* buf) override;
  // All remaining cached bytes, once; nothing afterwards.
  std::span<const std::byte> ReadCached() override;
  bool ReaderReplaceable() const override { return off_ == data_.size(); }
  bool WriterReplaceable() const override { return true; }

 private:
  size_t Take(std::span<std::byte> p);

  std::vector<std::byte> data_;
  size_t off_ = 0;
};

std::shared_ptr<CachedConn> NewCachedConn(std::shared_ptr<Conn> c, std::vector<std::byte> data);

// A connection whose reads wait for a one-time check of the peer's response
// (a WebSocket upgrade answer, a fast-open connect reply). Writes never wait
// for it: a client writes its request before the response has been read.
class EarlyResponseConn : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Runs the check exactly once (later callers wait for the first) and
  // returns its result on every call.
  virtual boost::asio::awaitable<Status> Response() = 0;
  // The check has run and passed.
  virtual bool Success() const = 0;
};

using ResponseCheck = std::function<boost::asio::awaitable<Status>()>;
// Reads fail with the check's error, every time, when it fails.
std::shared_ptr<EarlyResponseConn> NewEarlyConn(std::shared_ptr<Conn> c, ResponseCheck check);

// Keeps ref alive for as long as the wrapper exists and until every call
// forwarded through it has returned.
std::shared_ptr<Conn> NewRefConn(std::shared_ptr<Conn> c, std::shared_ptr<const void> ref);

// A stream view of a packet connection with a fixed peer: a read takes one
// datagram from any sender, a write sends one datagram to remote. The packet
// operations stay reachable through Upstream() (FindCapability<PacketConn>).
std::shared_ptr<Conn> NewBindPacketConn(std::shared_ptr<PacketConn> pc, Address remote);

// An address with explicit network and text, describing raw.
inline Address NewCustomAddr(std::string network, std::string text, Address raw) {
  return Address::Custom(std::move(network), std::move(text), std::move(raw));
}

// c when it, or a connection its reads reach through skippable wrappers,
// already handles deadlines itself (OwnDeadlines: the in-memory pipe, the
// deadline-emulating wrapper); else c behind a deadline-emulating wrapper.
std::shared_ptr<Conn> NewDeadlineConn(std::shared_ptr<Conn> c);

// True when a connection along e's chain completes its handshake with its
// first write and has not done so yet.
bool NeedHandshake(const Endpoint* e);

// Masks (or unmasks) b in place with the WebSocket masking key k, byte 0 of
// the key being its least significant byte; returns the key to go on with at
// the next byte.
uint32_t MaskWebSocket(uint32_t key, std::span<std::byte> b);

// Constructors of common/net/packet and common/net/deadline, offered here so
// that other subsystems reach every connection wrapper through common/net:
// the in-memory connection pair, lending packet connections and the
// reference and thread-safe packet wrappers.
using deadline::Pipe;
using packet::NewEnhancePacketConn;
using packet::NewRefPacketConn;
using packet::NewThreadSafePacketConn;
// A lending connection with emulated read deadlines, for packet connections
// without an operating-system socket:
std::shared_ptr<packet::EnhancePacketConn> NewDeadlineEnhancePacketConn(
    std::shared_ptr<packet::EnhancePacketConn> pc);

}  // namespace tarvok::common::net
