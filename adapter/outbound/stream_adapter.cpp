/*
 * Turns a stream dial into an outbound connection: DialContext makes a dialer and hands over to
 * DialContextWithDialer, which has detail::DialStream produce the stream and wraps it with
 * NewConn.
 */
#include "adapter/outbound/stream_adapter.h"

#include "adapter/outbound/client.h"
#include "component/dialer/dialer.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace dialer = component::dialer;

StreamAdapter::StreamAdapter(BaseOption base, std::string dialer_proxy)
    : Base(std::move(base)), dialer_proxy_(std::move(dialer_proxy)) {}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> StreamAdapter::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer(DialOptions()));
  auto dial = DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(dial);
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> StreamAdapter::DialContextWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  // dialer_proxy_ is passed without a move because later dials need it again. The raw this means
  // the adapter must outlive the dial.
  auto dial = detail::DialStream(std::move(ctx), this, std::move(given), dialer_proxy_, std::move(m));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

}  // namespace tarvok::adapter::outbound
