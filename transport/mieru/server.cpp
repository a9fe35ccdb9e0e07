#include <mutex>

#include "lib/runtime/channel.h"
#include "transport/mieru/mieru.h"
#include "transport/mieru/underlay.h"

namespace tarvok::transport::mieru {

namespace asio = boost::asio;

struct Server::Impl {
  // Sessions opened but not yet accepted; beyond these a new session is
  // refused rather than queued without bound.
  lib::runtime::Channel<Accepted> accepted{64};
  std::mutex mu;
  bool closed = false;
  std::vector<std::weak_ptr<Underlay>> underlays;
};

Server::Server(std::vector<ServerUser> users)
    : impl_(std::make_shared<Impl>()), users_(std::move(users)) {}

void Server::Serve(std::shared_ptr<common::net::Conn> conn) {
  auto u = Underlay::NewServer(std::move(conn), weak_from_this());
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      u->Close();
      return;
    }
    std::erase_if(impl_->underlays, [](const auto& w) { return w.expired(); });
    impl_->underlays.push_back(u);
  }
  u->Start();
}

bool Server::Offer(Accepted a) { return impl_->accepted.TrySend(std::move(a)); }

asio::awaitable<Result<Accepted>> Server::Accept() {
  auto receiving = impl_->accepted.Receive();
  auto got = co_await std::move(receiving);
  if (!got) co_return Fail("mieru: server closed");
  co_return std::move(*got);
}

void Server::Close() {
  std::vector<std::weak_ptr<Underlay>> underlays;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    underlays.swap(impl_->underlays);
  }
  impl_->accepted.Close();
  for (auto& w : underlays) {
    if (auto u = w.lock()) u->Close();
  }
  for (;;) {
    auto left = impl_->accepted.TryReceive();
    if (!left) break;
    (void)left->conn->Close();
  }
}

}  // namespace tarvok::transport::mieru
