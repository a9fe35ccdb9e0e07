/*
 * Turns request lines into Action records, runs the handler registered for a record's method, and
 * builds reply and event lines. DecodeAction makes the record, HandleAction finds its method in
 * the table and hands the Request over, and the handler answers through Success or Error, which
 * pass the request's id and method on to Control::Send. The encoding and decoding functions keep
 * no state; the table is shared between requests, so it must be filled before the first one is
 * handled.
 */
#include "core/action.h"

#include <utility>

#include <boost/json.hpp>

#include "common/utils/json_text.h"
#include "core/server.h"

namespace tarvok::core {
namespace json = boost::json;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Folds the letters A to Z and compares other bytes exactly, so "ID" equals "id" whatever the
// locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Null counts as absent and gives empty text, so {"id":"a","ID":null} ends with an empty id.
Result<std::string> TextField(std::string_view key, const json::value& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) {
    return lib::runtime::Fail(
        lib::runtime::Errorf("json: cannot unmarshal {} into field {} of type string",
                             v.is_object() ? "object" : v.is_array() ? "array"
                             : v.is_bool() ? "bool" : "number",
                             key));
  }
  return std::string(v.get_string());
}

}  // namespace

Result<Action> DecodeAction(std::string_view line) {
  while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  // A blank line never reaches the parser and gets its own error text.
  if (line.empty()) return lib::runtime::Fail("unexpected end of JSON input");

  json::parse_options opts;
  opts.max_depth = 1024;  // a request's data may nest deeper than the library's 32
  json::stream_parser parser({}, opts);
  json::error_code ec;
  parser.write(line.data(), line.size(), ec);  // extra data after the value fails here
  // write accepts a value that is cut short, such as {"id":"1"; finish is what turns it into an
  // error. release may be called just after both succeed.
  if (!ec) parser.finish(ec);
  if (ec) return lib::runtime::Fail(lib::runtime::Errorf("invalid request line: {}", ec.message()));
  json::value v = parser.release();
  if (!v.is_object()) return lib::runtime::Fail("invalid request line: not a JSON object");

  Action action;
  for (auto& [key, value] : v.get_object()) {
    // Later keys win, as with duplicate keys in one object.
    if (EqualFoldASCII(key, "id")) {
      auto text = TextField("id", value);
      if (!text) return lib::runtime::Fail(text.error());
      action.id = std::move(*text);
    } else if (EqualFoldASCII(key, "method")) {
      auto text = TextField("method", value);
      if (!text) return lib::runtime::Fail(text.error());
      action.method = std::move(*text);
    } else if (EqualFoldASCII(key, "data")) {
      action.data = std::move(value);
    }
  }
  return action;
}

std::string EncodeResult(std::string_view id, std::string_view method, const json::value& data,
                         int code) {
  // The object serializes its keys in insertion order, so the order of these emplace calls is the
  // order on the wire.
  json::object obj;
  obj.reserve(4);
  obj.emplace("id", id);
  obj.emplace("method", method);
  obj.emplace("data", data);
  obj.emplace("code", code);
  // A line feed inside a string comes out escaped, so the one appended below is the record's sole
  // raw line feed.
  std::string line = json::serialize(obj);
  line.push_back('\n');
  return line;
}

std::string EncodeEventLine(std::string_view type,
                            const std::function<void(std::string& out)>& write_data) {
  std::string line;
  line.reserve(1024);
  line.append(R"({"id":"","method":)");
  common::utils::AppendJSONString(line, kMessageMethod);
  line.append(R"(,"data":{"type":)");
  common::utils::AppendJSONString(line, type);
  line.append(R"(,"data":)");
  // The callback's bytes go in unchecked and unescaped; text that is not one JSON value would
  // break the whole line.
  write_data(line);
  line.append(R"(},"code":0})");
  line.push_back('\n');
  return line;
}

Request::Request(Action action, std::shared_ptr<Control> control)
    : action_(std::move(action)), control_(std::move(control)) {}

void Request::Success(json::value data) const {
  control_->Send(action_.id, action_.method, data, 0);
}

void Request::Error(json::value data) const {
  control_->Send(action_.id, action_.method, data, -1);
}

void MethodTable::Add(std::string name, Method method) {
  methods_.insert_or_assign(std::move(name), std::move(method));
}

// The pointer leads into the map and is valid as long as the table lives. Null means the name is
// unknown.
const Method* MethodTable::Find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

// The coroutine holds its own reference to the table, so the method pointer stays valid across the
// waits below.
boost::asio::awaitable<void> HandleAction(std::shared_ptr<const MethodTable> table,
                                          Request request) {
  const Method* method = table->Find(request.action().method);
  if (method == nullptr || !method->handler) co_return;
  // Declared outside the branch so that a lock taken there is held until the handler has finished.
  lib::runtime::LockGuard guard;
  if (method->locked) {
    auto locking = request.control().Lock();
    guard = co_await std::move(locking);
  }

  // The request is moved away here, so its method and control have to be read before this line.
  auto handling = method->handler(std::move(request));
  co_await std::move(handling);
}

}  // namespace tarvok::core
