#include "transport/hysteria/conns/conns.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/utils/random.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::transport::hysteria::conns {

namespace asio = boost::asio;
using common::net::deadline::detail::Wakeup;

namespace {

std::span<const uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
std::span<uint8_t> U8(std::span<std::byte> b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }

// The system socket under pc, or null.
common::net::RawConn* SystemSocket(PacketConn& pc) {
  auto* accessor = common::net::FindCapability<common::net::RawConnAccessor>(&pc);
  if (!accessor) return nullptr;
  auto raw = accessor->SyscallConn();
  return raw ? *raw : nullptr;
}

// SO_RCVBUF or SO_SNDBUF on the system socket under pc; no error when
// there is none.
Status SetSocketBuffer(PacketConn& pc, int opt, int bytes) {
  auto* raw = SystemSocket(pc);
  if (!raw) return {};
  int err = 0;
  // errno is saved inside the callback, before later calls can overwrite it; run tells whether
  // Control itself worked, err whether the option was accepted.
  Status run = raw->Control([&](int fd) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes) != 0) err = errno;
  });
  if (!run) return run;
  if (err != 0) return lib::runtime::Fail(lib::runtime::Error::FromErrno(err));
  return {};
}

}  // namespace

ObfsUDPConn::ObfsUDPConn(std::shared_ptr<PacketConn> orig, std::shared_ptr<const Obfuscator> obfs, bool wechat)
    : orig_(std::move(orig)),
      obfs_(std::move(obfs)),
      wechat_(wechat),
      read_buf_(kMaxDatagram),
      write_buf_(kMaxDatagram) {
  if (wechat_) {
    log::Infoln("new wechat");
    // The mask limits the start to 16 bits; later increments use all 32 and wrap to 0.
    sn_ = static_cast<uint32_t>((common::utils::FastRandomUint64() >> 32) & 0xffff);
  }
}

asio::awaitable<Result<PacketInfo>> ObfsUDPConn::ReadFrom(std::span<std::byte> buf) {
  const size_t skip = wechat_ ? obfs::kWeChatHeaderLen : 0;
  for (;;) {
    auto read = orig_->ReadFrom(read_buf_);
    auto got = co_await std::move(read);
    if (!got) co_return lib::runtime::Fail(got.error());
    // A datagram too short for the disguise ends this read with nothing.
    if (got->size <= skip) co_return PacketInfo{0, got->from};
    const size_t n = obfs_->Deobfuscate(U8(std::span(read_buf_).subspan(skip, got->size - skip)), U8(buf));
    if (n > 0) co_return PacketInfo{n, got->from};
  }
}

asio::awaitable<Result<size_t>> ObfsUDPConn::WriteTo(std::span<const std::byte> buf, Address to) {
  size_t head = 0;
  if (wechat_) {
    obfs::WriteWeChatHeader(sn_, std::span<uint8_t, obfs::kWeChatHeaderLen>(
                                     reinterpret_cast<uint8_t*>(write_buf_.data()), obfs::kWeChatHeaderLen));
    // The number is used up even if the size check or the send below fails.
    ++sn_;
    head = obfs::kWeChatHeaderLen;
  }
  if (buf.size() + obfs_->Overhead() + head > write_buf_.size()) {
    co_return lib::runtime::Fail("obfs: datagram too large");
  }
  const size_t n = obfs_->Obfuscate(U8(buf), U8(std::span(write_buf_).subspan(head)));
  if (n == 0 && !buf.empty()) co_return lib::runtime::Fail("obfs: no random salt");
  auto write = orig_->WriteTo(std::span(write_buf_).first(head + n), std::move(to));
  auto sent = co_await std::move(write);
  if (!sent) co_return lib::runtime::Fail(sent.error());
  // Reports the caller's payload size, leaving out the header and overhead that went on the wire.
  co_return buf.size();
}

std::shared_ptr<PacketConn> NewObfsWeChatUDPConn(std::shared_ptr<PacketConn> orig,
                                                 std::shared_ptr<const Obfuscator> obfs) {
  if (!obfs) obfs = std::make_shared<obfs::DummyObfuscator>();
  return std::make_shared<ObfsUDPConn>(std::move(orig), std::move(obfs), true);
}

// ---------------------------------------------------------------------------

HopPacketConn::HopPacketConn(asio::any_io_executor ex, std::vector<Address> addrs,
                             std::shared_ptr<const Obfuscator> obfs, std::shared_ptr<utils::PacketDialer> dialer,
                             std::chrono::nanoseconds interval)
    : ex_(std::move(ex)),
      addrs_(std::move(addrs)),
      pseudo_(addrs_.front()),
      obfs_(std::move(obfs)),
      dialer_(std::move(dialer)),
      interval_(interval) {}

// The waiting loops own their socket and the waker, not this object; closing here is what lets
// them finish.
HopPacketConn::~HopPacketConn() { (void)Close(); }

