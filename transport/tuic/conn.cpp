/*
 * Carries proxied streams and UDP packets over a shared QUIC connection. An outgoing UDP packet
 * passes from WriteTo to SendPacket, which puts it on a stream of its own or into QUIC datagrams,
 * split when version 5 needs it. Incoming packets reach ReadFrom through the association's input
 * channel, and version 5 fragments are joined there. Closing takes effect once for both connection
 * types, and their destructors close too, so the owner's hook runs even if nobody calls Close.
 * Coroutines outside the classes take their shared pointers by value, which keeps the connection
 * alive while they are suspended.
 */
#include "transport/tuic/conn.h"

#include "common/net/wrapper.h"
#include "lib/crypto/secret.h"
#include "lib/quic/errors.h"
#include "lib/runtime/runtime.h"

namespace tarvok::transport::tuic {

namespace {

class QuicStreamConn final : public net::ConnWrapper {
 public:
  QuicStreamConn(std::shared_ptr<quic::Stream> s, std::function<void()> hook)
      : net::ConnWrapper(s), hook_(std::move(hook)) {}
  ~QuicStreamConn() override { (void)Close(); }

  // The first call closes the stream and stores the result; later calls return that result without
  // touching the stream again.
  Status Close() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (closed_) return result_;
      closed_ = true;
      result_ = inner_->Close();
      // Moved out under the lock but run after it is released: a hook that calls Close again would
      // otherwise block on the mutex its own thread holds.
      hook = std::move(hook_);
    }
    if (hook) hook();
    return result_;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  Status result_;
  std::function<void()> hook_;
};

std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

// One UDP association. The closed flag and the read deadline are atomic because Close and
// SetReadDeadline may run while a read is suspended; the defragmenter has its own mutex.
class AssocConn final : public net::PacketConn, public std::enable_shared_from_this<AssocConn> {
 public:
  explicit AssocConn(AssocOptions o) : o_(std::move(o)) {}
  ~AssocConn() override { (void)Close(); }

