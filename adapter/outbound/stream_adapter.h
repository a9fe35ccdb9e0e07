// The dial path of the outbounds that reach their server over one TCP
// stream and put their protocol on it with StreamConnContext (HTTP, SOCKS5,
// Shadowsocks), beside CarrierAdapter for those that stack carriers first.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"

namespace tarvok::adapter::outbound {

class StreamAdapter : public Base {
 public:
  StreamAdapter(BaseOption base, std::string dialer_proxy);

  // Through a dialer made of DialOptions.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) final;
  // Reaches the server with dialer (through "dialer-proxy" when set, looked
  // up at every dial), then runs StreamConnContext. Errors: the lookup's,
  // "<addr> connect error: <cause>" for the TCP dial, the protocol's as
  // StreamConnContext gives them. Every failure closes the connection
  // dialled. An adapter whose server is not reached over TCP (Shadowsocks
  // over kcptun) overrides it; DialContext then follows the override.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;

 private:
  std::string dialer_proxy_;
};

}  // namespace tarvok::adapter::outbound
