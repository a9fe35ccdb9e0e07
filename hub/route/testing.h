// Test helpers: a controller started on loopback, a blocking HTTP/1.1
// client that speaks to it over TCP or a Unix socket, and a resolver that
// answers from memory. Test-only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/net/hostport.h"
#include "component/resolver/resolver.h"
#include "hub/route/server.h"
#include "lib/dns/message.h"
#include "lib/runtime/test_util.h"

namespace tarvok::hub::route::testing {

// The coroutine runs on executor 0 of the shared test runtime, and cfg is moved into it, so
// nothing in it refers back to the caller's object.
inline void Start(Config cfg) {
  lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Executor(0),
                               ReCreateServerAndWait(std::move(cfg)));
}

// Stopping is a start with a default Config, so it takes the same path as Start and has no
// shutdown code of its own.
inline void StopAll() { Start(Config{}); }

// A connected socket to "127.0.0.1:port" or, with a leading "/", a Unix
// socket path; -1 on failure.
inline int Connect(const std::string& where) {
  if (!where.empty() && where.front() == '/') {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // snprintf cuts the path to the array and always ends it with a zero byte.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", where.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    // The caller owns the descriptor from here and has to close it; the failure paths have closed
    // theirs.
    return fd;
  }
  auto hp = common::net::SplitHostPort(where);
  if (!hp) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port goes out in network byte order. The host must be a numeric IPv4 address, because
  // inet_pton looks up no names.
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the view moves on by what was accepted. MSG_NOSIGNAL
    // turns a write to a closed peer into an error return instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or nothing came for the bound; "" on timeout
// without data.
inline std::string ReadFor(int fd, std::chrono::milliseconds bound, size_t want = SIZE_MAX) {
  std::string out;
  // The deadline is fixed once for the whole call, so data that keeps trickling in does not extend
  // it.
  auto deadline = std::chrono::steady_clock::now() + bound;
  // want is tested between reads, so the result can be longer than asked: with want at 10, one
  // read may still bring 4096 bytes.
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This also keeps a negative timeout from poll, which would wait without end.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both end the loop, and what has been gathered so far is returned.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Reply {
  // Stays 0 when the connection failed or no complete header block arrived, so tests can tell that
  // from a real answer.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last wins
  std::string body;
  std::string raw;
};

inline Reply Parse(const std::string& raw) {
  Reply r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  // Twelve bytes are "HTTP/1.1 " (nine) and three status digits, which is what the substr below
  // relies on.
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    // The last header's line end is where the blank line's match begins, so eol equals end there,
    // pos becomes end + 2 and the loop stops.
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
    pos = eol + 2;
  }
  std::string body = raw.substr(end + 4);
  // operator[] adds an empty entry when the header is absent, so the map holds this name after
  // each full parse.
  if (r.headers["transfer-encoding"] == "chunked") {
    std::string out;
    size_t p = 0;
    while (p < body.size()) {
      size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      // For "5\r\nhello\r\n0\r\n\r\n" the first eol is 1 and n is 5; the data starts at 3 and p
      // moves to 1 + 2 + 5 + 2 = 10, where the zero chunk ends the walk. A body cut short keeps
      // what arrived.
      size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      out += body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    body = out;
  }
  r.body = body;
  return r;
}

// One request with "Connection: close"; extra holds more header lines, each
// ending in "\r\n".
inline Reply Request(const std::string& where, const std::string& method, const std::string& target,
                     const std::string& extra = "", const std::string& body = "") {
  int fd = Connect(where);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" +
                    extra;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  SendAll(fd, req);
  // The server closing the connection is what ends this read early; one that keeps it open costs
  // the full 20 seconds.
  std::string raw = ReadFor(fd, std::chrono::seconds(20));
  ::close(fd);
  return Parse(raw);
}

// Answers every A question with 127.0.0.1 (names under "big." get 300
// records of 127.0.0.0/24, more than any 2048-byte answer holds) and
// everything else with no records.
class LoopbackDNS final : public component::resolver::Resolver,
                          public component::resolver::Service {
 public:
  template <typename T>
  using Awaitable = component::resolver::Awaitable<T>;
  using Addrs = component::resolver::Addrs;
  Awaitable<lib::runtime::Result<lib::dns::Message>> ServeMsg(lib::runtime::Context,
                                                              lib::dns::Message request) override {
    lib::dns::Message reply;
    reply.SetReply(request);
    // Only the first question is looked at.
    if (!request.Questions().empty() && request.Questions()[0].type == 1) {
      const std::string& name = request.Questions()[0].name;
      int count = name.starts_with("big.") ? 300 : 1;
      for (int i = 0; i < count; ++i) {
        // With 300 records the last byte wraps after 255, so records 256 to 299 repeat the
        // addresses .0 to .43.
        auto ip = lib::netip::MustParseAddr(count == 1 ? "127.0.0.1"
                                                       : "127.0.0." + std::to_string(i % 256));
        auto rr = lib::dns::Record::A(name, 60, ip);
        if (rr) reply.Answer().push_back(*rr);
      }
    }
    co_return reply;
  }
  Awaitable<lib::runtime::Result<lib::dns::Message>> ExchangeContext(
      lib::runtime::Context ctx, lib::dns::Message request) override {
    // Both interfaces answer through ServeMsg, so a query gets the same reply whichever way it
    // comes in.
    auto serving = ServeMsg(ctx, std::move(request));
    co_return co_await std::move(serving);
  }
  void ClearCache() override {}
  bool Invalid() const override { return true; }
  // The three lookups succeed with an empty list rather than fail; loopback addresses come only
  // from the message calls above.
  Awaitable<lib::runtime::Result<Addrs>> LookupIP(lib::runtime::Context, std::string) override {
    co_return Addrs{};
  }
  Awaitable<lib::runtime::Result<Addrs>> LookupIPv4(lib::runtime::Context, std::string) override {
    co_return Addrs{};
  }
  Awaitable<lib::runtime::Result<Addrs>> LookupIPv6(lib::runtime::Context, std::string) override {
    co_return Addrs{};
  }
  void ResetConnection() override {}
  Awaitable<lib::runtime::Result<std::vector<uint8_t>>> ResolveECH(lib::runtime::Context,
                                                                   std::string) override {
    co_return std::vector<uint8_t>{};
  }
};

}  // namespace tarvok::hub::route::testing
