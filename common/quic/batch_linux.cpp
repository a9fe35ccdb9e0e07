#include "common/quic/batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "common/net/rawconn.h"
#include "lib/netip/asio.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tarvok::common::quic {

namespace {

constexpr size_t kBatch = 32;
// Above the largest datagram this stack sends (1452) and ngtcp2's probes.
constexpr size_t kSlotSize = 4096;
// With GRO a slot takes a whole coalesced run (up to 64 KiB); fewer of
// them, as each holds many datagrams. Pages untouched stay unallocated.
constexpr size_t kGROBatch = 16;
constexpr size_t kGROSlotSize = 65536;
// The kernel takes at most 64 segments in one GSO send.
constexpr size_t kMaxSegments = 64;
constexpr int kECT0 = 0x02;
constexpr int kSocketBuffer = 4 << 20;

using Endpoint = boost::asio::ip::udp::endpoint;

}  // namespace

struct BatchSocket::Slots {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch * kMaxSegments> iovs{};
  std::array<sockaddr_storage, kBatch> peers{};
  std::array<std::array<char, CMSG_SPACE(sizeof(uint16_t))>, kBatch> controls{};
  // Received: the GRO segment size (and room for what else comes).
  std::array<std::array<char, CMSG_SPACE(sizeof(int)) * 4>, kBatch> recv_controls{};
  std::unique_ptr<std::byte[]> buffers;
};

BatchSocket::BatchSocket(net::PacketConn& pc, bool gso, bool gro, bool ecn) {
  auto* accessor = net::FindCapability<net::RawConnAccessor>(&pc);
  if (!accessor) return;
  auto raw = accessor->SyscallConn();
  if (!raw) return;
  raw_ = *raw;
  gso_ = gso;
  // GRO only where the socket can be waited on without reading.
  if (gro && raw_->CanWaitDatagram()) {
    bool on = false;
    (void)raw_->Control([&on](int fd) {
      const int one = 1;
      on = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
    });
    gro_ = on;
  }
  slot_size_ = gro_ ? kGROSlotSize : kSlotSize;
  batch_ = gro_ ? kGROBatch : kBatch;
  slots_ = std::make_unique<Slots>();
  slots_->buffers.reset(new std::byte[batch_ * slot_size_]);
  (void)raw_->Control([](int fd) {
    // The default 208 KiB overflow within a millisecond at a few Gbit/s,
    // and every datagram the kernel drops there is a loss the congestion
    // controller answers by slowing down. The kernel caps the size at its
    // rmem_max and wmem_max.
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
      int cur = 0;
      socklen_t len = sizeof(cur);
      if (::getsockopt(fd, SOL_SOCKET, opt, &cur, &len) == 0 && cur < kSocketBuffer) {
        (void)::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof(kSocketBuffer));
      }
    }
  });
  if (ecn) {
    (void)raw_->Control([](int fd) {
      const int tos = kECT0;
      // Either family may be the socket's; the other call fails harmlessly.
      (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
    });
  }
}

BatchSocket::~BatchSocket() = default;

