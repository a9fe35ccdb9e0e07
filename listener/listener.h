// The listener manager: the process-wide fixed-port listeners, the port
// forwards and the table of named inbounds. Callers hand it the wanted
// state; it keeps what is unchanged, closes what changed or went away and
// starts what is new. Failures are logged, never returned; a kind whose
// start failed is off and nothing of it stays open.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "constant/dispatch.h"
#include "listener/config/servers.h"
#include "listener/config/tun.h"

namespace tarvok::listener {

void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

// 0 turns the kind off.
void ReCreateHTTP(int port, std::shared_ptr<constant::Tunnel> tunnel);
void ReCreateSocks(int port, std::shared_ptr<constant::Tunnel> tunnel);
void ReCreateRedir(int port, std::shared_ptr<constant::Tunnel> tunnel);
void ReCreateTProxy(int port, std::shared_ptr<constant::Tunnel> tunnel);
void ReCreateMixed(int port, std::shared_ptr<constant::Tunnel> tunnel);
// The fixed Shadowsocks server of the "ss-config" URL
// ("ss://method:password@host:port", TCP and UDP): the same settings keep
// it, an empty or unparsable text stops it.
void ReCreateShadowSocks(std::string_view url, std::shared_ptr<constant::Tunnel> tunnel);
// The fixed VMess server of the "vmess-config" URL
// ("vmess://name:uuid@host:port", one user with alterId 1, plain TCP): the
// same settings keep it, an empty or unparsable text stops it.
void ReCreateVmess(std::string_view url, std::shared_ptr<constant::Tunnel> tunnel);
// Keeps a running TUIC server whose stored record (defaults filled in) has
// the JSON text of the wanted one, else closes it and, when enabled, starts
// one. Failures are logged ("Start Tuic server error: ...").
void ReCreateTuic(const config::TuicServer& wanted, std::shared_ptr<constant::Tunnel> tunnel);
// The running TUIC server's record, else an empty one with enable off.
config::TuicServer GetTuicConf();

// One wanted port forward on one network ("tcp" or "udp"); a configured
// forward with several networks is several of these.
struct Forward {
  std::string network;
  std::string addr;
  std::string target;
  std::string proxy;
  friend bool operator==(const Forward&, const Forward&) = default;
};
// Stops the running forwards not wanted, starts the wanted ones not
// running (in list order).
void PatchTunnel(const std::vector<Forward>& wanted, std::shared_ptr<constant::Tunnel> tunnel);
std::vector<Forward> RunningForwards();

// Keeps a named inbound whose configuration is unchanged, replaces the
// others; with drop_old, closes names missing from the map. A new inbound
// that fails to listen is closed and its name left without an inbound.
void PatchInboundListeners(std::map<std::string, std::shared_ptr<constant::InboundListener>> wanted,
                           std::shared_ptr<constant::Tunnel> tunnel, bool drop_old);
std::vector<std::string> InboundNames();

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  boost::json::object ToJSON() const;
};
Ports GetPorts();

// Closes every fixed kind (the TUN device too); forwards and named inbounds
// stay.
void StopListener();

// Brings the TUN device to the record: an equal record (after sorting)
// reloads the running device, anything else closes it and, when enabled,
// starts a new one. A failed start is logged and the record kept with
// enable off, which GetTunConf then reports.
void ReCreateTun(config::Tun tun, std::shared_ptr<constant::Tunnel> tunnel);
// The running device's record, else the last one applied.
config::Tun GetTunConf();
// Closes and forgets the TUN device (shutdown).
void Cleanup();

// The listen address of a fixed kind.
std::string genAddr(const std::string& host, int port, bool allow_lan);
// True when the address has no port, an empty one or port "0".
bool portIsZero(const std::string& addr);

}  // namespace tarvok::listener
