#include "listener/vmess/server.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "common/utils/kept.h"
#include "lib/runtime/context.h"
#include "listener/sing/sing.h"
#include "listener/tls/carrier.h"
#include "listener/vmess/mux.h"
#include "listener/vmess/service.h"

namespace tarvok::listener::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Context;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// What every connection reads; fixed once New has returned.
struct Shared {
  std::shared_ptr<Service> service;
};

asio::awaitable<void> Serve(std::shared_ptr<const Shared> shared, std::shared_ptr<net::Conn> conn,
                            adapter::inbound::Additions additions) {
  Context ctx = sing::WithAdditions(Context::Background(), std::move(additions));
  sing::ProtocolMetadata md{"vmess", conn->RemoteAddr(), {}};
  auto serving = shared->service->NewConnection(ctx, conn, std::move(md));
  auto st = co_await std::move(serving);
  // A refused request is closed without a word, and nothing is logged: a
  // prober could otherwise fill the log.
  if (!st) (void)conn->Close();
}

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(config::VmessServer config, std::shared_ptr<Service> service)
      : config_(std::move(config)), service_(std::move(service)) {}

  std::vector<net::Address> AddrList() const override { return port_->AddrList(); }

  Status Close() override {
    Status last = port_->Close();
    service_->Close();
    return last;
  }

  std::string Config() const override { return config_.String(); }
  std::string RedactedConfig() const override { return config_.Redacted(); }

  asio::awaitable<void> HandleConn(std::shared_ptr<net::Conn> conn,
                                   adapter::inbound::Additions additions) override {
    auto shared = shared_.lock();
    if (!shared) {
      (void)conn->Close();
      co_return;
    }
    auto serving = Serve(std::move(shared), std::move(conn), std::move(additions));
    co_await std::move(serving);
  }

  // With a carrier only the carriers are served on the port.
  Status Start(tls::Layer layer, std::shared_ptr<const Shared> shared) {
    shared_ = shared;
    // Accepted connections carry no additions of their own.
    auto port = tls::CarrierServer::Start(
        std::move(layer), {config_.Listen, config_.WsPath, config_.GrpcServiceName, "[VMess]"},
        [shared](std::shared_ptr<net::Conn> conn) { return Serve(shared, std::move(conn), {}); });
    if (!port) return Fail(port.error());
    port_ = std::move(*port);
    // The connections hold the shared state; the listener only lends it to
    // HandleConn callers while they run.
    holder_ = std::move(shared);
    return {};
  }

 private:
  const config::VmessServer config_;
  const std::shared_ptr<Service> service_;
  std::shared_ptr<const Shared> holder_;
  std::weak_ptr<const Shared> shared_;
  std::unique_ptr<tls::CarrierServer> port_;
};

}  // namespace

namespace {

// The replay set of a set of users, kept over a re-creation with the same
// users (a reload that changed something else), so that requests recorded
// before it are not taken again after it.
std::shared_ptr<lib::vmess::ReplaySet> ReplaySetFor(std::vector<std::string> ids) {
  static common::utils::Kept<lib::vmess::ReplaySet> kept(4);
  std::ranges::sort(ids);
  std::string joined;
  for (const auto& id : ids) joined += id + "\n";
  return kept.Get(common::utils::KeptKey({"vmess", joined}),
                  [] { return std::make_shared<lib::vmess::ReplaySet>(); });
}

}  // namespace

Result<std::shared_ptr<Listener>> New(const config::VmessServer& config,
                                      std::shared_ptr<constant::Tunnel> tunnel,
                                      adapter::inbound::Additions additions) {
  InstallMuxServer();
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-VMESS"),
                 adapter::inbound::WithSpecialRules("")};
  }
  auto handler = sing::NewListenerHandler(
      {tunnel, constant::Type::kVMESS, additions, {}, config.MuxOption});
  if (!handler) return Fail(handler.error());

  std::vector<std::string> names, ids;
  std::vector<int> alter_ids;
  for (const config::VmessUser& u : config.Users.value_or(std::vector<config::VmessUser>{})) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    alter_ids.push_back(static_cast<int>(std::clamp<int64_t>(u.AlterID, -1, 65535)));
  }
  ServiceOptions options;
  options.replay = ReplaySetFor(ids);
  auto service = NewService(*handler, std::move(options));
  if (Status st = service->UpdateUsers(std::move(names), std::move(ids), std::move(alter_ids)); !st) {
    return Fail(st.error());
  }

  // Without a certificate the ECH keys are not used.
  auto layer = tls::NewLayer(tls::SettingsOf(config), tunnel);
  if (!layer) return Fail(layer.error());

  auto shared = std::make_shared<Shared>();
  shared->service = service;
  service->Start();
  auto listener = std::make_shared<ListenerImpl>(config, service);
  if (Status st = listener->Start(std::move(*layer), std::move(shared)); !st) {
    service->Close();
    return Fail(st.error());
  }
  return std::shared_ptr<Listener>(std::move(listener));
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail(lib::runtime::Errorf("parse vmess-config: {}", parsed.error().message()));
  VmessURL out;
  out.address = std::string(parsed->encoded_host_and_port());
  if (parsed->has_userinfo()) {
    out.username = parsed->user();
    out.uuid = parsed->password();
  }
  return out;
}

}  // namespace tarvok::listener::vmess
