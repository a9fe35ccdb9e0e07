// The port of an inbound protocol server: its sockets, its front door
// (server.h) and the carriers its record names, the server-side mirror of
// the outbound CarrierAdapter (adapter/outbound/carrier_adapter.h):
//
//   record keys            what the port serves, after TLS or REALITY (or in clear text)
//   neither                the protocol itself
//   "ws-path"              HTTP/1.1: a WebSocket or HTTP-upgrade request on the path
//   "grpc-service-name"    HTTP/2 (by ALPN "h2", else by its preface): gun tunnel streams
//   both                   both, on the one port
//
// With a carrier only the carriers are served. Any other HTTP request is
// answered "404 Not Found"; the WebSocket path asked over HTTP/2 (where
// nothing can be upgraded) and a failed upgrade are answered "500 Internal
// Server Error". Neither answer carries a body, so a prober learns nothing
// of the server; the cause of a failed upgrade goes to the debug log.
//
// What a server supplies is its protocol layer: a Protocol that takes each
// connection that came through (the TLS connection, the WebSocket, the gun
// stream) in a task of its own, owns it and closes it when done. Checks of
// its own record, users and the combinations it refuses stay with the
// server; everything from the socket to the first protocol byte is here.
//
//   auto layer = NewLayer(SettingsOf(record), tunnel);
//   auto port = CarrierServer::Start(*layer, {record.Listen, record.WsPath,
//                                    record.GrpcServiceName, "[Trojan]"}, protocol);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/error.h"
#include "listener/tls/listeners.h"
#include "listener/tls/server.h"

namespace tarvok::listener::tls {

using Protocol =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<common::net::Conn> conn)>;

struct CarrierOptions {
  std::string listen;        // addresses separated by ","
  std::string ws_path;       // empty: no WebSocket carrier
  std::string grpc_service;  // empty: no gun carrier
  std::string tag;           // the server's log prefix, "[Trojan]"
};

class CarrierServer {
 public:
  // Opens every address (the first listen error is returned, nothing left
  // open) and serves them until Close. With a carrier, TLS offers "h2" and
  // "http/1.1" before the protocols it offers already.
  static lib::runtime::Result<std::unique_ptr<CarrierServer>> Start(Layer layer,
                                                                    CarrierOptions options,
                                                                    Protocol protocol);
  ~CarrierServer();
  CarrierServer(const CarrierServer&) = delete;
  CarrierServer& operator=(const CarrierServer&) = delete;

  std::vector<common::net::Address> AddrList() const { return sockets_.AddrList(); }
  // Stops accepting and closes the sockets; connections being served go on.
  lib::runtime::Status Close() { return sockets_.Close(); }

 private:
  CarrierServer() = default;
  ListenerGroup sockets_;
};

}  // namespace tarvok::listener::tls