std::shared_ptr<PacketConn> HopPacketConn::Wrap(std::shared_ptr<PacketConn> raw) const {
  if (!obfs_) return raw;
  return std::make_shared<ObfsUDPConn>(std::move(raw), obfs_);
}

// Needs a non-empty list. With four addresses a draw of 10 gives index 2; the same index may come
// up twice running, so a hop can keep its server port.
size_t HopPacketConn::RandomIndex() const { return common::utils::FastRandomUint64() % addrs_.size(); }

asio::awaitable<Result<std::shared_ptr<HopPacketConn>>> HopPacketConn::New(
    std::string server, std::string ports, std::chrono::nanoseconds interval,
    std::shared_ptr<const Obfuscator> obfs, std::shared_ptr<utils::PacketDialer> dialer) {
  // The interval and the port list are checked before the dialer is used, so bad settings fail
  // without touching the network.
  if (interval.count() <= 0) co_return lib::runtime::Fail("invalid hop interval");
  auto list = obfs::ParsePorts(ports);
  if (!list) co_return lib::runtime::Fail(list.error());
  auto resolve = dialer->RemoteAddr(server);
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return lib::runtime::Fail(resolved.error());
  if (!resolved->IsIP()) co_return lib::runtime::Fail("hop: server address is not an IP address");
  std::vector<Address> addrs;
  for (uint16_t p : *list) addrs.push_back(Address::IP("udp", resolved->AddrPort().Addr(), p));
  auto listen = dialer->ListenPacket(*resolved);
  auto first = co_await std::move(listen);
  if (!first) co_return lib::runtime::Fail(first.error());
  auto ex = (*first)->Executor();
  // The constructor is private, which rules out make_shared; a shared_ptr must own the object
  // before weak_from_this can work.
  std::shared_ptr<HopPacketConn> c(new HopPacketConn(ex, std::move(addrs), std::move(obfs), std::move(dialer), interval));
  c->cur_sock_ = *first;
  c->cur_ = c->Wrap(*first);
  c->index_ = c->RandomIndex();
  // Started last, once the socket fields are set; c turns into a weak reference here.
  lib::runtime::Spawn(ex, Receive(c, c->cur_));
  co_return c;
}

void HopPacketConn::StartHopping() {
  {
    std::lock_guard lock(mu_);
    // Testing and setting the flag under one lock lets concurrent calls start a single loop.
    if (hopping_ || closed_) return;
    hopping_ = true;
  }
  lib::runtime::Spawn(ex_, HopLoop(weak_from_this(), stop_, interval_));
}

bool HopPacketConn::Listed(const Address& from) const {
  for (const auto& a : addrs_) {
    if (a.AddrPort() == from.AddrPort()) return true;
  }
  return false;
}

asio::awaitable<void> HopPacketConn::Receive(std::weak_ptr<HopPacketConn> weak, std::shared_ptr<PacketConn> pc) {
  // Each loop has its own buffer, since after a hop two sockets receive at the same time.
  std::vector<std::byte> buf(kMaxDatagram);
  for (;;) {
    auto read = pc->ReadFrom(buf);
    auto got = co_await std::move(read);
    if (!got) co_return;
    // Locked after the wait, so an idle socket does not keep the connection alive.
    auto self = weak.lock();
    if (!self) co_return;
    // Someone else's datagram on our port is not the server's.
    if (!self->Listed(got->from)) continue;
    // A full queue drops: readers never stall the socket.
    (void)self->queue_.Push({std::vector<std::byte>(buf.begin(), buf.begin() + got->size)});
  }
}

asio::awaitable<void> HopPacketConn::HopLoop(std::weak_ptr<HopPacketConn> weak,
                                             std::shared_ptr<common::net::deadline::detail::Waker> stop,
                                             std::chrono::nanoseconds interval) {
  for (;;) {
    // The deadline is counted from the end of the previous hop, so the time spent opening a socket
    // adds to the period.
    auto tick = stop->Wait(common::net::DeadlineClock::now() + interval);
    const Wakeup w = co_await std::move(tick);
    if (w != Wakeup::kDeadline) co_return;
    // Held until Hop returns, because Hop uses this object across its own wait.
    auto self = weak.lock();
    if (!self) co_return;
    auto hop = self->Hop();
    co_await std::move(hop);
  }
}

asio::awaitable<void> HopPacketConn::Hop() {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
  }
  auto listen = dialer_->ListenPacket(addrs_.front());
  auto next = co_await std::move(listen);
  if (!next) co_return;  // keep the current socket until the next tick
  auto wrapped = Wrap(*next);
  std::shared_ptr<PacketConn> old;
  {
    std::lock_guard lock(mu_);
    // Close may have run while the socket was being opened; it could not see the new one, so that
    // is closed here.
    if (closed_) {
      (void)(*next)->Close();
      co_return;
    }
    // Sizes set before this hop hold on the new socket; errors are the
    // kernel's to cap, not a reason to keep the old socket.
    if (read_buffer_ > 0) (void)SetSocketBuffer(**next, SO_RCVBUF, read_buffer_);
    if (write_buffer_ > 0) (void)SetSocketBuffer(**next, SO_SNDBUF, write_buffer_);
    // With A as previous and B as current, opening C leaves B previous and C current, and A is
    // closed below, which ends its Receive loop. The first hop has no previous socket to close.
    old = std::move(prev_);
    prev_ = std::move(cur_);
    cur_ = wrapped;
    prev_sock_ = std::move(cur_sock_);
    cur_sock_ = *next;
    index_ = RandomIndex();
  }
  if (old) (void)old->Close();
  lib::runtime::Spawn(ex_, Receive(weak_from_this(), wrapped));
}

