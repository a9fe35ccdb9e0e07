// The REST controller's servers: plain TCP, TLS (HTTP/1.1 and "h2") and a
// Unix-domain socket, each in its own slot and replaced on every
// configuration apply.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarvok::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;  // empty: every origin
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;      // TCP listen address; empty: no TCP server
  std::string TLSAddr;   // empty: no TLS server
  std::string UnixAddr;  // socket path, relative to the home directory; empty: none
  std::string PipeAddr;  // no server on this platform
  std::string Secret;    // empty: no authentication
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;  // mounted only when it begins with "/"
  bool IsDebug = false;
  route::Cors Cors;
};

// Closes the server of each kind and starts the new one when its address is
// set, each kind in a task of its own; returns at once. Re-creations of one
// kind run one after the other, so every started server ends up in its slot
// or closed, and the one asked for last is what stays: one overtaken by a
// newer one before it ran is dropped.
void ReCreateServer(const Config& cfg);
// The same, finishing when all three kinds are done (tests).
boost::asio::awaitable<void> ReCreateServerAndWait(Config cfg);

// The folder served below /ui; read when a router is built.
void SetUIPath(std::string path);
std::string UIPath();

// Where the servers listen now ("" for none): "host:port" for TCP and TLS,
// the socket path for Unix.
struct ListeningAddrs {
  std::string tcp;
  std::string tls;
  std::string unix_path;
};
ListeningAddrs CurrentAddrs();

}  // namespace tarvok::hub::route
