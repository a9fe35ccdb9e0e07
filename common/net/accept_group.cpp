/*
 * Keeps the listening sockets of one port and decides how many of them receive new connections.
 * The steering takes its count from WantedAccepting and applies it through SteerTo, while Join
 * adds sockets such as those OpenMember creates. The socket and worker lists grow together under
 * mu_, so one index names a member in both. Stop has to come before the sockets close, since
 * SteerTo uses their descriptors.
 */
#include "common/net/accept_group.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace tarvok::common::net::detail {

namespace {
// Workers that ran more than this (in cores each) are busy enough that
// another one serving costs no extra wake-ups; under this they idle enough
// for fewer to do.
constexpr double kBusyCpu = 0.75;
constexpr double kIdleCpu = 0.5;
}  // namespace

size_t WantedAccepting(size_t serving, size_t total, const ServingLoad& load) {
  // std::clamp needs its lower bound, 1, to be no greater than total.
  total = std::max<size_t>(total, 1);
  serving = std::clamp<size_t>(serving, 1, total);
  const double busy = kBusyCpu * static_cast<double>(serving);
  // Without the taken > 0 test, a window with no connections would pass as 0 >= 0 and double the
  // count.
  if ((load.taken > 0 && load.full * 4 >= load.taken) || load.cpu >= busy) {
    // As many as the CPU they used keeps busy, and at least twice as many.
    const auto by_cpu = static_cast<size_t>(std::ceil(load.cpu / kBusyCpu));
    // With 2 serving and 3.2 cores used, by_cpu is ceil(4.27) = 5, which beats the doubled 4;
    // total caps the result.
    return std::min(total, std::max(serving * 2, by_cpu));
  }
  // The strict comparison keeps the count when nothing was taken. Between the idle and busy limits
  // it stays too, so it does not swing back and forth.
  if (load.full * 8 < load.taken && load.cpu < kIdleCpu * static_cast<double>(serving)) {
    // 8 becomes 6 and 3 becomes 2, while 1 stays 1 because at most serving - 1 are dropped.
    return serving - std::min(serving - 1, std::max<size_t>(1, serving / 4));
  }
  return serving;
}

AcceptGroup::AcceptGroup(size_t capacity, int fd, boost::asio::any_io_executor ex)
    : fds_{fd},
      workers_{std::move(ex)},
      steering_(capacity, 1, &WantedAccepting, [this](size_t count) { return SteerTo(count); },
                /*trust_long_windows=*/true) {}

bool AcceptGroup::SteerTo(size_t count) {
  std::lock_guard lock(mu_);
  // The last member to join is in the group (the first joined it only when
  // the second did) and stays open until Stop.
  return !stopped_ && fds_.size() > 1 && SteerToFirst(fds_.back(), count, SteerBy::kRandom);
}

int AcceptGroup::Join(int fd, boost::asio::any_io_executor ex) {
  size_t index;
  {
    std::lock_guard lock(mu_);
    // The two counts differ while another Join has added its socket but not yet grown the
    // steering; that case is refused.
    if (stopped_ || fds_.size() != steering_.Total()) return -1;
    index = fds_.size();
    fds_.push_back(fd);
    workers_.push_back(std::move(ex));
  }
  // mu_ is released by now because SteerTo locks it, and a std::mutex cannot be locked twice by
  // one thread.
  if (steering_.Grow()) return static_cast<int>(index);
  std::lock_guard lock(mu_);
  // Only the last entry may be removed, or the indexes of the members after it would shift.
  if (fds_.size() == index + 1) {
    fds_.pop_back();
    workers_.pop_back();
  }
  return -1;
}

boost::asio::any_io_executor AcceptGroup::Another(size_t self) {
  std::lock_guard lock(mu_);
  const size_t n = workers_.size();
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % n;
  // With 4 workers, a draw of 2 for member 2 moves on to 3. A lone member gets its own worker
  // back.
  if (i == self && n > 1) i = (i + 1) % n;
  return workers_[i];
}

void AcceptGroup::Stop() {
  // Taking the lock waits out a SteerTo in progress, so none touches the descriptors once Stop has
  // returned.
  std::lock_guard lock(mu_);
  stopped_ = true;
}

bool AllowPortReuse(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

void UndoPortReuse(int fd) {
  const int off = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
}

int OpenMember(int fd, const boost::asio::ip::tcp::endpoint& ep, int fast_open_queue,
               const std::function<void(int fd)>& setup) {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  // Protocol 0 lets the system choose its default for a stream socket.
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) protocol = 0;
  const int family = ep.protocol().family();
  const int member = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (member < 0) return -1;
  const int on = 1;
  bool ok = ::setsockopt(member, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::setsockopt(member, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  if (ok && family == AF_INET6) {
    int v6only = 0;
    len = sizeof v6only;
    // This has to be copied before bind, which fixes whether the socket also covers IPv4.
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) == 0) {
      (void)::setsockopt(member, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
  }
  if (ok && fast_open_queue > 0) {
    (void)::setsockopt(member, IPPROTO_TCP, TCP_FASTOPEN, &fast_open_queue, sizeof fast_open_queue);
  }
  if (ok && setup) setup(member);
  ok = ok && ::bind(member, ep.data(), static_cast<socklen_t>(ep.size())) == 0 &&
       ::listen(member, SOMAXCONN) == 0;
  // A member that failed at any required step is closed here, so the caller owns a descriptor only
  // on success.
  if (!ok) {
    ::close(member);
    return -1;
  }
  return member;
}

}  // namespace tarvok::common::net::detail
