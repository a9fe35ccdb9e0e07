#include "listener/vmess/mux.h"

#include <cstring>
#include <mutex>

#include "lib/runtime/runtime.h"
#include "lib/vmess/mux.h"
#include "log/log.h"
#include "transport/mux/pump.h"
#include "transport/mux/streams.h"

namespace tarvok::listener::vmess {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace vm = lib::vmess::mux;
using lib::runtime::Context;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// How long a session's head may take; the session layer writes it at once.
constexpr auto kHeadTimeout = std::chrono::seconds(15);

// Reads one value of a stream that the session layer filled: the decoder
// says when it is complete; bytes read past it stay in buf.
template <typename T, typename Decoder>
asio::awaitable<Result<T>> ReadValue(net::Conn& c, std::vector<uint8_t>& buf, Decoder decode) {
  std::array<std::byte, 4096> chunk;
  for (;;) {
    auto d = decode(std::span<const uint8_t>(buf));
    if (!d) co_return Fail(d.error());
    if (*d) {
      T value = std::move((*d)->value);
      buf.erase(buf.begin(), buf.begin() + (*d)->consumed);
      co_return value;
    }
    auto reading = c.Read(chunk);
    auto n = co_await std::move(reading);
    if (!n) co_return Fail(n.error());
    const auto* p = reinterpret_cast<const uint8_t*>(chunk.data());
    buf.insert(buf.end(), p, p + *n);
  }
}

// One UDP session of the multiplexed connection; every datagram is a record
// of the session layer.
class SessionPacketConn final : public net::PacketConn {
 public:
  SessionPacketConn(std::shared_ptr<net::Conn> stream, std::vector<uint8_t> buffered)
      : stream_(std::move(stream)), in_(std::move(buffered)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto reading = ReadValue<vm::PacketRecord>(*stream_, in_, vm::DecodePacketRecord);
    auto record = co_await std::move(reading);
    if (!record) co_return Fail(record.error());
    const size_t k = std::min(record->payload.size(), buf.size());
    std::memcpy(buf.data(), record->payload.data(), k);
    co_return net::PacketInfo{.size = k, .from = transport::mux::FromSocksAddr(record->addr, "udp")};
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    auto addr = transport::mux::ToSocksAddr(to);
    if (!addr) co_return Fail(addr.error());
    auto record = vm::EncodePacketRecord(
        *addr, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    if (!record) co_return Fail(record.error());
    auto writing = stream_->Write(std::as_bytes(std::span(*record)));
    auto n = co_await std::move(writing);
    if (!n) co_return Fail(n.error());
    co_return buf.size();
  }

  Status Close() override { return stream_->Close(); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Address LocalAddr() const override { return stream_->LocalAddr(); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }
  net::Endpoint* Upstream() const override { return stream_.get(); }

 private:
  std::shared_ptr<net::Conn> stream_;
  std::vector<uint8_t> in_;  // reader side only
};

// A TCP session whose first bytes were read with its head.
class SessionConn final : public net::Conn, public net::WriteCloser, public net::OwnDeadlines {
 public:
  SessionConn(std::shared_ptr<net::Conn> stream, std::vector<uint8_t> buffered)
      : stream_(std::move(stream)), in_(std::move(buffered)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (off_ < in_.size()) {
      const size_t k = std::min(buf.size(), in_.size() - off_);
      std::memcpy(buf.data(), in_.data() + off_, k);
      off_ += k;
      co_return k;
    }
    auto reading = stream_->Read(buf);
    co_return co_await std::move(reading);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto writing = stream_->Write(buf);
    co_return co_await std::move(writing);
  }
  Status CloseWrite() override {
    auto* wc = net::FindCapability<net::WriteCloser>(stream_.get());
    return wc ? wc->CloseWrite() : Fail("close write not supported");
  }
  Status Close() override { return stream_->Close(); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Address LocalAddr() const override { return stream_->LocalAddr(); }
  net::Address RemoteAddr() const override { return stream_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }
  net::Endpoint* Upstream() const override { return stream_.get(); }

 private:
  std::shared_ptr<net::Conn> stream_;
  std::vector<uint8_t> in_;  // reader side only
  size_t off_ = 0;
};

asio::awaitable<void> ServeSession(Context ctx, std::shared_ptr<net::Conn> stream,
                                   net::Address source,
                                   std::shared_ptr<sing::ListenerHandler> handler) {
  std::vector<uint8_t> buffered;
  (void)stream->SetReadDeadline(net::DeadlineClock::now() + kHeadTimeout);
  auto reading = ReadValue<vm::StreamHead>(*stream, buffered, vm::DecodeStreamHead);
  auto head = co_await std::move(reading);
  (void)stream->SetReadDeadline(net::kNoDeadline);
  if (!head) {
    (void)stream->Close();
    co_return;
  }
  if (head->kind == vm::StreamKind::kTCP) {
    auto conn = std::make_shared<SessionConn>(stream, std::move(buffered));
    auto handling = handler->NewConnection(
        ctx, conn, {"", source, transport::mux::FromSocksAddr(head->target, "tcp")});
    auto st = co_await std::move(handling);
    if (!st) log::Debugln("[VMess] mux stream: {}", st.error());
    (void)conn->Close();
    co_return;
  }
  auto pc = std::make_shared<SessionPacketConn>(stream, std::move(buffered));
  auto handling = handler->NewPacketConnection(
      ctx, pc, {"", source, transport::mux::FromSocksAddr(head->target, "udp")});
  auto st = co_await std::move(handling);
  if (!st) log::Debugln("[VMess] mux packet flow: {}", st.error());
  (void)pc->Close();
}

}  // namespace

asio::awaitable<Status> ServeMux(Context ctx, std::shared_ptr<net::Conn> conn,
                                 sing::ProtocolMetadata md,
                                 std::shared_ptr<sing::ListenerHandler> handler) {
  auto pump = transport::mux::Pump::Start(conn, vm::NewSession({}), {});
  auto stop = ctx.OnCancel([pump] { pump->Close(); });
  for (;;) {
    auto accepting = pump->Accept();
    auto stream = co_await std::move(accepting);
    if (!stream) break;
    auto ex = (*stream)->Executor();
    lib::runtime::Spawn(ex, ServeSession(ctx, std::move(*stream), md.Source, handler));
  }
  pump->Close();
  co_return Status();
}

void InstallMuxServer() {
  static std::once_flag once;
  std::call_once(once, [] { sing::SetVmessMuxServer(&ServeMux); });
}

}  // namespace tarvok::listener::vmess
