#include "adapter/outbound/socks5_client.h"

#include <vector>

#include "common/net/context_listener.h"
#include "common/net/wrapper.h"

namespace tarvok::adapter::outbound::detail {

namespace asio = boost::asio;
namespace net = common::net;
namespace socks5 = transport::socks5;
using lib::runtime::Error;
using lib::runtime::Result;

namespace {

// The codec returns the bound address and leaves the reply code to its
// caller without handing it out; this records the bytes it reads so the code
// can be judged here. The codec reads exactly the bytes each message has, so
// the code's place follows from the method the server chose.
class ReplyRecorder final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto read = inner_->Read(buf);
    auto got = co_await std::move(read);
    if (got) {
      const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      seen_.insert(seen_.end(), p, p + *got);
    }
    co_return got;
  }

  // The reply code of a handshake that went through; 0 when it cannot be
  // found (then the codec would have failed).
  uint8_t ReplyCode() const {
    constexpr uint8_t kAuthUserPass = 2;
    if (seen_.size() < 2) return 0;
    size_t head = seen_[1] == kAuthUserPass ? 4 : 2;
    return seen_.size() > head + 1 ? seen_[head + 1] : 0;
  }

 private:
  std::vector<uint8_t> seen_;
};

}  // namespace

asio::awaitable<Result<socks5::Addr>> Socks5ClientHandshake(
    lib::runtime::Context ctx, std::shared_ptr<net::Conn> conn, socks5::Addr target,
    uint8_t command, std::optional<socks5::Credentials> user) {
  net::StopContextWatch stop;
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, conn);
  auto recorder = std::make_shared<ReplyRecorder>(conn);
  auto handshake = socks5::ClientHandshake(recorder, std::move(target), command, std::move(user));
  auto bound = co_await std::move(handshake);
  Error err = bound ? Error() : bound.error();
  if (!err && recorder->ReplyCode() != 0) err = Errorf("SOCKS error: {}", recorder->ReplyCode());
  if (stop) stop(&err);
  if (err) co_return Fail(err);
  co_return std::move(*bound);
}

}  // namespace tarvok::adapter::outbound::detail