Address HopPacketConn::CurrentServer() const {
  std::lock_guard lock(mu_);
  return addrs_[index_];
}

asio::awaitable<Result<PacketInfo>> HopPacketConn::ReadFrom(std::span<std::byte> buf) {
  auto pop = queue_.Pop();
  auto p = co_await std::move(pop);
  if (!p) co_return lib::runtime::Fail(p.error());
  // A packet longer than buf is cut: 1,400 bytes read into 1,200 deliver 1,200 and the rest is
  // lost.
  const size_t n = std::min(p->data.size(), buf.size());
  std::memcpy(buf.data(), p->data.data(), n);
  co_return PacketInfo{n, pseudo_};
}

asio::awaitable<Result<size_t>> HopPacketConn::WriteTo(std::span<const std::byte> buf, Address) {
  std::shared_ptr<PacketConn> pc;
  Address to;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return lib::runtime::Fail(lib::runtime::ErrClosed());
    // Socket and address are taken under one lock so they belong to the same hop; pc keeps the
    // socket object alive if a hop retires it during the write.
    pc = cur_;
    to = addrs_[index_];
  }
  auto write = pc->WriteTo(buf, std::move(to));
  auto sent = co_await std::move(write);
  co_return sent;
}

Status HopPacketConn::Close() {
  std::shared_ptr<PacketConn> prev, cur;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Moved out under the lock and closed after it. The result is that of the current socket; an
    // error from the previous one is dropped.
    prev = std::move(prev_);
    cur = std::move(cur_);
    prev_sock_.reset();
    cur_sock_.reset();
  }
  queue_.Close();
  stop_->Wake();
  if (prev) (void)prev->Close();
  return cur ? cur->Close() : Status{};
}

Address HopPacketConn::LocalAddr() const {
  std::lock_guard lock(mu_);
  // After Close there is no current socket, and the address is empty.
  return cur_ ? cur_->LocalAddr() : Address{};
}

Status HopPacketConn::SetBuffer(int& size, int opt, int bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return lib::runtime::Fail(lib::runtime::ErrClosed());
  // Stored under the lock that Hop takes to install a socket, so a concurrent hop either applies
  // the new size itself or has its socket updated here. The size is kept even if the kernel
  // refuses it; later hops apply it when above 0.
  size = bytes;
  if (prev_sock_) (void)SetSocketBuffer(*prev_sock_, opt, bytes);
  return SetSocketBuffer(*cur_sock_, opt, bytes);
}

Status HopPacketConn::SetReadBuffer(int bytes) { return SetBuffer(read_buffer_, SO_RCVBUF, bytes); }
Status HopPacketConn::SetWriteBuffer(int bytes) { return SetBuffer(write_buffer_, SO_SNDBUF, bytes); }

Result<std::pair<std::shared_ptr<PacketConn>, common::net::RawConn*>> HopPacketConn::CurrentRaw() {
  std::shared_ptr<PacketConn> cur;
  {
    std::lock_guard lock(mu_);
    if (closed_) return lib::runtime::Fail(lib::runtime::ErrClosed());
    cur = cur_;
  }
  // An obfuscated socket is its wrapper, which hands out no socket.
  auto* raw = SystemSocket(*cur);
  if (!raw) return lib::runtime::Fail("not supported");
  return std::pair{std::move(cur), raw};
}

Result<common::net::RawConn*> HopPacketConn::SyscallConn() {
  auto cur = CurrentRaw();
  if (!cur) return lib::runtime::Fail(cur.error());
  // raw_ is a member, so the pointer is good as long as this object lives; the lookup above just
  // tests that a socket is available now.
  return &raw_;
}

Status HopPacketConn::CurrentRawConn::Control(const std::function<void(int fd)>& fn) {
  // The pair keeps the socket alive while fn runs: a hop that closes it
  // meanwhile makes its Control fail rather than hand out a reused
  // descriptor.
  auto cur = owner_.CurrentRaw();
  if (!cur) return lib::runtime::Fail(cur.error());
  return cur->second->Control(fn);
}

Status HopPacketConn::SetReadDeadline(Deadline t) {
  // Reads wait on the queue, not on a socket, so the deadline goes there and the Receive loops run
  // on past it.
  queue_.SetDeadline(t);
  return {};
}

}  // namespace tarvok::transport::hysteria::conns
