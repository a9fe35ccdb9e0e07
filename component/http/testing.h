// A loopback HTTP/1.1 server of the tests' own: it parses each request head,
// asks the handler for the raw response bytes, writes them and closes the
// connection. Requests are recorded for the tests to inspect.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/net/tcp.h"
#include "component/http/http.h"
#include "component/tls/conn.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::http::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  http::Header header;
};

// Full response bytes with a Content-Length framing.
inline std::string Reply(int code, std::string_view reason,
                         std::vector<std::pair<std::string, std::string>> fields,
                         std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, reason);
  for (const auto& [k, v] : fields) out += fmt::format("{}: {}\r\n", k, v);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return out;
}

class Server {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  // With tls, connections are served over TLS (https URLs).
  explicit Server(Handler handler, std::shared_ptr<const ca::Config> tls = nullptr)
      : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->tls = std::move(tls);
    auto ex = lib::runtime::Runtime::Default().Next();
    state_->listener =
        *common::net::ListenTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", 0));
    state_->loops = 1;
    lib::runtime::Spawn(ex, AcceptLoop(state_));
  }
  ~Server() {
    (void)state_->listener->Close();
    for (int i = 0; i < 1000 && state_->loops.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  uint16_t Port() const { return state_->listener->Addr().Port(); }
  std::string Url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", Port(), path);
  }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }

 private:
  struct State {
    Handler handler;
    std::shared_ptr<const ca::Config> tls;
    std::shared_ptr<common::net::Listener> listener;
    std::atomic<int> loops{0};
    mutable std::mutex mu;
    std::vector<SeenRequest> seen;
  };

  static boost::asio::awaitable<void> Serve(std::shared_ptr<State> st,
                                            std::shared_ptr<common::net::Conn> c) {
    if (st->tls) {
      auto tc = tls::Server(c, st->tls);
      if (!tc) {
        (void)c->Close();
        st->loops--;
        co_return;
      }
      c = *tc;
    }
    std::string head;
    std::array<std::byte, 4096> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto read = c->Read(buf);
      auto r = co_await std::move(read);
      if (!r) {
        (void)c->Close();
        st->loops--;
        co_return;
      }
      head.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    SeenRequest req;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = line_end + 2; pos < head.size();) {
      size_t e = head.find("\r\n", pos);
      if (e == pos || e == std::string::npos) break;
      std::string f = head.substr(pos, e - pos);
      auto colon = f.find(':');
      std::string v = f.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.header.Add(f.substr(0, colon), v);
      pos = e + 2;
    }
    {
      std::lock_guard lock(st->mu);
      st->seen.push_back(req);
    }
    std::string resp = st->handler(req);
    auto write = c->Write(std::as_bytes(std::span(resp.data(), resp.size())));
    (void)co_await std::move(write);
    (void)c->Close();
    st->loops--;
  }

  static boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto accept = st->listener->Accept();
      auto c = co_await std::move(accept);
      if (!c) break;
      st->loops++;
      auto ex = co_await boost::asio::this_coro::executor;
      lib::runtime::Spawn(ex, Serve(st, *c));
    }
    st->loops--;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarvok::component::http::testing
