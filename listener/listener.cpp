/*
 * Keeps the process-wide set of running listeners and moves it to the settings a caller passes in.
 * A single State holds a slot for each kind; a ReCreate function locks its slot, leaves a listener
 * that already matches alone, and otherwise closes it, starts a new one and stores that. The Patch
 * functions do the same for whole sets of forwards and named inbounds. A failed start is logged,
 * not returned, so callers learn the outcome from getters such as GetPorts. A change of bind
 * address or allow-lan reaches a port listener only at its next ReCreate call.
 */
#include "listener/listener.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>

#include "adapter/inbound/inbound.h"
#include "common/structure/json.h"
#include "listener/auth/auth.h"
#include "listener/http/server.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/shadowsocks/shadowsocks.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "listener/sing_tun/sing_tun.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tuic/tuic.h"
#include "listener/tunnel/tunnel.h"
#include "listener/vmess/server.h"
#include "log/log.h"

namespace tarvok::listener {

namespace {

using TCPPtr = std::shared_ptr<http::Listener>;
using UDPPtr = std::shared_ptr<socks::UDPListener>;

// The slot of a kind that is set by a port number. CloseAll does not lock: the caller must already
// hold mu, and it may be called on an empty slot.
struct Kind {
  std::mutex mu;
  TCPPtr tcp;
  UDPPtr udp;
  void CloseAll() {
    if (tcp) (void)tcp->Close();
    if (udp) (void)udp->Close();
    tcp.reset();
    udp.reset();
  }
};

// Each mutex guards the fields that follow it, up to the next mutex; a Kind carries its own. The
// functions here hold no two of these at once (CurrentAddr releases settings_mu before a slot is
// locked), so there is no lock order to keep. A new function that needs two would have to set one.
struct State {
  std::mutex settings_mu;
  bool allow_lan = false;
  std::string bind_address = "*";
  Kind http, socks, redir, tproxy, mixed;
  std::mutex ss_mu;
  std::shared_ptr<shadowsocks::Listener> ss;
  std::mutex vmess_mu;
  std::shared_ptr<vmess::Listener> vmess;
  std::mutex tuic_mu;
  std::shared_ptr<tuic::Listener> tuic;
  config::TuicServer last_tuic;
  std::mutex forward_mu;
  std::map<std::string, std::shared_ptr<tunnel::Listener>> tcp_forwards;
  std::map<std::string, std::shared_ptr<tunnel::PacketConn>> udp_forwards;
  std::mutex inbound_mu;
  std::map<std::string, std::shared_ptr<constant::InboundListener>> inbounds;
  std::mutex tun_mu;
  std::shared_ptr<sing_tun::Listener> tun;
  config::Tun last_applied_tun;
};

// Built on the first call, which C++ makes thread-safe, so other static initialisers can use it
// too.
State& S() {
  static State s;
  return s;
}

std::string CurrentAddr(int port) {
  std::lock_guard lock(S().settings_mu);
  return genAddr(S().bind_address, port, S().allow_lan);
}

http::AuthServer DefaultServer(const std::string& addr) {
  return http::AuthServer{true, addr, auth::DefaultAuthStore()};
}

// Reads the port back from the listener's own address, not from the settings, so a kind that
// failed to start reports 0. An address that does not split or has no numeric port gives 0 as
// well.
int PortOf(const TCPPtr& l) {
  if (!l) return 0;
  std::string host, port;
  if (!adapter::inbound::SplitHostPort(l->Address(), &host, &port)) return 0;
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  return ec == std::errc() ? p : 0;
}

// A closed listener's socket is released on its own executor shortly after
// Close returns, so a start on the address just given up may find it still
// taken; such a start is retried for a short while.
template <typename Start>
auto StartAfterClose(bool closed_before, Start start) {
  // Only "address in use" after our own close is retried; a port held by another program is
  // reported at once when nothing was closed before. The wait is at most 100 times 10 ms, about
  // one second plus the attempts themselves, and it blocks the calling thread while the slot's
  // mutex is held.
  auto r = start();
  for (int i = 0; !r && closed_before && i < 100 &&
                  r.error().Code() == std::errc::address_in_use;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = start();
  }
  return r;
}

// The network is not part of the key, because TCP and UDP forwards live in separate maps. Address
// "a", target "t" and proxy "p" give "a/t/p".
std::string ForwardKey(const std::string& addr, const std::string& target, const std::string& proxy) {
  return addr + "/" + target + "/" + proxy;
}

}  // namespace

void SetAllowLan(bool allow) {
  std::lock_guard lock(S().settings_mu);
  S().allow_lan = allow;
}
bool AllowLan() {
  std::lock_guard lock(S().settings_mu);
  return S().allow_lan;
}
void SetBindAddress(std::string host) {
  std::lock_guard lock(S().settings_mu);
  S().bind_address = std::move(host);
}
std::string BindAddress() {
  std::lock_guard lock(S().settings_mu);
  return S().bind_address;
}

std::string genAddr(const std::string& host, int port, bool allow_lan) {
  if (allow_lan) {
    if (host == "*") return fmt::format(":{}", port);
    return fmt::format("{}:{}", host, port);
  }
  return fmt::format("127.0.0.1:{}", port);
}

// True also for an address that cannot be split. The ReCreate functions ask this after closing the
// old listener, which is how port 0 switches a kind off.
bool portIsZero(const std::string& addr) {
  std::string host, port;
  if (!adapter::inbound::SplitHostPort(addr, &host, &port)) return true;
  return port.empty() || port == "0";
}

void ReCreateHTTP(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  auto addr = CurrentAddr(port);
  auto& k = S().http;
  std::lock_guard lock(k.mu);
  // The same address means nothing to do, and open connections are not disturbed by a reload that
  // leaves the port alone.
  if (k.tcp && k.tcp->RawAddress() == addr) return;
  // Must be read before CloseAll, which clears the pointers; it decides whether the start below
  // may be retried.
  bool had = k.tcp != nullptr;
  k.CloseAll();
  if (portIsZero(addr)) return;
  auto l = StartAfterClose(had, [&] { return http::NewWithConfig(DefaultServer(addr), tunnel, {}); });
  if (!l) {
    log::Errorln("Start HTTP server error: {}", l.error());
    return;
  }
  k.tcp = *l;
  log::Infoln("HTTP proxy listening at: {}", k.tcp->Address());
}

// SOCKS and mixed: both sides or nothing.
template <typename MakeTCP>
void ReCreateWithSocksUDP(Kind& k, int port, std::shared_ptr<constant::Tunnel> tunnel,
                          MakeTCP make_tcp, const char* error_line, const char* ok_line) {
  auto addr = CurrentAddr(port);
  std::lock_guard lock(k.mu);
  // Both halves must be present and on the wanted address; if either is not, both are closed and
  // started again.
  if (k.tcp && k.udp && k.tcp->RawAddress() == addr && k.udp->RawAddress() == addr) return;
  bool had = k.tcp != nullptr || k.udp != nullptr;
  k.CloseAll();
  if (portIsZero(addr)) return;
  auto l = StartAfterClose(had, [&] { return make_tcp(DefaultServer(addr), tunnel); });
  if (!l) {
    // The message text is a parameter, which fmt cannot check at compile time, hence fmt::runtime.
    // Each text needs one placeholder, for the error or the address.
    log::Errorln(fmt::runtime(error_line), l.error());
    return;
  }
  auto u = StartAfterClose(had, [&] { return socks::NewUDP(addr, tunnel, {}); });
  // The TCP side is already listening but not yet stored in the slot, so it has to be closed here;
  // nothing would reach it later.
  if (!u) {
    (void)(*l)->Close();
    log::Errorln(fmt::runtime(error_line), u.error());
    return;
  }
  k.tcp = *l;
  k.udp = *u;
  log::Infoln(fmt::runtime(ok_line), k.tcp->Address());
}

void ReCreateSocks(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  ReCreateWithSocksUDP(
      S().socks, port, std::move(tunnel),
      [](const http::AuthServer& s, std::shared_ptr<constant::Tunnel> t) {
        return socks::NewWithConfig(s, std::move(t), {});
      },
      "Start SOCKS server error: {}", "SOCKS proxy listening at: {}");
}

// Differs from ReCreateSocks in the slot, the TCP server and the log texts; the UDP side is the
// same SOCKS one.
void ReCreateMixed(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  ReCreateWithSocksUDP(
      S().mixed, port, std::move(tunnel),
      [](const http::AuthServer& s, std::shared_ptr<constant::Tunnel> t) {
        return mixed::NewWithConfig(s, std::move(t), {});
      },
      "Start Mixed(http+socks) server error: {}", "Mixed(http+socks) proxy listening at: {}");
}

// The UDP half comes from tproxy. Unlike SOCKS and mixed, TCP alone decides here: a UDP failure is
// a warning, and the TCP listener stays up.
void ReCreateRedir(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  auto addr = CurrentAddr(port);
  auto& k = S().redir;
  std::lock_guard lock(k.mu);
  if (k.tcp && k.tcp->RawAddress() == addr) return;
  bool had = k.tcp != nullptr;
  k.CloseAll();
  if (portIsZero(addr)) return;
  auto l = StartAfterClose(had, [&] { return redir::New(addr, tunnel, {}); });
  if (!l) {
    log::Errorln("Start Redir server error: {}", l.error());
    return;
  }
  k.tcp = *l;
  if (auto u = tproxy::NewUDP(addr, tunnel, {}); u) {
    k.udp = *u;
  } else {
    log::Warnln("Failed to start Redir UDP Listener: {}", u.error());
  }
  log::Infoln("Redirect proxy listening at: {}", k.tcp->Address());
}

// Follows ReCreateRedir step by step, with the TProxy slot and TCP server: TCP is required, UDP is
// optional.
void ReCreateTProxy(int port, std::shared_ptr<constant::Tunnel> tunnel) {
  auto addr = CurrentAddr(port);
  auto& k = S().tproxy;
  std::lock_guard lock(k.mu);
  if (k.tcp && k.tcp->RawAddress() == addr) return;
  bool had = k.tcp != nullptr;
  k.CloseAll();
  if (portIsZero(addr)) return;
  auto l = StartAfterClose(had, [&] { return tproxy::New(addr, tunnel, {}); });
  if (!l) {
    log::Errorln("Start TProxy server error: {}", l.error());
    return;
  }
  k.tcp = *l;
  if (auto u = tproxy::NewUDP(addr, tunnel, {}); u) {
    k.udp = *u;
  } else {
    log::Warnln("Failed to start TProxy UDP Listener: {}", u.error());
  }
  log::Infoln("TProxy server listening at: {}", k.tcp->Address());
}

// Works by difference: with A and B running and B and C wanted, A is closed, B is left untouched
// and C is started. Closing comes first, so that an address can pass from an old forward to a new
// one.
void PatchTunnel(const std::vector<Forward>& wanted, std::shared_ptr<constant::Tunnel> tunnel) {
  auto& s = S();
  std::lock_guard lock(s.forward_mu);
  // A snapshot taken before anything is closed. It still serves the second loop, because the first
  // one removes only entries that are not in wanted.
  std::vector<Forward> running;
  for (const auto& [key, l] : s.tcp_forwards) running.push_back({"tcp", l->RawAddress(), l->Target(), l->Proxy()});
  for (const auto& [key, l] : s.udp_forwards) running.push_back({"udp", l->RawAddress(), l->Target(), l->Proxy()});
  for (const auto& r : running) {
    if (std::find(wanted.begin(), wanted.end(), r) != wanted.end()) continue;
    auto key = ForwardKey(r.addr, r.target, r.proxy);
    if (r.network == "tcp") {
      if (auto it = s.tcp_forwards.find(key); it != s.tcp_forwards.end()) {
        (void)it->second->Close();
        s.tcp_forwards.erase(it);
      }
    } else if (auto it = s.udp_forwards.find(key); it != s.udp_forwards.end()) {
      (void)it->second->Close();
      s.udp_forwards.erase(it);
    }
  }
  for (const auto& w : wanted) {
    if (std::find(running.begin(), running.end(), w) != running.end()) continue;
    auto key = ForwardKey(w.addr, w.target, w.proxy);
    // Any network other than "tcp" is handled as UDP, here and in the closing loop above.
    if (w.network == "tcp") {
      auto l = tunnel::New(w.addr, w.target, w.proxy, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", w.target, l.error());
        // One failed forward does not stop the rest.
        continue;
      }
      // If wanted lists a forward twice and the second start succeeds too, the first listener is
      // found here and closed before its map entry is overwritten.
      if (auto it = s.tcp_forwards.find(key); it != s.tcp_forwards.end()) (void)it->second->Close();
      s.tcp_forwards[key] = *l;
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", w.target, w.proxy, (*l)->Address());
    } else {
      auto l = tunnel::NewUDP(w.addr, w.target, w.proxy, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", w.target, l.error());
        continue;
      }
      if (auto it = s.udp_forwards.find(key); it != s.udp_forwards.end()) (void)it->second->Close();
      s.udp_forwards[key] = *l;
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", w.target, w.proxy, (*l)->Address());
    }
  }
}

// Built from the live listeners, so a forward that failed to start is absent. TCP entries come
// first, each group in key order.
std::vector<Forward> RunningForwards() {
  auto& s = S();
  std::lock_guard lock(s.forward_mu);
  std::vector<Forward> out;
  for (const auto& [k, l] : s.tcp_forwards) out.push_back({"tcp", l->RawAddress(), l->Target(), l->Proxy()});
  for (const auto& [k, l] : s.udp_forwards) out.push_back({"udp", l->RawAddress(), l->Target(), l->Proxy()});
  return out;
}

// The wanted objects arrive built but not listening. Where the configuration equals that of the
// running inbound of the same name, the old object goes on and the new one is dropped unused. With
// drop_old false, names missing from wanted keep running; with true, they are closed.
void PatchInboundListeners(std::map<std::string, std::shared_ptr<constant::InboundListener>> wanted,
                           std::shared_ptr<constant::Tunnel> tunnel, bool drop_old) {
  auto& s = S();
  std::lock_guard lock(s.inbound_mu);
  for (auto& [name, l] : wanted) {
    // A null entry starts nothing, but its name still counts as wanted below, so a running inbound
    // of that name survives drop_old.
    if (!l) continue;
    auto it = s.inbounds.find(name);
    if (it != s.inbounds.end()) {
      auto old_cfg = it->second->Config();
      auto new_cfg = l->Config();
      if (old_cfg && new_cfg && old_cfg->Equal(*new_cfg)) continue;
      (void)it->second->Close();
      // The old inbound is gone for good: a failed start below must not
      // leave a closed listener registered under the name.
      s.inbounds.erase(it);
    }
    if (auto st = l->Listen(tunnel); !st) {
      log::Errorln("Listener {} listen err: {}", name, st.error());
      // Release whatever the failed start had opened.
      (void)l->Close();
      continue;
    }
    // Registered only after Listen succeeded, so InboundNames lists no inbound that failed to
    // start.
    s.inbounds[name] = l;
  }
  if (drop_old) {
    for (auto it = s.inbounds.begin(); it != s.inbounds.end();) {
      if (wanted.count(it->first) == 0) {
        (void)it->second->Close();
        // erase returns the next element; the erased iterator must not be advanced.
        it = s.inbounds.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::vector<std::string> InboundNames() {
  auto& s = S();
  std::lock_guard lock(s.inbound_mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : s.inbounds) out.push_back(k);
  return out;
}

// Each slot is locked in turn, not all together, so a change made meanwhile may show in some
// fields and not in others.
Ports GetPorts() {
  auto& s = S();
  Ports p;
  auto read = [](Kind& k) {
    std::lock_guard lock(k.mu);
    return PortOf(k.tcp);
  };
  p.Port = read(s.http);
  p.SocksPort = read(s.socks);
  p.RedirPort = read(s.redir);
  p.TProxyPort = read(s.tproxy);
  p.MixedPort = read(s.mixed);
  {
    std::lock_guard lock(s.ss_mu);
    // Shown to people like the VMess record: without its secrets.
    if (s.ss) p.ShadowSocksConfig = s.ss->RedactedConfig();
  }
  {
    // The record without its user id: this text is shown to people.
    std::lock_guard lock(s.vmess_mu);
    if (s.vmess) p.VmessConfig = s.vmess->RedactedConfig();
  }
  return p;
}

boost::json::object Ports::ToJSON() const {
  boost::json::object o;
  o["port"] = Port;
  o["socks-port"] = SocksPort;
  o["redir-port"] = RedirPort;
  o["tproxy-port"] = TProxyPort;
  o["mixed-port"] = MixedPort;
  o["ss-config"] = ShadowSocksConfig;
  o["vmess-config"] = VmessConfig;
  return o;
}

namespace {
// last_applied_tun is left as it was: GetTunConf goes on returning those settings, while
// ReCreateTun with the same ones starts a new adapter, because it checks s.tun first.
void CloseTun() {
  auto& s = S();
  std::lock_guard lock(s.tun_mu);
  if (s.tun) (void)s.tun->Close();
  s.tun.reset();
}
}  // namespace

// Closes the port kinds, TUN, Shadowsocks, VMess and TUIC. Forwards and named inbounds are not
// touched; an empty PatchTunnel list, or an empty PatchInboundListeners map with drop_old, closes
// those.
void StopListener() {
  auto& s = S();
  for (Kind* k : {&s.socks, &s.http, &s.redir, &s.tproxy, &s.mixed}) {
    std::lock_guard lock(k->mu);
    k->CloseAll();
  }
  CloseTun();
  {
    std::lock_guard lock(s.ss_mu);
    if (s.ss) (void)s.ss->Close();
    s.ss.reset();
  }
  {
    std::lock_guard lock(s.vmess_mu);
    if (s.vmess) (void)s.vmess->Close();
    s.vmess.reset();
  }
  std::lock_guard lock(s.tuic_mu);
  if (s.tuic) (void)s.tuic->Close();
  s.tuic.reset();
}

// A URL that does not parse leaves the wanted record at its defaults. The record is compared as
// text with the running one, so an unchanged URL keeps the server and its connections.
void ReCreateShadowSocks(std::string_view url, std::shared_ptr<constant::Tunnel> tunnel) {
  config::ShadowsocksServer wanted;
  if (auto parsed = shadowsocks::ParseSSURL(url)) {
    wanted.Enable = !url.empty();
    wanted.Listen = parsed->address;
    wanted.Password = parsed->password;
    wanted.Cipher = parsed->cipher;
    wanted.Udp = true;
  }
  auto& s = S();
  std::lock_guard lock(s.ss_mu);
  const bool running = s.ss != nullptr;
  if (s.ss) {
    if (s.ss->Config() == wanted.String()) return;
    (void)s.ss->Close();
    s.ss.reset();
  }
  if (!wanted.Enable) return;
  auto l = StartAfterClose(running, [&] { return sing_shadowsocks::New(wanted, tunnel, {}); });
  if (!l) {
    log::Errorln("Start ShadowSocks server error: {}", l.error());
    return;
  }
  s.ss = *l;
  for (const auto& addr : s.ss->AddrList()) {
    log::Infoln("ShadowSocks proxy listening at: {}", addr.String());
  }
}

void ReCreateTuic(const config::TuicServer& wanted, std::shared_ptr<constant::Tunnel> tunnel) {
  auto& s = S();
  std::lock_guard lock(s.tuic_mu);
  // Kept even if the start below fails or the record is not enabled.
  s.last_tuic = wanted;
  const bool running = s.tuic != nullptr;
  if (s.tuic) {
    // Compared as JSON text, so a change in any field that is written to JSON restarts the server.
    if (s.tuic->Config() == common::structure::ToJsonText(wanted)) return;
    (void)s.tuic->Close();
    s.tuic.reset();
  }
  if (!wanted.Enable) return;
  auto l = StartAfterClose(running, [&] { return tuic::New(wanted, tunnel, {}); });
  if (!l) {
    log::Errorln("Start Tuic server error: {}", l.error());
    return;
  }
  s.tuic = *l;
  for (const auto& addr : s.tuic->AddrList()) log::Infoln("Tuic proxy listening at: {}", addr.String());
}

// Gives a default record when no server runs, whatever was last asked for; GetTunConf instead
// falls back to the last applied settings.
config::TuicServer GetTuicConf() {
  auto& s = S();
  std::lock_guard lock(s.tuic_mu);
  if (s.tuic) return s.tuic->Record();
  return {};
}

void ReCreateVmess(std::string_view url, std::shared_ptr<constant::Tunnel> tunnel) {
  config::VmessServer wanted;
  if (auto parsed = vmess::ParseVmessURL(url)) {
    wanted.Enable = !url.empty();
    wanted.Listen = parsed->address;
    // The URL names a single user, so the list has exactly one entry.
    wanted.Users = std::vector<config::VmessUser>{{parsed->username, parsed->uuid, 1}};
  }
  auto& s = S();
  std::lock_guard lock(s.vmess_mu);
  const bool running = s.vmess != nullptr;
  if (s.vmess) {
    // RedactedConfig would not do here: it leaves out the user id, so a change of the id alone
    // would go unnoticed.
    if (s.vmess->Config() == wanted.String()) return;
    (void)s.vmess->Close();
    s.vmess.reset();
  }
  if (!wanted.Enable) return;
  auto l = StartAfterClose(running, [&] { return vmess::New(wanted, tunnel, {}); });
  if (!l) {
    log::Errorln("Start Vmess server error: {}", l.error());
    return;
  }
  s.vmess = *l;
  for (const auto& addr : s.vmess->AddrList()) {
    log::Infoln("Vmess proxy listening at: {}", addr.String());
  }
}

void ReCreateTun(config::Tun tun, std::shared_ptr<constant::Tunnel> tunnel) {
  // Sorted before it is compared and stored, so both sides of Equal are in the same form.
  tun.Sort();
  auto& s = S();
  std::lock_guard lock(s.tun_mu);
  // Equal settings count only while an adapter runs; after a close or a failed start the same
  // settings try again.
  if (s.tun && tun.Equal(s.last_applied_tun)) {
    s.tun->OnReload();
  } else {
    if (s.tun) (void)s.tun->Close();
    s.tun.reset();
    if (tun.Enable) {
      auto started = sing_tun::New(tun, std::move(tunnel), {});
      if (started) {
        s.tun = *started;
        log::Infoln("[TUN] Tun adapter listening at: {}", s.tun->Address());
      } else {
        log::Errorln("Start TUN listening error: {}", started.error());
        // The stored record then says disabled, so GetTunConf does not report a TUN that failed to
        // start as enabled.
        tun.Enable = false;
      }
    }
  }
  s.last_applied_tun = std::move(tun);
}

config::Tun GetTunConf() {
  auto& s = S();
  std::lock_guard lock(s.tun_mu);
  return s.tun ? s.tun->Config() : s.last_applied_tun;
}

// Takes down the TUN adapter alone; StopListener also closes the port and proxy servers.
void Cleanup() { CloseTun(); }

}  // namespace tarvok::listener
