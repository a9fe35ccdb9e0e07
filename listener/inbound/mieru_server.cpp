// The mieru kind's server and handler: the records of the kind turned into
// those of listener/mieru and back.
#include "listener/inbound/mieru.h"
#include "listener/inbound/start.h"
#include "listener/mieru/mieru.h"

namespace tarvok::listener::inbound {
namespace {

namespace asio = boost::asio;

// Adapts mieru::Server to the MieruServer interface. Start, Stop and IsRunning forward unchanged,
// while Store and Accept also convert the records, so neither side needs the other's types. All
// state lives in server_.
class Served final : public MieruServer {
 public:
  Status Store(MieruServerConfig config) override {
    mieru::ServerConfig c;
    for (const MieruPortBinding& b : config.PortBindings) {
      // The protocol becomes a flag, true for UDP and false otherwise: {8000, "", kUDP} turns into
      // {8000, "", true}.
      c.Bindings.push_back({b.Port, b.PortRange, b.Protocol == MieruProtocol::kUDP});
    }
    for (const MieruUser& u : config.Users) c.Users.push_back({u.Name, u.Password});
    // The lambda captures its own copy of f, since config ends with this call and the callback may
    // run later. Without a factory c.Listen stays unset.
    if (auto f = config.StreamListenerFactory) {
      c.Listen = [f](asio::any_io_executor ex, std::string_view network, std::string_view address) {
        return f->Listen(std::move(ex), network, address);
      };
    }
    if (auto f = config.PacketListenerFactory) {
      c.ListenPacket = [f](asio::any_io_executor ex, std::string_view network,
                           std::string_view address) {
        return f->ListenPacket(std::move(ex), network, address);
      };
    }
    return server_.Store(std::move(c));
  }
  Status Start() override { return server_.Start(); }
  Status Stop() override { return server_.Stop(); }
  bool IsRunning() const override { return server_.IsRunning(); }

  asio::awaitable<Result<std::pair<std::shared_ptr<common::net::Conn>, MieruRequest>>> Accept()
      override {
    auto accepting = server_.Accept();
    auto got = co_await std::move(accepting);
    // A failed accept yields only its error; whether to try again is left to the caller.
    if (!got) co_return Fail(got.error());
    auto& [conn, r] = *got;
    // got is local to this coroutine, so the connection and the request's strings are moved out
    // rather than copied.
    co_return std::pair{std::move(conn), MieruRequest{r.Command, std::move(r.FQDN),
                                                      std::move(r.IP), r.Port}};
  }

 private:
  mieru::Server server_;
};

}  // namespace

std::shared_ptr<MieruServer> NewMieruServer() { return std::make_shared<Served>(); }

boost::asio::awaitable<void> HandleMieru(std::shared_ptr<common::net::Conn> conn,
                                         std::shared_ptr<constant::Tunnel> tunnel,
                                         MieruRequest request,
                                         adapter::inbound::Additions additions) {
  mieru::Request r{request.Command, std::move(request.FQDN), std::move(request.IP), request.Port};
  // Connection, tunnel and request are given up here; this coroutine finishes only when the
  // handling does.
  auto handling = mieru::Handle(std::move(conn), std::move(tunnel), std::move(r), std::move(additions));
  co_await std::move(handling);
}

}  // namespace tarvok::listener::inbound
