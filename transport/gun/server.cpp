// The server side: the tunnel request handler and the connection it hands
// to the protocol server.
#include <mutex>

#include "common/net/wrappers.h"
#include "component/tls/h2_session.h"
#include "transport/gun/conn_internal.h"
#include "transport/gun/gun.h"

namespace tarvok::transport::gun {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;

namespace {

// substr clamps to the length of s, so an s shorter than prefix compares unequal instead of being
// read past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Names compare without regard to case and the first match wins. A missing header gives the same
// empty string as a header with an empty value.
std::string HeaderOf(const component::tls::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.header) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

// Writes go to the response until the handler has returned; after that the
// response is finished and writes fail.
class ServerTunnel final : public detail::Tunnel {
 public:
  ServerTunnel(std::shared_ptr<component::tls::ResponseWriter> w,
               std::shared_ptr<component::tls::Request> r)
      : w_(std::move(w)), r_(std::move(r)), ex_(detail::CallerExecutor()) {
    // local_ stays a default address when the request context holds nothing under this key.
    if (const auto* local = r_->ctx.Value(component::tls::kH2LocalAddrKey)) local_ = *local;
  }

  // Serve has the request in hand and has written the 200 head before it builds the tunnel, so
  // neither call has anything to wait for.
  asio::awaitable<Status> Opened() override { co_return Status{}; }
  asio::awaitable<Status> Ready() override { co_return Status{}; }
  asio::awaitable<Result<size_t>> ReadBody(std::span<std::byte> buf) override {
    return r_->body->Read(buf);
  }
  asio::awaitable<Status> WriteBody(std::span<const std::byte> buf) override {
    if (Closed()) co_return Fail(lib::runtime::ErrClosed());
    auto write = w_->Write(buf);
    auto written = co_await std::move(write);
    if (!written) co_return written;
    // Flushed after each successful write: a small message left in a buffer would stall a peer
    // that waits for it before it answers.
    auto flush = w_->Flush();
    co_return co_await std::move(flush);
  }
  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    return {};
  }
  // The deadline is not passed on to the request body; Serve wraps the connection in
  // NewDeadlineConn instead.
  void SetReadDeadline(net::Deadline) override {}
  net::Address LocalAddr() const override { return local_; }
  net::Address RemoteAddr() const override { return r_->remote_addr; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  // Shared ownership keeps the writer and the request alive for a connection that the handler has
  // stored past its own return.
  std::shared_ptr<component::tls::ResponseWriter> w_;
  std::shared_ptr<component::tls::Request> r_;
  asio::any_io_executor ex_;
  net::Address local_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

asio::awaitable<void> NotFound(std::shared_ptr<component::tls::ResponseWriter> w,
                               std::shared_ptr<component::tls::Request>) {
  w->WriteHeader(404);
  co_return;
}

// Takes a request as a tunnel only when path, method and content type all fit; the rest goes to
// fallback untouched, before any header is set. The content type is matched by prefix, so
// "application/grpc+proto" passes too.
asio::awaitable<void> Serve(std::string path, ConnHandler handler, component::tls::Handler fallback,
                            std::shared_ptr<component::tls::ResponseWriter> w,
                            std::shared_ptr<component::tls::Request> r) {
  if (r->target != path || r->method != "POST" ||
      !StartsWith(HeaderOf(*r, "content-type"), "application/grpc")) {
    auto fall = fallback(w, r);
    co_await std::move(fall);
    co_return;
  }
  w->ResponseHeader().emplace_back("Content-Type", "application/grpc");
  w->ResponseHeader().emplace_back("TE", "trailers");
  w->WriteHeader(200);
  // Sends the head ahead of any data. ClientTunnel in transport.cpp reports itself ready only once
  // it has read the 200.
  auto flush = w->Flush();
  (void)co_await std::move(flush);
  auto tunnel = std::make_shared<ServerTunnel>(w, r);
  auto conn = net::NewDeadlineConn(detail::NewGunConn(tunnel));
  auto handle = handler(conn);
  // The response lasts as long as this await, so a handler must not return while its connection is
  // still in use. Close then makes later writes fail with ErrClosed.
  co_await std::move(handle);
  (void)tunnel->Close();
}

}  // namespace

component::tls::Handler NewServerHandler(std::string service_name, ConnHandler handler,
                                         component::tls::Handler fallback) {
  if (!fallback) fallback = NotFound;
  std::string path = ServicePath(service_name);
  return [path, handler, fallback](std::shared_ptr<component::tls::ResponseWriter> w,
                                   std::shared_ptr<component::tls::Request> r) {
    return Serve(path, handler, fallback, std::move(w), std::move(r));
  };
}

}  // namespace tarvok::transport::gun
