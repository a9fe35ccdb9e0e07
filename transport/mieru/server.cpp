/*
 * Takes underlay connections in and gives their sessions out through a queue. Serve and
 * ServePacket wrap a connection in an underlay, list it and start it; sessions passed to Offer
 * wait in the queue until Accept takes them. Underlays refer back to the server through
 * weak_from_this, so the server has to be owned by a shared_ptr. The lists, the closed flag and
 * the cached keys are guarded by the mutex in Impl.
 */
#include <chrono>
#include <mutex>

#include "lib/mieru/mieru.h"

#include "lib/runtime/channel.h"
#include "transport/mieru/mieru.h"
#include "transport/mieru/udp_underlay.h"
#include "transport/mieru/underlay.h"

namespace tarvok::transport::mieru {

namespace asio = boost::asio;

struct Server::Impl {
  // Sessions opened but not yet accepted; beyond these a new session is
  // refused rather than queued without bound.
  lib::runtime::Channel<Accepted> accepted{64};
  std::mutex mu;
  bool closed = false;
  // Stream underlays are held weakly, so a finished one can go away by itself; UDP underlays are
  // kept alive here until Close.
  std::vector<std::weak_ptr<Underlay>> underlays;
  std::vector<std::shared_ptr<UdpUnderlay>> udp;
  int64_t keys_minute = -1;
  std::shared_ptr<const std::pair<std::vector<std::array<uint8_t, 32>>, std::vector<std::string>>>
      keys;
};

std::shared_ptr<const std::pair<std::vector<std::array<uint8_t, 32>>, std::vector<std::string>>>
Server::KeysNow() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t minute = lib::mieru::RoundToMinute(now);
  std::lock_guard lock(impl_->mu);
  // Callers share one read-only set. When the minute changes a new set replaces it, and those
  // still using the old one keep it through their pointer.
  if (impl_->keys && impl_->keys_minute == minute) return impl_->keys;
  auto made = std::make_shared<
      std::pair<std::vector<std::array<uint8_t, 32>>, std::vector<std::string>>>();
  for (const ServerUser& user : users_) {
    for (const auto& k :
         lib::mieru::CandidateKeys(lib::mieru::HashPassword(user.Name, user.Password), now)) {
      // The two vectors run in parallel: the name at index i owns the key at index i, so a user
      // with several candidate keys is listed several times.
      made->first.push_back(k);
      made->second.push_back(user.Name);
    }
  }
  impl_->keys = made;
  impl_->keys_minute = minute;
  return made;
}

Server::Server(std::vector<ServerUser> users)
    : impl_(std::make_shared<Impl>()), users_(std::move(users)) {}

void Server::Serve(std::shared_ptr<common::net::Conn> conn) {
  auto u = Underlay::NewServer(std::move(conn), weak_from_this());
  {
    std::lock_guard lock(impl_->mu);
    // Checked under the same lock as the listing, so an underlay is either refused here or found
    // by Close in the list.
    if (impl_->closed) {
      u->Close();
      return;
    }
    std::erase_if(impl_->underlays, [](const auto& w) { return w.expired(); });
    impl_->underlays.push_back(u);
  }
  u->Start();
}

void Server::ServePacket(std::shared_ptr<common::net::PacketConn> pc) {
  auto u = UdpUnderlay::NewServer(std::move(pc), weak_from_this());
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      u->Close();
      return;
    }
    impl_->udp.push_back(u);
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
  std::vector<std::shared_ptr<UdpUnderlay>> udp;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    underlays.swap(impl_->underlays);
    udp.swap(impl_->udp);
  }
  for (auto& u : udp) u->Close();
  impl_->accepted.Close();
  for (auto& w : underlays) {
    if (auto u = w.lock()) u->Close();
  }
  // Sessions still queued have no owner to close them. The queue is closed before this loop so
  // that a late Offer does not leave another one behind.
  for (;;) {
    auto left = impl_->accepted.TryReceive();
    if (!left) break;
    (void)left->conn->Close();
  }
}

}  // namespace tarvok::transport::mieru
