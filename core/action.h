// The records of the control channel and the method table that dispatches
// request lines to their handlers.
//
// A request line is one JSON object {"id", "method", "data"}; every reply and
// every pushed event is one JSON object {"id", "method", "data", "code"}
// followed by a line feed. Handlers are registered by name in a MethodTable;
// a name nobody registered gets no reply at all, which is also how the user
// interface sees a method whose handler the engine does not offer yet.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include "lib/runtime/error.h"
#include "lib/runtime/sync.h"

namespace tarvok::core {

using lib::runtime::Result;

// One request read from the user interface. Absent keys leave empty text and
// a null "data".
struct Action {
  std::string id;
  std::string method;
  boost::json::value data;
};

// The "data" of a pushed event.
struct Message {
  std::string type;  // "delay", "request", "loaded" or "log"
  boost::json::value data;
};

inline constexpr std::string_view kMessageMethod = "message";
inline constexpr std::string_view kDelayMessage = "delay";
inline constexpr std::string_view kRequestMessage = "request";
inline constexpr std::string_view kLoadedMessage = "loaded";
inline constexpr std::string_view kLogMessage = "log";

// Decodes one request line (its line feed may still be there). Keys match
// regardless of letter case and unknown keys are ignored; "id" and "method"
// must be strings or null. Fails for anything but exactly one JSON object
// surrounded by whitespace, which ends the control channel.
Result<Action> DecodeAction(std::string_view line);

// The reply or event line for these fields, with its line feed. Keys are
// written in the order id, method, data, code.
std::string EncodeResult(std::string_view id, std::string_view method,
                         const boost::json::value& data, int code);
// The event line EncodeResult gives for {"type": type, "data": <what
// write_data appends>} with id "", method "message" and code 0, written
// without a JSON value; write_data must append one JSON value.
std::string EncodeEventLine(std::string_view type,
                            const std::function<void(std::string& out)>& write_data);

class Control;

// One request as its handler sees it. Replies go out on the control
// connection tagged with the request's id and method; they are queued, never
// dropped, and never wait for the user interface to read.
class Request {
 public:
  Request(Action action, std::shared_ptr<Control> control);

  const Action& action() const { return action_; }
  const boost::json::value& data() const { return action_.data; }
  Control& control() const { return *control_; }
  const std::shared_ptr<Control>& control_ptr() const { return control_; }

  // A reply with code 0.
  void Success(boost::json::value data) const;
  // A reply with code -1 carrying an error record.
  void Error(boost::json::value data) const;

 private:
  Action action_;
  std::shared_ptr<Control> control_;
};

using Handler = std::function<boost::asio::awaitable<void>(Request)>;

struct Method {
  // The handler runs under the control lock, taken before it starts and
  // released when it returns. Handlers that take the lock later (after a
  // first step of their own) leave this off and call Control::Lock.
  bool locked = false;
  Handler handler;
};

// Method name to handler, exact and case-sensitive. Filled before the
// control channel starts and read-only afterwards.
class MethodTable {
 public:
  // Replaces an earlier registration of the same name.
  void Add(std::string name, Method method);
  const Method* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// Runs the handler of the request's method in the calling task (under the
// control lock when the method asks for it). Unknown methods: nothing.
boost::asio::awaitable<void> HandleAction(std::shared_ptr<const MethodTable> table,
                                          Request request);

}  // namespace tarvok::core
