/*
 * Admits one accepted VLESS stream per call: NewConnection decodes the request, looks the user up
 * by UUID, settles the flow and then branches on the command to the shared handler. Every check on
 * user, flow and command comes before the hand-off, so a refused request never reaches the
 * handler. The user table is replaced by UpdateUsers and read by NewConnection without a lock, so
 * the two must not run at the same time.
 */
#include "listener/vless/service.h"

#include <fmt/format.h>

#include "common/utils/uuid.h"
#include "lib/mux/markers.h"
#include "transport/vless/conn.h"
#include "transport/vless/hooks.h"

namespace tarvok::listener::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;

constexpr std::chrono::seconds kRequestTimeout{30};

}  // namespace

std::string MaskUUID(const wire::UUID& id) {
  std::string text = common::utils::UUID(id).String();
  for (size_t i = 4; i < text.size(); ++i) {
    if (text[i] != '-') text[i] = '*';
  }
  return text;
}

void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                          const std::vector<std::string>& flows) {
  // Built aside and moved in whole, so a user absent from the new lists is gone afterwards.
  std::map<wire::UUID, User> users;
  const size_t n = std::min({names.size(), ids.size(), flows.size()});
  for (size_t i = 0; i < n; ++i) {
    // Never fails: any other text maps to its name-based UUID.
    auto uuid = common::utils::UUIDMap(ids[i]);
    if (!uuid) continue;
    users[uuid->Bytes()] = User{names[i], flows[i]};
  }
  users_ = std::move(users);
}

asio::awaitable<Status> Service::NewConnection(Context ctx, std::shared_ptr<net::Conn> conn,
                                               net::Address source) const {
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
  wire::RequestCodec codec;
  auto reading = net::PumpCodec(conn, &codec);
  if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());
  (void)conn->SetReadDeadline(net::kNoDeadline);
  // The deadline was one point in time, so it bounded the whole request however many reads that
  // took. It is lifted by now because it would otherwise cut the accepted stream too.
  wire::Request request = codec.Take();

  auto user = users_.find(request.User);
  if (user == users_.end()) co_return Fail(Errorf("unknown UUID: {}", MaskUUID(request.User)));
  ctx = sing::WithUser(std::move(ctx), user->second.name);

  const std::string& flow = request.Addons.Flow;
  const std::string& expected = user->second.flow;
  // A request without a flow passes for any user; a non-empty one must equal the configured text
  // exactly.
  if (!flow.empty() && flow != expected) {
    co_return Fail(Errorf("flow mismatch: expected {}, but got {}", expected.empty() ? "none" : expected,
                          flow));
  }
  std::shared_ptr<net::Conn> reply = wire::NewServerConn(conn);
  const bool vision = !flow.empty();
  if (vision) {
    // Reached only when the flow equals the user's own, so this refuses a configured flow that the
    // server does not implement.
    if (flow != wire::kFlowVision) co_return Fail(Errorf("unknown flow: {}", flow));
    if (request.Command == wire::kCommandUDP) {
      co_return Fail(Errorf("{} flow does not support UDP", wire::kFlowVision));
    }
    auto wrapped = wire::NewVisionConn(reply, conn, request.User);
    if (!wrapped) co_return Fail(Errorf("initialize vision: {}", wrapped.error()));
    reply = std::move(*wrapped);
  }

  switch (request.Command) {
    case wire::kCommandTCP: {
      sing::ProtocolMetadata md{"vless", source, wire::ToAddress(request.Destination, "tcp")};
      auto handling = handler_->NewConnection(std::move(ctx), std::move(reply), std::move(md));
      co_return co_await std::move(handling);
    }
    case wire::kCommandUDP: {
      net::Address destination = wire::ToAddress(request.Destination, "udp");
      // The metadata copies the destination before the packet stream takes it by move; the other
      // order could hand over a moved-from address.
      sing::ProtocolMetadata md{"vless", source, destination};
      auto handling = handler_->NewPacketConnection(
          std::move(ctx), wire::NewPacketConn(std::move(reply), std::move(destination)), std::move(md));
      co_return co_await std::move(handling);
    }
    case wire::kCommandMux: {
      // The handler serves the VMess multiplexing marker with the VMess
      // mux server; its sub-streams name their own destinations.
      sing::ProtocolMetadata md{
          "vless", source,
          net::Address::Domain("tcp", std::string(lib::mux::kVmessMuxDestination), 0)};
      auto handling = handler_->NewConnection(std::move(ctx), std::move(reply), std::move(md));
      co_return co_await std::move(handling);
    }
    default:
      co_return Fail(Errorf("unknown command: {}", int{request.Command}));
  }
}

}  // namespace tarvok::listener::vless
