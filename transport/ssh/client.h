// An SSH client connection over any Conn, on the sans-I/O engine of
// lib/ssh: one pump per connection moves the engine's bytes between it and
// the Conn. Every engine call of a connection runs on the executor of the
// Conn it was made over; callers on other workers hop there for the call and
// come back.
//
//   auto client = co_await Client::Handshake(conn, config);   // login done
//   auto tunnel = co_await (*client)->DialTCP(ctx, "example.com", 443);
//   co_await (*tunnel)->Write(bytes);                         // a Conn
//
// Channel writers wait while too much output is queued, so memory stays
// bounded by that limit plus the channel windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"

namespace tarvok::transport::ssh {

using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// Given the server's host key (its type name and SSH wire encoding); an error
// fails the handshake with that error.
using HostKeyCheck = std::function<Status(std::string_view type, std::span<const uint8_t> blob)>;

struct ClientConfig {
  std::string user;
  // Key text (OpenSSH container, PEM or PKCS#8), tried first when not empty.
  std::string private_key;
  std::string private_key_passphrase;
  // Tried after the key when not empty.
  std::string password;
  HostKeyCheck host_key_check;
  // Host-key algorithms offered, in order; empty: the engine's defaults.
  std::vector<std::string> host_key_algorithms;
  // The identification line without its line end ("SSH-2.0-...").
  std::string client_version;
  // Ciphers offered, in order; empty: the engine's defaults.
  std::vector<std::string> ciphers;
  // We start a new key exchange after this many bytes; 0: the engine's
  // default (1 GiB).
  uint64_t rekey_bytes = 0;
};

class Session;

class Client {
 public:
  // Key exchange, host-key check and login over conn. Fails with the host
  // check's error, "ssh: handshake failed: <why>", "ssh: unable
  // to authenticate: <why>", or the error that ended conn. conn is not
  // closed on failure; the caller owns it until this succeeds. The engine's
  // texts say what failed: "ssh: handshake failed: <why>" for the key
  // exchange.
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> Handshake(
      std::shared_ptr<common::net::Conn> conn, ClientConfig config);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A "direct-tcpip" channel to host:port from 0.0.0.0:0. When ctx ends
  // first the call fails with ctx's error and the request is finished and
  // its channel closed in the background. A refusal fails with "ssh:
  // rejected: <reason> (<the server's words>)".
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialTCP(Context ctx,
                                                                            std::string host,
                                                                            uint16_t port);
  // Completes once the connection has ended (peer, network or Close).
  boost::asio::awaitable<void> Wait() const;
  bool Alive() const;
  // Key exchanges completed so far, the first one included.
  uint32_t KeyExchanges() const;
  // Says goodbye to the server and closes the connection; open channels fail.
  // Thread-safe, idempotent, never awaits.
  Status Close();

 private:
  explicit Client(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::shared_ptr<Session> session_;
};

}  // namespace tarvok::transport::ssh