size_t BatchSocket::Receive(const std::function<void(lib::quic::ByteView, const lib::netip::AddrPort&)>& fn) {
  if (!raw_) return 0;
  Slots* s = slots_.get();
  for (size_t i = 0; i < batch_; ++i) {
    s->iovs[i] = iovec{s->buffers.get() + i * slot_size_, slot_size_};
    s->headers[i] = mmsghdr{};
    s->headers[i].msg_hdr.msg_name = &s->peers[i];
    s->headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    s->headers[i].msg_hdr.msg_iov = &s->iovs[i];
    s->headers[i].msg_hdr.msg_iovlen = 1;
    if (gro_) {
      s->headers[i].msg_hdr.msg_control = s->recv_controls[i].data();
      s->headers[i].msg_hdr.msg_controllen = s->recv_controls[i].size();
    }
  }
  int got = -1;
  struct Call {
    Slots* s;
    size_t batch;
    int* got;
  } call{s, batch_, &got};
  Call* c = &call;
  const auto ran = raw_->Control([c](int fd) {
    *c->got = ::recvmmsg(fd, c->s->headers.data(), static_cast<unsigned>(c->batch), MSG_DONTWAIT, nullptr);
  });
  if (!ran || got <= 0) return 0;
  for (int i = 0; i < got; ++i) {
    mmsghdr& h = s->headers[i];
    if ((h.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
    Endpoint ep;
    if (h.msg_hdr.msg_namelen > ep.capacity()) continue;
    std::memcpy(ep.data(), &s->peers[i], h.msg_hdr.msg_namelen);
    ep.resize(h.msg_hdr.msg_namelen);
    const auto from = lib::netip::FromEndpoint(ep);
    // A coalesced run: datagrams of `segment` bytes, the last one shorter.
    size_t segment = h.msg_len;
    if (gro_) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h.msg_hdr); cm; cm = CMSG_NXTHDR(&h.msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
          if (size > 0) segment = static_cast<size_t>(size);
        }
      }
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(s->buffers.get() + i * slot_size_);
    for (size_t off = 0; off < h.msg_len; off += segment) {
      fn(lib::quic::ByteView(bytes + off, std::min<size_t>(segment, h.msg_len - off)), from);
    }
  }
  return static_cast<size_t>(got);
}

size_t BatchSocket::Send(std::span<const lib::quic::OutDatagram> ds) {
  if (!raw_ || ds.empty()) return 0;
  Slots* s = slots_.get();
  // Group: a run to one peer of equal sizes, the last one possibly shorter.
  std::array<size_t, kBatch> first{}, count{};
  size_t groups = 0, next = 0, iov = 0;
  while (next < ds.size() && groups < kBatch) {
    const size_t start = next;
    const size_t seg = ds[start].data.size();
    ++next;
    if (gso_) {
      while (next < ds.size() && next - start < kMaxSegments && ds[next].path.remote == ds[start].path.remote &&
             ds[next].data.size() <= seg && ds[next - 1].data.size() == seg &&
             (next - start + 1) * seg <= 65000) {
        ++next;
      }
    }
    first[groups] = start;
    count[groups] = next - start;
    Endpoint ep;
    try {
      ep = lib::netip::ToEndpoint<boost::asio::ip::udp>(ds[start].path.remote);
    } catch (const std::exception&) {
      next = start;
      break;
    }
    std::memcpy(&s->peers[groups], ep.data(), ep.size());
    mmsghdr& h = s->headers[groups];
    h = mmsghdr{};
    h.msg_hdr.msg_name = &s->peers[groups];
    h.msg_hdr.msg_namelen = static_cast<socklen_t>(ep.size());
    h.msg_hdr.msg_iov = &s->iovs[iov];
    h.msg_hdr.msg_iovlen = count[groups];
    for (size_t k = start; k < next; ++k) {
      s->iovs[iov++] = iovec{const_cast<uint8_t*>(ds[k].data.data()), ds[k].data.size()};
    }
    if (count[groups] > 1) {
      h.msg_hdr.msg_control = s->controls[groups].data();
      h.msg_hdr.msg_controllen = s->controls[groups].size();
      cmsghdr* cm = CMSG_FIRSTHDR(&h.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
    }
    ++groups;
  }
  if (groups == 0) return 0;
  int sent = -1, err = 0;
  struct Call {
    Slots* s;
    size_t groups;
    int* sent;
    int* err;
  } call{s, groups, &sent, &err};
  Call* c = &call;
  const auto ran = raw_->Control([c](int fd) {
    *c->sent = ::sendmmsg(fd, c->s->headers.data(), static_cast<unsigned>(c->groups), MSG_DONTWAIT | MSG_NOSIGNAL);
    *c->err = *c->sent < 0 ? errno : 0;
  });
  if (!ran) return 0;
  if (sent < 0) {
    // A kernel or device without GSO refuses the segmented send: go on
    // without it (the caller retries these datagrams).
    if (gso_ && count[0] > 1 && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
      gso_ = false;
    }
    return 0;
  }
  size_t done = 0;
  for (int g = 0; g < sent; ++g) done += count[g];
  return done;
}

}  // namespace tarvok::common::quic
