/*
 * Upgrades a connection to a WebSocket through the v2ray-plugin code and, when Mux is set, starts
 * a smux session on top and opens one stream on it. The caller gets a plain connection either way;
 * in the mux case it also holds the session, so closing it closes the stream first and then drains
 * the session.
 */
#include "transport/gost-plugin/websocket.h"

#include "common/net/wrapper.h"
#include "transport/mux/pump.h"
#include "transport/v2ray-plugin/websocket.h"

namespace tarvok::transport::gostplugin {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Status;

namespace {

// The session's one stream; the session goes with it.
class MuxConn final : public net::ConnWrapper {
 public:
  MuxConn(std::shared_ptr<net::Conn> stream, std::shared_ptr<mux::Pump> session)
      : ConnWrapper(std::move(stream)), session_(std::move(session)) {}
  // Dropping the connection without an explicit Close still ends the stream and the session; the
  // status has nowhere to go.
  ~MuxConn() override { (void)Close(); }

  // The stream's last bytes and its end still go out before the session
  // closes the WebSocket connection.
  Status Close() override {
    auto st = inner_->Close();
    session_->Drain();
    return st;
  }

 private:
  std::shared_ptr<mux::Pump> session_;
};

}  // namespace

lib::mux::smux::Config SessionConfig() {
  lib::mux::smux::Config c;
  c.version = 1;
  c.client = true;
  c.max_frame = 32768;
  c.max_receive_buffer = 4 * 1024 * 1024;
  // A stream window equals two frames of max_frame (2 * 32768 = 65536), and the receive buffer
  // equals 64 such windows.
  c.stream_window = 65536;
  c.initial_peer_window = 65536;
  return c;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> NewGostWebsocket(
    Context ctx, std::shared_ptr<net::Conn> conn, Option option) {
  v2rayplugin::Option ws;
  ws.Host = std::move(option.Host);
  ws.Port = std::move(option.Port);
  ws.Path = std::move(option.Path);
  ws.Headers = std::move(option.Headers);
  ws.TLS = option.TLS;
  ws.ECHConfig = std::move(option.ECHConfig);
  ws.SkipCertVerify = option.SkipCertVerify;
  ws.Fingerprint = std::move(option.Fingerprint);
  ws.Certificate = std::move(option.Certificate);
  ws.PrivateKey = std::move(option.PrivateKey);
  auto upgrade = v2rayplugin::NewV2rayObfs(std::move(ctx), std::move(conn), std::move(ws));
  auto carrier = co_await std::move(upgrade);
  if (!carrier) co_return Fail(carrier.error());
  // Only single fields were moved out of option, so Mux can still be read here.
  if (!option.Mux) co_return std::move(*carrier);
  auto session = mux::Pump::Start(std::move(*carrier), lib::mux::smux::NewSession(SessionConfig()),
                                  {});
  auto stream = session->Open();
  if (!stream) {
    // The session already owns the carrier, so it is closed here before the stream's error is
    // returned.
    session->Close();
    co_return Fail(stream.error());
  }
  co_return std::make_shared<MuxConn>(std::move(*stream), std::move(session));
}

}  // namespace tarvok::transport::gostplugin
