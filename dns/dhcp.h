// The DHCP client: the name servers that one interface's DHCP server
// offers, learned on first use and again when the interface's address
// changes or an hour has passed, each queried as plain UDP bound to that
// interface. Internal to dns/.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dns/client.h"

namespace tarvok::dns {

// What the client learns from and how it tells time; the defaults are the
// real ones, tests give their own.
struct DhcpDeps {
  using Clock = std::chrono::steady_clock;
  std::function<Awaitable<Result<std::vector<lib::netip::Addr>>>(Context, std::string)> discover;
  // The interface's IPv4 address as it stands.
  std::function<Result<lib::netip::Prefix>(const std::string&)> iface_addr;
  std::function<Clock::time_point()> now;
  // Clients for the learned servers.
  std::function<std::vector<Client>(const std::vector<NameServer>&)> transform;
  std::chrono::nanoseconds learn_timeout = std::chrono::seconds(60);
};

class DhcpClient final : public DnsClient {
 public:
  explicit DhcpClient(std::string iface_name, DhcpDeps deps = {});
  ~DhcpClient() override;

  std::string Address() const override;
  // Waits for the first learning; later queries use the servers learned
  // last, even while a new learning runs or after one failed.
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override;
  void ResetConnection() override;

  struct State;

 private:
  Awaitable<Result<std::vector<Client>>> Resolve(Context ctx);
  std::shared_ptr<State> st_;
};

}  // namespace tarvok::dns
