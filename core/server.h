// The control connection: dialling the user interface, reading request lines
// and writing replies and events.
//
// Every line written on the connection goes through one writer task, so lines
// never interleave and no sender ever waits for the user interface to read:
// replies queue without bound (a reply is never dropped), pushed events queue
// up to kMaxQueuedEvents and further events are dropped (and the drop logged
// once) while the user interface stays stalled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include "core/action.h"
#include "lib/runtime/error.h"
#include "lib/runtime/sync.h"

namespace tarvok::core {

using lib::runtime::Status;

// Events waiting for the writer beyond which new events are dropped.
inline constexpr size_t kMaxQueuedEvents = 4096;

// Where the control channel's argument points.
struct DialTarget {
  enum class Kind { kTCP, kUnix };
  Kind kind = Kind::kTCP;
  std::string address;  // "127.0.0.1:<argument>" or the socket path
};
// A decimal integer with an optional sign is a TCP port on 127.0.0.1 (taken
// as written, so "-1" fails when dialled); anything else is a socket path.
DialTarget ParseDialTarget(std::string_view argument);

// The state of one control connection shared by its request handlers.
// Thread-safe.
class Control {
 public:
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Queues a reply line; never waits, never drops.
  void Send(std::string_view id, std::string_view method, const boost::json::value& data,
            int code);
  // Queues an event line (id "", method "message", code 0); never waits;
  // dropped when kMaxQueuedEvents events are already waiting.
  void SendMessage(const Message& message);
  // Queues an event line already encoded (EncodeEventLine), as SendMessage.
  void SendEventLine(std::string line);
  // Completes once every line queued before the call has been handed to the
  // connection (or the connection is gone).
  boost::asio::awaitable<void> Flush();

  // The control lock that serialises the configuration methods. The guard
  // may be moved to and released by another task.
  boost::asio::awaitable<lib::runtime::LockGuard> Lock();

  // Replaces the log subscription with a new one and forwards its events at
  // or above the current log level as "log" events. StopLog ends it.
  void StartLog();
  void StopLog();

  struct Impl;  // defined where the connection lives

 private:
  friend struct ControlAccess;
  Control();
  std::shared_ptr<Impl> impl_;
};

// Dials target and serves request lines from it with table until the
// connection ends; every request runs in a task of its own on the default
// runtime. While it runs, the connection is the process-wide control
// connection that PushEvent writes to. Fails only when the dial fails (with
// a text like "dial tcp 127.0.0.1:1: connect: connection refused"); returns
// once the read loop has ended and the connection is closed. Requests still
// running are abandoned; their replies go nowhere.
boost::asio::awaitable<Status> StartServer(DialTarget target,
                                           std::shared_ptr<const MethodTable> table);

// Pushes an event on the process-wide control connection, if there is one.
// Never waits; safe from any thread. These are the engine's hooks.
void PushEvent(const Message& message);
// "delay": {"url","name","value"}, value -1 when delay is 0.
void PushDelay(std::string_view url, std::string_view name, uint16_t delay);
// "request": a new tracked connection's JSON record, which write_record
// appends straight into the event line (no JSON value is built, and nothing
// is written without a control connection).
void PushRequest(const std::function<void(std::string& out)>& write_record);
// "loaded": a provider's name.
void PushLoaded(std::string_view provider);

}  // namespace tarvok::core
