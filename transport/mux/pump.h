// The one pump that drives every multiplexing codec of lib/mux over an
// underlying connection, and the streams it hands out.
//
// A reader task feeds what the connection delivers (unpadded when padding is
// on) to the session and wakes the streams it touched; a writer task sends
// what the session queues (the preamble first, padded while padding lasts).
// Both run on the connection's executor; streams may be used from any
// worker: every session call happens under the pump's lock, and a waiting
// stream operation parks until the pump wakes it, its deadline passes or it
// is cancelled.
//
// A protocol violation, a read or write failure of the connection, or Close
// ends the pump: the connection is closed (after the session's last words,
// such as a go-away, are sent) and every stream fails.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/mux/codec.h"

namespace tarvok::transport::mux {

using common::net::Conn;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// "multiplexing session closed": what streams of an ended pump fail with
// (wrapping the cause when there is one).
const Error& ErrSessionClosed();
// "stream reset by peer".
const Error& ErrStreamReset();

struct PumpOptions {
  // Sent before anything the session queues (the client's preamble).
  std::vector<uint8_t> prefix;
  // Bytes read from the connection before the pump starts (past the
  // server's preamble); they go through the padding reader like the rest.
  std::vector<uint8_t> initial_input;
  bool padding = false;
};

class Pump {
 public:
  // Starts the reader and writer tasks on conn's executor.
  static std::shared_ptr<Pump> Start(std::shared_ptr<Conn> conn,
                                     std::unique_ptr<lib::mux::Session> session,
                                     PumpOptions options);
  virtual ~Pump() = default;

  // A new stream of ours, at once (the peer learns of it with the next
  // flush). Fails when the session cannot open more.
  virtual Result<std::shared_ptr<Conn>> Open() = 0;
  // The next stream the peer opens; fails once the pump has ended.
  virtual boost::asio::awaitable<Result<std::shared_ptr<Conn>>> Accept() = 0;

  virtual size_t NumStreams() const = 0;
  // Whether another stream may be opened on this session.
  virtual bool CanTakeNewRequest() const = 0;
  virtual bool IsClosed() const = 0;
  // Ends the pump; idempotent, never awaits.
  virtual void Close() = 0;
  // Ends the pump once what the session has queued (the last bytes and ends
  // of closed streams) is sent, or when that send does not finish within the
  // drain time-out; streams fail from now on. Never awaits.
  virtual void Drain() = 0;
  // Resolves when the pump has ended.
  virtual boost::asio::awaitable<void> Wait() = 0;
  virtual Conn* Underlying() const = 0;
};

}  // namespace tarvok::transport::mux
