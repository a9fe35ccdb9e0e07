/*
 * Sends ICMP echo requests to one fixed destination and hands the replies back through a
 * coroutine. NewPingConn opens the socket, lets the caller's control prepare it and passes the
 * descriptor to LinuxPing. Whether the socket is raw and whether the destination is IPv4 then
 * decide who computes the checksum, whether a reply starts with an IP header and how its id is
 * checked. Send records the id that Receive puts into replies, so a connection serves one id at a
 * time. After Close both fail with ErrClosed.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "component/tun/ping.h"
#include "lib/netstack/packet.h"

namespace tarvok::component::tun {

namespace {

using lib::runtime::Error;
using lib::runtime::Fail;
namespace asio = boost::asio;

class LinuxPing final : public PingConn {
 public:
  LinuxPing(asio::any_io_executor ex, int fd, bool raw, lib::netip::Addr dst)
      : fd_(ex, fd), raw_(raw), v4_(dst.Is4()), dst_(std::move(dst)) {}
  ~LinuxPing() override { Close(); }

  const lib::netip::Addr& Destination() const override { return dst_; }

  Status Send(uint16_t id, uint16_t seq, std::span<const uint8_t> data) override {
    if (closed_.load()) return Fail(lib::runtime::ErrClosed());
    // Stored before sendto, since a fast reply may reach Receive before Send returns.
    id_.store(id);
    std::vector<uint8_t> msg(8 + data.size());
    // Echo request is type 8 in ICMP and 128 in ICMPv6. Code and checksum, bytes 1 to 3, start as
    // zero.
    msg[0] = v4_ ? 8 : 128;
    // Network byte order: id 0x1234 is written as 0x12, 0x34.
    msg[4] = static_cast<uint8_t>(id >> 8);
    msg[5] = static_cast<uint8_t>(id);
    msg[6] = static_cast<uint8_t>(seq >> 8);
    msg[7] = static_cast<uint8_t>(seq);
    std::memcpy(msg.data() + 8, data.data(), data.size());
    // Ping sockets and raw ICMPv6 sockets have the kernel fill it in.
    if (raw_ && v4_) {
      // Summed after the header and data are in place and while the checksum field is still zero,
      // as the ICMP checksum requires.
      const uint16_t c = lib::netstack::FinishChecksum(lib::netstack::SumBytes(msg));
      msg[2] = static_cast<uint8_t>(c >> 8);
      msg[3] = static_cast<uint8_t>(c);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v4_) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      auto b = dst_.As4();
      std::memcpy(&sa->sin_addr, b.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      auto b = dst_.As16();
      std::memcpy(&sa->sin6_addr, b.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    // MSG_DONTWAIT turns a full send buffer into an error at once, which keeps Send from holding
    // up the executor.
    if (::sendto(fd_.native_handle(), msg.data(), msg.size(), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      return Fail(Error::FromErrno(errno));
    }
    return {};
  }

  asio::awaitable<Result<EchoReply>> Receive() override {
    // Larger than the biggest IP packet, 65535 bytes, so replies are not truncated.
    std::vector<uint8_t> buf(65536);
    // Tries to read first and waits for readiness only when nothing is queued. Packets that fail a
    // check below are skipped and the loop goes on.
    for (;;) {
      if (closed_.load()) co_return Fail(lib::runtime::ErrClosed());
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          co_return Fail(Error::FromErrno(errno));
        }
        auto readable = fd_.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(readable);
        // Close cancels the wait, and the caller should then see ErrClosed rather than the
        // cancellation code.
        if (ec) co_return Fail(closed_.load() ? lib::runtime::ErrClosed() : Error::FromCode(ec));
        continue;
      }
      std::span<const uint8_t> msg(buf.data(), static_cast<size_t>(n));
      if (!FromDestination(from)) continue;
      // Raw IPv4 sockets deliver the IP header too.
      if (raw_ && v4_) {
        if (msg.empty()) continue;
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes to
        // skip.
        const size_t ihl = static_cast<size_t>(msg[0] & 0x0f) * 4;
        if (ihl > msg.size()) continue;
        msg = msg.subspan(ihl);
      }
      // Echo reply is type 0 in ICMP and 129 in ICMPv6, both with code 0. The size test comes
      // first because the header fields are read by index.
      if (msg.size() < 8 || msg[0] != (v4_ ? 0 : 129) || msg[1] != 0) continue;
      const uint16_t id = static_cast<uint16_t>(msg[4] << 8 | msg[5]);
      // A raw socket sees every echo reply of the machine; a ping socket's
      // replies carry the id the kernel gave the socket.
      if (raw_ && id != id_.load()) continue;
      EchoReply r;
      // On a ping socket the received id is the kernel's, so the caller gets back the one it
      // passed to Send.
      r.id = id_.load();
      r.seq = static_cast<uint16_t>(msg[6] << 8 | msg[7]);
      r.data.assign(msg.begin() + 8, msg.end());
      co_return r;
    }
  }

  void Close() override {
    // The exchange lets one caller through, so the destructor can call Close again after an
    // explicit one.
    if (closed_.exchange(true)) return;
    boost::system::error_code ec;
    fd_.cancel(ec);
    fd_.close(ec);
  }

 private:
  // The socket is not connected, so packets from other hosts can arrive as well; the sender's
  // address is compared here, the port is not.
  bool FromDestination(const sockaddr_storage& from) const {
    if (v4_) {
      if (from.ss_family != AF_INET) return false;
      auto b = dst_.As4();
      return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, b.data(), 4) == 0;
    }
    if (from.ss_family != AF_INET6) return false;
    auto b = dst_.As16();
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, b.data(), 16) == 0;
  }

  asio::posix::stream_descriptor fd_;
  bool raw_;
  bool v4_;
  lib::netip::Addr dst_;
  std::atomic<uint16_t> id_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<PingConn>> NewPingConn(asio::any_io_executor ex, const lib::netip::Addr& destination,
                                              const SocketControl& control) {
  const lib::netip::Addr dst = destination.Unmap();
  const int family = dst.Is4() ? AF_INET : AF_INET6;
  const int proto = dst.Is4() ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  bool raw = false;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT)) {
    // net.ipv4.ping_group_range does not include us: raw sockets need
    // CAP_NET_RAW, which a TUN-capable engine usually has.
    fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    raw = true;
  }
  if (fd < 0) return Fail(Error::FromErrno(errno));
  if (control) {
    // Nothing owns fd yet, so a failing control has to close it by hand. Once LinuxPing is
    // constructed, its stream_descriptor does that.
    if (auto s = control(fd); !s) {
      ::close(fd);
      return Fail(s.error());
    }
  }
  return std::shared_ptr<PingConn>(std::make_shared<LinuxPing>(std::move(ex), fd, raw, dst));
}

}  // namespace tarvok::component::tun