  boost::asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto input = o_.input;
    if (!input || closed_) co_return Fail(lib::runtime::ErrClosed());
    // Loaded once, so a single absolute deadline covers all fragments awaited by this read; a new
    // deadline applies from the next read.
    auto deadline = read_deadline_.load();
    for (;;) {
      lib::runtime::Context ctx;
      std::optional<lib::runtime::CancelFunc> cancel;
      if (deadline != net::kNoDeadline) {
        auto timed = lib::runtime::WithDeadline(ctx, deadline);
        ctx = timed.first;
        cancel.emplace(std::move(timed.second));
      }
      auto receive = input->Receive(ctx);
      auto got = co_await std::move(receive);
      if (cancel) (*cancel)();
      if (!got) {
        // Tested before the deadline, so a read ended by Close reports closed rather than a
        // timeout even when a deadline was set.
        if (closed_ || Is(got.error(), lib::runtime::ErrChannelClosed())) co_return Fail(lib::runtime::ErrClosed());
        if (deadline != net::kNoDeadline) co_return Fail(lib::runtime::ErrTimeout());
        co_return Fail(got.error());
      }
      std::optional<Packet> whole;
      if (o_.version == kVersion5) {
        // The lock covers only Feed and is gone before the next co_await, so it is never held
        // across a suspension.
        std::lock_guard lock(defrag_mu_);
        whole = defrag_.Feed(std::move(*got), Defragger::Clock::now());
      } else {
        whole = std::move(*got);
      }
      // Feed has no complete packet yet, so wait for further fragments.
      if (!whole) continue;
      // A packet that does not fit is refused whole rather than cut.
      if (whole->data.size() > buf.size()) co_return Fail(lib::runtime::ErrShortBuffer());
      std::memcpy(buf.data(), whole->data.data(), whole->data.size());
      co_return net::PacketInfo{whole->data.size(), PacketSource(whole->addr)};
    }
  }

  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    if (o_.version == kVersion5 && buf.size() > kMaxPayload) co_return Fail(lib::quic::DatagramTooLargeError(kMaxPayload));
    // SendPacket splits only version 5 packets, so an oversized native version 4 packet has to be
    // refused here.
    if (o_.version == kVersion4 && o_.mode == UdpRelayMode::kNative &&
        static_cast<int64_t>(buf.size()) > o_.max_packet_size) {
      // Clamped at 0 because a negative limit cast to size_t would turn into a huge one: -1 would
      // read as 2^64 - 1 on a 64-bit platform.
      co_return Fail(lib::quic::DatagramTooLargeError(static_cast<size_t>(std::max<int64_t>(0, o_.max_packet_size))));
    }
    if (o_.version == kVersion4 && buf.size() > kMaxPayload) co_return Fail(lib::quic::DatagramTooLargeError(kMaxPayload));
    if (closed_) co_return Fail(lib::runtime::ErrClosed());
    if (o_.write_closed && o_.write_closed->load()) {
      (void)Close();
      co_return Fail(lib::runtime::ErrClosed());
    }
    auto addr = NewAddressNetAddr(to);
    if (!addr) {
      Report(Fail(addr.error()));
      co_return Fail(addr.error());
    }
    Packet p;
    p.assoc_id = o_.assoc_id;
    uint8_t rnd[2] = {0, 0};
    (void)lib::crypto::RandomBytes(rnd);
    // The first byte is the high one: 0x12 and 0x34 give 0x1234.
    p.pkt_id = static_cast<uint16_t>(rnd[0] << 8 | rnd[1]);
    p.addr = std::move(*addr);
    const auto* d = reinterpret_cast<const uint8_t*>(buf.data());
    p.data.assign(d, d + buf.size());
    auto send = SendPacket(o_.conn, o_.version, o_.mode, o_.max_packet_size, std::move(p));
    Status st = co_await std::move(send);
    // on_result hears of successful sends as well as failed ones. The size and closed checks above
    // return without reporting.
    Report(st);
    if (!st) co_return Fail(st.error());
    co_return buf.size();
  }

  Status Close() override {
    // The exchange lets exactly one caller do the teardown, even when several close at once.
    if (closed_.exchange(true)) return {};
    // The input stays set (a read may hold it); closing it ends that read.
    if (const auto& input = o_.input) {
      input->Close();
      // The Dissociate goes out in its own task: Close never waits.
      auto self_conn = o_.conn;
      const uint8_t version = o_.version;
      const uint32_t id = o_.assoc_id;
      auto on_result = o_.on_result;
      // The task gets copies and no pointer to this object: Close also runs from the destructor,
      // so the association may be gone before the task finishes.
      lib::runtime::Spawn(self_conn->Executor(), SendDissociate(self_conn, version, id, on_result));
    }
    // Runs even when there was no input to close, and does not wait for the Dissociate to be sent.
    if (auto fn = std::move(o_.on_close)) fn();
    return {};
  }

  net::Address LocalAddr() const override { return o_.conn->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    read_deadline_ = t;
    return {};
  }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return o_.conn->Executor(); }

 private:
  static boost::asio::awaitable<void> SendDissociate(std::shared_ptr<quic::Connection> conn, uint8_t version,
                                                     uint32_t id, std::function<void(const Status&)> on_result) {
    Bytes b;
    AppendDissociate(version, id, b);
    auto open = conn->OpenStream(false);
    auto s = co_await std::move(open);
    if (!s) {
      if (on_result) on_result(Fail(s.error()));
      co_return;
    }
    auto write = (*s)->Write(AsBytes(b));
    auto written = co_await std::move(write);
    (void)(*s)->CloseWrite();
    // The outcome reported is that of the write; the result of CloseWrite is dropped.
    if (on_result) on_result(written ? Status{} : Status(Fail(written.error())));
  }

  void Report(const Status& st) {
    if (o_.on_result) o_.on_result(st);
  }

  AssocOptions o_;
  std::atomic<bool> closed_{false};
  std::atomic<net::Deadline> read_deadline_{net::kNoDeadline};
  std::mutex defrag_mu_;
  // Outlives a single ReadFrom, so fragments fed before a read timed out can still be completed by
  // a later read.
  Defragger defrag_;
};

