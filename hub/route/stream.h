// One live stream of JSON lines to a client: WebSocket text frames when the
// request asks for the upgrade (Upgrade exactly "websocket"), else a
// streamed HTTP reply flushed after every message. Over WebSocket the
// client's frames are read as well: pings are answered, a close frame is
// answered and ends the stream, and a client that goes away ends it at
// once rather than at the next failed write.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/route/router.h"
#include "lib/runtime/context.h"

namespace tarvok::hub::route {

class LiveStream {
 public:
  virtual ~LiveStream() = default;
  // Sends one message (its text with the line feed). Fails once the client
  // is gone.
  virtual boost::asio::awaitable<lib::runtime::Status> Send(std::string message) = 0;
  // Sends several messages, in order, as one write: a stream that fell
  // behind catches up with one system call instead of one per message.
  virtual boost::asio::awaitable<lib::runtime::Status> SendAll(
      std::vector<std::string> messages) = 0;
  // Cancelled when the client ends the stream.
  virtual lib::runtime::Context Done() const = 0;
  // Ends the stream (closes an upgraded connection).
  virtual void Close() = 0;
};

// True when the request asks for a WebSocket.
bool WantsWebSocket(const Exchange& ex);

// Opens the stream. A failed upgrade has been answered with an HTTP error;
// the handler just returns then.
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<LiveStream>>> OpenStream(
    ExchangePtr ex);

}  // namespace tarvok::hub::route
