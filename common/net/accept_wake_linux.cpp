#include "common/net/accept_wake.h"

#include <sys/epoll.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tarvok::common::net::detail {

namespace {

namespace asio = boost::asio;

// Boost 1.81's reactor registers every descriptor for all its waiters and
// offers no way to ask for EPOLLEXCLUSIVE, nor to reach its epoll
// descriptor or the record it registered a descriptor with. Explicit
// instantiations are exempt from access checks, which gives a typed way to
// both that the compiler checks again when Boost changes.
template <typename Tag, typename Tag::type kMember>
struct Expose {
  friend typename Tag::type Get(Tag) { return kMember; }
};

struct EpollDescriptor {
  using type = int asio::detail::epoll_reactor::*;
  friend type Get(EpollDescriptor);
};
template struct Expose<EpollDescriptor, &asio::detail::epoll_reactor::epoll_fd_>;

using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::any_io_executor>;
struct AcceptorImpl {
  using type = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                            asio::any_io_executor> Acceptor::*;
  friend type Get(AcceptorImpl);
};
template struct Expose<AcceptorImpl, &Acceptor::impl_>;

// What the reactor registers a descriptor for (epoll_reactor.ipp), less
// EPOLLPRI, which EPOLLEXCLUSIVE does not allow and a listening socket never
// reports.
constexpr uint32_t kShared = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
constexpr uint32_t kExclusive = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;

}  // namespace

bool WakeOneWaiter(asio::ip::tcp::acceptor& acceptor) {
  if (!acceptor.is_open()) return false;
  auto& context = asio::query(acceptor.get_executor(), asio::execution::context);
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(context);
  const int epoll_fd = reactor.*Get(EpollDescriptor{});
  auto& impl = (acceptor.*Get(AcceptorImpl{})).get_implementation();
  const int fd = acceptor.native_handle();
  epoll_event ev{};
  ev.data.ptr = impl.reactor_data_;
  if (ev.data.ptr == nullptr || ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, &ev) != 0) return false;
  // A connection that arrives between the two calls is not lost: adding a
  // descriptor that is already readable queues its event at once.
  ev.events = kExclusive;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  ev.events = kShared;
  (void)::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  return false;
}

}  // namespace tarvok::common::net::detail