// Sends in order and stops at the first error; fragments before it have already been handed to the
// connection. The buffer is reused, so each send must finish before the next packet is encoded.
boost::asio::awaitable<Status> SendDatagrams(std::shared_ptr<quic::Connection> conn, uint8_t version,
                                             std::vector<Packet> frags) {
  Bytes b;
  for (auto& f : frags) {
    b.clear();
    if (auto st = AppendPacket(version, f, b); !st) co_return st;
    auto send = conn->SendDatagram(b);
    Status st = co_await std::move(send);
    if (!st) co_return st;
  }
  co_return Status{};
}

}  // namespace

std::shared_ptr<net::Conn> NewQuicStreamConn(std::shared_ptr<quic::Stream> stream, std::function<void()> hook) {
  return std::make_shared<QuicStreamConn>(std::move(stream), std::move(hook));
}

// Grows the buffer to the length CommandLength asks for, reads exactly that much and asks again,
// so bytes after the command stay in the stream. The prefix holds bytes already read. While a
// command is incomplete, CommandLength must ask for more than is held, or the loop makes no
// progress.
boost::asio::awaitable<Result<Bytes>> ReadCommand(std::shared_ptr<net::Conn> c, uint8_t version, Bytes prefix) {
  Bytes b = std::move(prefix);
  for (;;) {
    Length l = CommandLength(version, b);
    if (l.complete && b.size() >= l.total) co_return b;
    const size_t have = b.size();
    b.resize(l.total);
    auto span = std::span(b).subspan(have);
    if (have == 0) {
      auto read = net::ReadFull(*c, span);
      Status st = co_await std::move(read);
      if (!st) co_return Fail(st.error());
    } else {
      auto read = net::ReadRest(*c, span);
      Status st = co_await std::move(read);
      if (!st) co_return Fail(st.error());
    }
  }
}

std::shared_ptr<net::PacketConn> NewAssocConn(AssocOptions o) { return std::make_shared<AssocConn>(std::move(o)); }

// In kQuic mode the packet goes whole on its own stream and max_packet_size plays no part;
// otherwise it is sent as datagrams.
boost::asio::awaitable<Status> SendPacket(std::shared_ptr<quic::Connection> conn, uint8_t version, UdpRelayMode mode,
                                          int64_t max_packet_size, Packet p) {
  if (mode == UdpRelayMode::kQuic) {
    Bytes b;
    if (auto st = AppendPacket(version, p, b); !st) co_return st;
    auto open = conn->OpenStream(false);
    auto s = co_await std::move(open);
    if (!s) co_return Fail(s.error());
    auto write = (*s)->Write(AsBytes(b));
    auto written = co_await std::move(write);
    (void)(*s)->CloseWrite();
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  std::vector<Packet> frags;
  // The limit is compared with the payload alone: at a limit of 1200, a payload of 1200 goes out
  // whole and one of 1201 is split.
  if (version == kVersion5 && static_cast<int64_t>(p.data.size()) > max_packet_size) {
    auto split = Fragment(p, max_packet_size);
    if (!split) co_return Fail(split.error());
    frags = std::move(*split);
  } else {
    // Copied rather than moved, because the retry below needs p intact.
    frags.push_back(p);
  }
  auto send = SendDatagrams(conn, version, std::move(frags));
  Status st = co_await std::move(send);
  // Only version 5 can retry, and only when the error carries the limit the connection would
  // accept.
  if (version != kVersion5 || st) co_return st;
  auto limit = lib::quic::DatagramTooLargeLimit(st.error());
  if (!limit) co_return st;
  // The reported limit covers the header too, so the header length comes off first; signed
  // arithmetic lets a limit below it go negative instead of wrapping. The whole packet is split
  // and sent again, once; a second failure goes to the caller.
  auto split = Fragment(p, static_cast<int64_t>(*limit) - static_cast<int64_t>(kPacketHeaderLenV5));
  if (!split) co_return Fail(split.error());
  auto again = SendDatagrams(conn, version, std::move(*split));
  co_return co_await std::move(again);
}

net::Address PacketSource(const Address& a) {
  if (a.type == kAddrDomain) {
    // The first byte of addr precedes the name and is skipped. The empty check matters because
    // begin() + 1 would otherwise step past the end.
    return net::Address::Domain("udp", a.addr.empty() ? std::string() : std::string(a.addr.begin() + 1, a.addr.end()),
                                a.port);
  }
  return net::Address::IP("udp", a.UDPAddr());
}

}  // namespace tarvok::transport::tuic
