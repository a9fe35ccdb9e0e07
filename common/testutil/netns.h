// A network namespace made for one test, so a test can route, redirect and
// filter traffic (nftables rules, transparent proxies) without touching the
// host's network. Test-only; needs root and the ip tool.
//
//   std::string why;
//   auto ns = testutil::NetNamespace::Create("redir", &why);
//   if (!ns) GTEST_SKIP() << why;
//   ns->Run({"ip", "link", "add", "d0", "type", "dummy"});
//   ns->Within([&] { listener = Listen(...); });   // the socket lives inside
//   testutil::PeerProcess p(ns->Command({"redsocks", "-c", conf}), log);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/testutil/peer.h"

namespace tarvok::common::testutil {

class NetNamespace {
 public:
  // A new namespace with its loopback up; null (and the reason in why) when
  // this process cannot make one: not root, no ip tool, or refused.
  static std::unique_ptr<NetNamespace> Create(std::string_view prefix, std::string* why);
  // Deletes the namespace. Programs started inside must have been stopped.
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& Name() const { return name_; }
  // argv as a command that runs inside the namespace (for PeerProcess).
  std::vector<std::string> Command(std::vector<std::string> argv) const;
  // Runs argv inside, bounded.
  CommandResult Run(std::vector<std::string> argv, std::chrono::milliseconds bound = 30s) const;
  // Runs fn on a thread that has entered the namespace, and waits for it:
  // sockets fn opens belong to the namespace for their whole life, whatever
  // thread uses them later. False when the thread could not enter.
  bool Within(const std::function<void()>& fn) const;
  // Waits (bounded) for host:port inside to accept TCP connections; false
  // at once when peer (if given) ends first.
  bool WaitForTCPPort(uint16_t port, PeerProcess* peer, std::chrono::milliseconds bound = 10s,
                      const char* host = "127.0.0.1") const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace tarvok::common::testutil
