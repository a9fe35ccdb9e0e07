// The sockets of an inbound that listens on several addresses at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/net/tcp.h"
#include "lib/runtime/error.h"

namespace tarvok::listener::tls {

class ListenerGroup {
 public:
  using Sockets = std::vector<std::shared_ptr<common::net::Listener>>;

  // A TCP listener on every address of the comma-separated list. Opens all
  // of them before anything accepts, so a failure (returned as it is)
  // closes those already open and leaves no socket behind.
  static lib::runtime::Result<Sockets> Open(std::string_view listen);

  // The sockets AddrList reports and Close closes.
  void Hold(Sockets sockets);
  std::vector<common::net::Address> AddrList() const;
  // Stops every accept loop and closes the held sockets; the last failure.
  lib::runtime::Status Close();

  // Accepts from l in a task of its own until Close; serve runs on the
  // accepted connection's executor.
  void Accept(std::shared_ptr<common::net::Listener> l,
              std::function<void(std::shared_ptr<common::net::Conn>)> serve);

 private:
  mutable std::mutex mu_;
  Sockets sockets_;
  // Shared with the accept loops, which may outlive the group.
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarvok::listener::tls
