#include <cerrno>

#include <sys/socket.h>

#include "dns/udp.h"

namespace tarvok::dns::detail {

NoWaitSocket::NoWaitSocket(common::net::PacketConn& pc) {
  if (auto* accessor = dynamic_cast<common::net::RawConnAccessor*>(&pc)) {
    if (auto raw = accessor->SyscallConn()) raw_ = *raw;
  }
}

std::optional<size_t> NoWaitSocket::Receive(std::span<std::byte> buf, Peer& from) {
  if (!raw_) return std::nullopt;
  // One pointer, so that the std::function Control takes holds it without
  // allocating.
  struct Call {
    std::span<std::byte> buf;
    Peer* from;
    ssize_t n = -1;
  } call{buf, &from};
  Call* c = &call;
  const auto ran = raw_->Control([c](int fd) {
    const auto capacity = static_cast<socklen_t>(c->from->capacity());
    socklen_t len = capacity;
    c->n = ::recvfrom(fd, c->buf.data(), c->buf.size(), MSG_DONTWAIT, c->from->data(), &len);
    // An IP socket's senders always fit; anything else is not answered.
    if (c->n >= 0 && len <= capacity) {
      c->from->resize(len);
    } else {
      c->n = -1;
    }
  });
  if (!ran || call.n < 0) return std::nullopt;
  return static_cast<size_t>(call.n);
}

bool NoWaitSocket::Send(std::span<const uint8_t> bytes, const Peer& to) {
  if (!raw_) return false;
  struct Call {
    std::span<const uint8_t> bytes;
    const Peer* to;
    ssize_t n = -1;
  } call{bytes, &to};
  Call* c = &call;
  const auto ran = raw_->Control([c](int fd) {
    c->n = ::sendto(fd, c->bytes.data(), c->bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    c->to->data(), static_cast<socklen_t>(c->to->size()));
  });
  return ran && call.n == static_cast<ssize_t>(bytes.size());
}

}  // namespace tarvok::dns::detail
