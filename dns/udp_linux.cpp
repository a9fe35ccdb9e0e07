/*
 * Reads and sends datagrams on the raw descriptor under a connection, with calls that return at
 * once instead of waiting. Receive fills its slots with one recvmmsg and hands the datagrams out
 * one by one, going back to the socket when they are used up. The send side does not wait on a
 * full socket; it reports what stayed behind so the caller can send it through the connection. The
 * system calls run inside the connection's Control, which supplies the descriptor. Two helpers set
 * socket options for steering and buffer size.
 */
#include "dns/udp.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tarvok::dns::detail {

namespace {
// Every datagram fits whole, as it does in the connection's own reads.
constexpr size_t kSlotSize = 65536;
}  // namespace

struct NoWaitSocket::Taken {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> senders{};
  // The replies' headers, apart from the queries' so that a batch can be
  // sent while queries are still held.
  std::array<mmsghdr, ReplyBatch::kMax> out{};
  std::array<iovec, ReplyBatch::kMax> out_iovs{};
};

// With 5 messages, if the first call sends 2 and the next fails with EMSGSIZE, index 2 goes to
// left and sending resumes at 3.
void SendEach(size_t count, SendMany send, void* arg, std::vector<size_t>& left) {
  size_t i = 0;
  while (i < count) {
    const int sent = send(arg, i, count - i);
    if (sent > 0) {
      i += std::min(static_cast<size_t>(sent), count - i);
      continue;
    }
    const int err = errno;
    // A result of 0 is treated like a full buffer; looping on it would never advance i.
    if (sent == 0 || err == EAGAIN || err == EWOULDBLOCK) {
      // The socket's buffer is full: the connection's write waits for it.
      for (; i < count; ++i) left.push_back(i);
      return;
    }
    left.push_back(i++);
  }
}

NoWaitSocket::NoWaitSocket(common::net::PacketConn& pc) {
  auto* accessor = dynamic_cast<common::net::RawConnAccessor*>(&pc);
  if (!accessor) return;
  auto raw = accessor->SyscallConn();
  if (!raw) return;
  raw_ = *raw;
  // Plain new leaves the 64 * 65536 bytes (4 MiB) unwritten, where make_unique would zero them and
  // touch each page.
  slots_.reset(new std::byte[kBatch * kSlotSize]);
  taken_ = std::make_unique<Taken>();
}

// Defined here because the header only declares Taken, and its unique_ptr needs the full type to
// delete it.
NoWaitSocket::~NoWaitSocket() = default;

std::optional<std::span<const std::byte>> NoWaitSocket::Receive(Peer& from) {
  if (!raw_) return std::nullopt;
  if (next_ >= count_) {
    next_ = count_ = 0;
    Taken* t = taken_.get();
    // Headers are rebuilt for each call because the kernel overwrites msg_namelen with the
    // sender's real length; a leftover 16 from an IPv4 sender would cut short a later IPv6
    // address.
    for (size_t i = 0; i < kBatch; ++i) {
      t->iovs[i] = iovec{slots_.get() + i * kSlotSize, kSlotSize};
      t->headers[i] = mmsghdr{};
      t->headers[i].msg_hdr.msg_name = &t->senders[i];
      t->headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      t->headers[i].msg_hdr.msg_iov = &t->iovs[i];
      t->headers[i].msg_hdr.msg_iovlen = 1;
    }
    // One pointer, so that the std::function Control takes holds it
    // without allocating.
    int got = -1;
    struct Call {
      Taken* t;
      int* got;
    } call{t, &got};
    Call* c = &call;
    const auto ran = raw_->Control([c](int fd) {
      *c->got = ::recvmmsg(fd, c->t->headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    });
    if (!ran || got <= 0) return std::nullopt;
    count_ = static_cast<size_t>(got);
    ++batches_.taken;
    batches_.datagrams += static_cast<uint32_t>(count_);
    if (count_ >= kBehind) ++batches_.full;
  }
  for (; next_ < count_; ++next_) {
    const mmsghdr& h = taken_->headers[next_];
    // An IP socket's senders always fit; anything else is not answered.
    if (h.msg_hdr.msg_namelen > from.capacity()) continue;
    std::memcpy(from.data(), &taken_->senders[next_], h.msg_hdr.msg_namelen);
    from.resize(h.msg_hdr.msg_namelen);
    const std::span<const std::byte> datagram(slots_.get() + next_ * kSlotSize, h.msg_len);
    ++next_;
    return datagram;
  }
  return std::nullopt;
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

void NoWaitSocket::Send(const ReplyBatch& batch, std::vector<size_t>& left) {
  const size_t count = batch.Size();
  if (!raw_) {
    for (size_t i = 0; i < count; ++i) left.push_back(i);
    return;
  }
  Taken* t = taken_.get();
  for (size_t i = 0; i < count; ++i) {
    const auto bytes = batch.Bytes(i);
    const Peer& to = batch.To(i);
    // These point into the batch's own buffers, so the batch must stay unchanged until the send is
    // over. The casts are needed because msghdr's pointers are not const; sending only reads
    // through them.
    t->out_iovs[i] = iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    t->out[i] = mmsghdr{};
    t->out[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    t->out[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    t->out[i].msg_hdr.msg_iov = &t->out_iovs[i];
    t->out[i].msg_hdr.msg_iovlen = 1;
  }
  struct Call {
    Taken* t;
    size_t count;
    std::vector<size_t>* left;
    int fd = -1;
  } call{t, count, &left};
  Call* c = &call;
  const auto ran = raw_->Control([c](int fd) {
    c->fd = fd;
    SendEach(
        c->count,
        [](void* arg, size_t first, size_t n) {
          auto* call = static_cast<Call*>(arg);
          return ::sendmmsg(call->fd, call->t->out.data() + first, static_cast<unsigned>(n),
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        },
        c, *c->left);
  });
  if (!ran) {
    for (size_t i = 0; i < count; ++i) left.push_back(i);
  }
}

namespace {

common::net::RawConn* RawOf(common::net::PacketConn& pc) {
  auto* accessor = dynamic_cast<common::net::RawConnAccessor*>(&pc);
  if (!accessor) return nullptr;
  auto raw = accessor->SyscallConn();
  return raw ? *raw : nullptr;
}

}  // namespace

// An id of 0x1235 (4661) with count 4 gives 4661 % 4 = 1, so the datagram goes to the second
// socket of the group. The kernel copies the program on attaching, so it may live on the stack.
bool SteerToFirst(common::net::PacketConn& member, size_t count) {
  auto* raw = RawOf(member);
  if (!raw || count == 0) return false;
  // The program sees the datagram from its first byte: the query's id,
  // which spreads one client's queries too. A datagram too short for the
  // load ends the program with 0, the first socket.
  std::array<sock_filter, 3> code{{
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(count)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  int rc = -1;
  const auto ran = raw->Control([&](int fd) {
    rc = ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
  });
  return ran && rc == 0;
}

void WidenReceiveBuffer(common::net::PacketConn& pc) {
  auto* raw = RawOf(pc);
  if (!raw) return;
  // 2 << 20 is 2 MiB. It is static so that the lambda, which captures nothing, can take its
  // address.
  static constexpr int kBytes = 2 << 20;
  (void)raw->Control([](int fd) { (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBytes, sizeof kBytes); });
}

}  // namespace tarvok::dns::detail
