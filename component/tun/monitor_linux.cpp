#include "component/tun/monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "component/tun/tun.h"

namespace tarvok::component::tun {

namespace {

using lib::runtime::Error;
using lib::runtime::Fail;

// A route change often arrives as a delete and an add; the check waits for
// the notifications to pause so that a replacement is not reported as a loss
// first.
constexpr int kSettleMs = 100;

class NetlinkMonitor final : public DefaultInterfaceMonitor {
 public:
  NetlinkMonitor(int netlink_fd, int wake_fd) : nl_(netlink_fd), wake_(wake_fd) {}
  ~NetlinkMonitor() override {
    (void)Close();
    ::close(nl_);
    ::close(wake_);
  }

  Status Start(Callback on_change) override {
    if (started_) return Fail("monitor already started");
    started_ = true;
    on_change_ = std::move(on_change);
    if (auto s = Check(); !s) return s;
    thread_ = std::thread([this] { Run(); });
    return {};
  }

  std::string DefaultInterface(int family) const override {
    std::lock_guard lock(mu_);
    return family == 6 ? v6_ : v4_;
  }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    return {};
  }

 private:
  // Reads the default routes; reports the interface when it differs from
  // the last one seen.
  Status Check() {
    auto v4 = DefaultRouteInterface(4);
    if (!v4) return Fail(v4.error());
    auto v6 = DefaultRouteInterface(6);
    if (!v6) return Fail(v6.error());
    std::string now = !v4->empty() ? *v4 : *v6;
    {
      std::lock_guard lock(mu_);
      v4_ = *v4;
      v6_ = *v6;
    }
    if (now == reported_) return {};
    reported_ = now;
    if (on_change_) on_change_(now);
    return {};
  }

  // True when the monitor should stop.
  bool WaitReadable(int timeout_ms) {
    pollfd fds[2] = {{nl_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) return errno != EINTR;
    return (fds[1].revents & POLLIN) != 0;
  }

  // Empties the socket; true when anything was read. An overrun (ENOBUFS)
  // lost notifications, which a check covers like any other.
  bool Drain() {
    bool any = false;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(nl_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {
        any = true;
        continue;
      }
      return any;
    }
  }

  void Run() {
    for (;;) {
      if (WaitReadable(-1)) return;
      if (!Drain()) continue;
      // Let the rest of a burst arrive.
      for (;;) {
        pollfd fds[2] = {{nl_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int n = ::poll(fds, 2, kSettleMs);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && (fds[1].revents & POLLIN)) return;
        if (n <= 0 || !Drain()) break;
      }
      // A failed dump is retried at the next notification.
      (void)Check();
    }
  }

  int nl_;
  int wake_;
  bool started_ = false;
  bool closed_ = false;
  Callback on_change_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string v4_;
  std::string v6_;
  std::string reported_;  // monitor thread only (and Start before it)
};

}  // namespace

Result<std::unique_ptr<DefaultInterfaceMonitor>> NewNetworkUpdateMonitor() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err));
  }
  return std::unique_ptr<DefaultInterfaceMonitor>(new NetlinkMonitor(fd, wake));
}

}  // namespace tarvok::component::tun
