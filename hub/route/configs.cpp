// The configuration, restart and upgrade routes.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapter/inbound/inbound.h"
#include "common/structure/record.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "component/updater/core.h"
#include "component/updater/geo.h"
#include "component/updater/ui.h"
#include "config/config.h"
#include "config/modes.h"
#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/route/routes.h"
#include "lib/netip/netip.h"
#include "lib/runtime/runtime.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

// POSIX leaves this declaration to the program. RestartTask passes it to execve, so the new image
// starts with the environment as it stands at that moment.
extern char** environ;

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// What a restart needs to start this program again, written by RecordProgram and read by
// ProgramPath and RestartTask, each under mu. One recording fills at most one of path and error;
// both stay empty when the program name has no slash and nothing better was found.
struct Program {
  std::mutex mu;
  std::string path;  // absolute
  std::vector<std::string> argv;
  std::string error;  // why no path could be recorded
};
// The object is never deleted, so it outlives static destruction and a task still running while
// the process exits can use it.
Program& TheProgram() {
  static Program& p = *new Program();
  return p;
}

// A recorded error wins over the general message, which also covers the case that RecordProgram
// was never called.
Result<std::string> ProgramPath() {
  auto& p = TheProgram();
  std::lock_guard lock(p.mu);
  if (!p.error.empty()) return Fail(p.error);
  if (p.path.empty()) return Fail("cannot find executable path");
  return p.path;
}

// The configSchema of PATCH /configs, decoded before anything is applied so
// that one bad key changes nothing.
struct Patch {
  std::optional<int64_t> port, socks_port, redir_port, tproxy_port, mixed_port;
  std::optional<bool> allow_lan, ipv6, sniffing, tcp_concurrent;
  std::optional<std::vector<lib::netip::Prefix>> skip_auth, lan_allowed, lan_disallowed;
  std::optional<std::string> bind_address, interface_name, ss_config, vmess_config;
  std::optional<tunnel::TunnelMode> mode;
  std::optional<log::LogLevel> log_level;
  std::optional<component::process::FindProcessMode> find_process_mode;
  // These two only note that a section was given, because patchConfigs does no more than warn
  // about it. An unset optional above means the key was absent or null and the setting stays as it
  // is.
  bool tun = false, tuic = false;
};

// An unsigned value is taken only if it fits int64_t. A number written as 80.0 parses as a double
// and is refused. On failure out is left untouched, as in the other readers.
Status ReadInt(const json::value& v, std::optional<int64_t>& out) {
  if (v.is_int64()) out = v.get_int64();
  else if (v.is_uint64() && v.get_uint64() <= INT64_MAX) out = static_cast<int64_t>(v.get_uint64());
  else return Fail("not an integer");
  return {};
}

Status ReadBool(const json::value& v, std::optional<bool>& out) {
  if (!v.is_bool()) return Fail("not a boolean");
  out = v.get_bool();
  return {};
}

Status ReadText(const json::value& v, std::optional<std::string>& out) {
  if (!v.is_string()) return Fail("not a string");
  out = std::string(v.get_string());
  return {};
}

Status ReadPrefixes(const json::value& v, std::optional<std::vector<lib::netip::Prefix>>& out) {
  if (!v.is_array()) return Fail("not a list");
  // Collected aside and moved out at the end, so a bad third entry does not leave the first two
  // behind. An empty array gives a set but empty list, which is applied, unlike an absent key.
  std::vector<lib::netip::Prefix> list;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return Fail("not a prefix");
    auto p = lib::netip::ParsePrefix(item.get_string());
    if (!p) return Fail(p.error());
    list.push_back(*p);
  }
  out = std::move(list);
  return {};
}

// The overload of UnmarshalText for T does the parsing, so one reader serves the mode, the log
// level and the process finding. Text it refuses leaves out unset.
template <typename T>
Status ReadEnum(const json::value& v, std::optional<T>& out) {
  if (!v.is_string()) return Fail("not a string");
  T value{};
  if (auto st = UnmarshalText(value, std::string_view(v.get_string())); !st) return st;
  out = value;
  return {};
}

// One pass over the keys fills the matching fields, and the first bad value ends it with an error.
// A key without a branch leaves st at success and is ignored.
Result<Patch> DecodePatch(const json::value& body) {
  if (!body.is_object()) return Fail("not an object");
  Patch p;
  for (const auto& [key, v] : body.get_object()) {
    // Null counts as absent: {"port": null} leaves the port alone and is no error.
    if (v.is_null()) continue;
    Status st;
    if (key == "port") st = ReadInt(v, p.port);
    else if (key == "socks-port") st = ReadInt(v, p.socks_port);
    else if (key == "redir-port") st = ReadInt(v, p.redir_port);
    else if (key == "tproxy-port") st = ReadInt(v, p.tproxy_port);
    else if (key == "mixed-port") st = ReadInt(v, p.mixed_port);
    else if (key == "tun") { p.tun = v.is_object(); if (!p.tun) st = Fail("not an object"); }
    else if (key == "tuic-server") { p.tuic = v.is_object(); if (!p.tuic) st = Fail("not an object"); }
    else if (key == "ss-config") st = ReadText(v, p.ss_config);
    else if (key == "vmess-config") st = ReadText(v, p.vmess_config);
    else if (key == "tcptun-config" || key == "udptun-config") {
      // Checked for being text and then dropped: a string changes nothing, but a number still
      // refuses the whole patch.
      std::optional<std::string> ignored;
      st = ReadText(v, ignored);
    } else if (key == "allow-lan") st = ReadBool(v, p.allow_lan);
    else if (key == "skip-auth-prefixes") st = ReadPrefixes(v, p.skip_auth);
    else if (key == "lan-allowed-ips") st = ReadPrefixes(v, p.lan_allowed);
    else if (key == "lan-disallowed-ips") st = ReadPrefixes(v, p.lan_disallowed);
    else if (key == "bind-address") st = ReadText(v, p.bind_address);
    else if (key == "mode") st = ReadEnum(v, p.mode);
    else if (key == "log-level") st = ReadEnum(v, p.log_level);
    else if (key == "ipv6") st = ReadBool(v, p.ipv6);
    else if (key == "sniffing") st = ReadBool(v, p.sniffing);
    else if (key == "tcp-concurrent") st = ReadBool(v, p.tcp_concurrent);
    else if (key == "find-process-mode") st = ReadEnum(v, p.find_process_mode);
    else if (key == "interface-name") st = ReadText(v, p.interface_name);
    if (!st) return Fail(st.error());
  }
  // ReadInt accepts the full int64_t range, so the five ports are checked here together: 0 and
  // 65535 pass, -1 and 65536 do not. This is also what makes the cast to int in patchConfigs
  // lossless.
  for (auto* port : {&p.port, &p.socks_port, &p.redir_port, &p.tproxy_port, &p.mixed_port}) {
    if (*port && (**port < 0 || **port > 65535)) return Fail("port out of range");
  }
  return p;
}

asio::awaitable<Reply> getConfigs(ExchangePtr) {
  co_return Reply::JSON(200, common::structure::EncodeValue(executor::GetGeneral()));
}

asio::awaitable<Reply> patchConfigs(ExchangePtr ex) {
  auto reading = ex->ReadBody(1 << 20);
  auto body = co_await std::move(reading);
  boost::system::error_code ec;
  json::value v = body ? json::parse(*body, ec) : json::value();
  // An unread body, text that is not JSON and a refused key all end in the same 400. Both body and
  // ec are tested because ec stays clear when nothing was read to parse.
  auto patch = body && !ec ? DecodePatch(v) : Result<Patch>(Fail("unreadable"));
  if (!patch) {
    co_return Reply::Error(400, kErrBadRequest);
  }
  const Patch& p = *patch;
  // These settings go in ahead of the listeners, so the re-creation below runs with the new values
  // already set.
  if (p.allow_lan) listener::SetAllowLan(*p.allow_lan);
  if (p.skip_auth) adapter::inbound::SetSkipAuthPrefixes(*p.skip_auth);
  if (p.lan_allowed) adapter::inbound::SetAllowedIPs(*p.lan_allowed);
  if (p.lan_disallowed) adapter::inbound::SetDisAllowedIPs(*p.lan_disallowed);
  if (p.bind_address) listener::SetBindAddress(*p.bind_address);
  if (p.sniffing) tunnel::SetSniffing(*p.sniffing);
  if (p.tcp_concurrent) component::dialer::SetTcpConcurrent(*p.tcp_concurrent);
  if (p.interface_name) component::dialer::GlobalInterfaceName().Store(*p.interface_name);
  auto ports = listener::GetPorts();
  auto t = tunnel::DefaultTunnel();
  // A patch of {"port": 7890} passes 7890 for HTTP and the current numbers for the other four; all
  // five are called whether or not their key was given.
  auto pick = [](const std::optional<int64_t>& v, int current) {
    return v ? static_cast<int>(*v) : current;
  };
  listener::ReCreateHTTP(pick(p.port, ports.Port), t);
  listener::ReCreateSocks(pick(p.socks_port, ports.SocksPort), t);
  listener::ReCreateRedir(pick(p.redir_port, ports.RedirPort), t);
  listener::ReCreateTProxy(pick(p.tproxy_port, ports.TProxyPort), t);
  listener::ReCreateMixed(pick(p.mixed_port, ports.MixedPort), t);
  // The request is not refused for these keys: it gets a warning in the log, and the rest of the
  // patch still applies. An empty ss-config does not even warn.
  if (p.tun || p.tuic || (p.ss_config && !p.ss_config->empty())) {
    log::Warnln("[API] the TUN device and the Shadowsocks and TUIC inbound servers cannot "
                "be patched in this build");
  }
  // Only a given URL changes the VMess inbound: what GetPorts reports is its
  // record, not a URL, and read back as one it would stop the server.
  if (p.vmess_config) listener::ReCreateVmess(*p.vmess_config, t);
  if (p.mode) tunnel::SetMode(*p.mode);
  if (p.find_process_mode) tunnel::SetFindProcessMode(*p.find_process_mode);
  if (p.log_level) log::SetLevel(*p.log_level);
  // The key says whether IPv6 is on and the stored flag whether it is off, so "ipv6": false stores
  // true.
  if (p.ipv6) component::resolver::DisableIPv6.Store(!*p.ipv6);
  co_return Reply::NoContent();
}

// Loads a whole configuration from the payload text if there is any, else from the file at path,
// else from the engine's own configuration file. A configuration that fails to parse is answered
// with 400 before anything is applied, so the one in force stays.
asio::awaitable<Reply> updateConfigs(ExchangePtr ex) {
  auto reading = ex->ReadBody(8 << 20);
  auto body = co_await std::move(reading);
  boost::system::error_code ec;
  json::value v = body ? json::parse(*body, ec) : json::value();
  const json::object* o = v.if_object();
  const json::value* path_v = o ? o->if_contains("path") : nullptr;
  const json::value* payload_v = o ? o->if_contains("payload") : nullptr;
  // Absent and null both become the empty string below, so {} reloads the engine's own file, while
  // {"path": 5} is answered with 400.
  auto text_or_null = [](const json::value* f) { return f == nullptr || f->is_null() || f->is_string(); };
  if (!body || ec || o == nullptr || !text_or_null(path_v) || !text_or_null(payload_v)) {
    co_return Reply::Error(400, kErrBadRequest);
  }
  std::string path = path_v && path_v->is_string() ? std::string(path_v->get_string()) : "";
  std::string payload =
      payload_v && payload_v->is_string() ? std::string(payload_v->get_string()) : "";
  Result<std::shared_ptr<config::Config>> cfg = Fail("no configuration");
  // A non-empty payload wins: path is then not looked at, not even to check it.
  if (!payload.empty()) {
    auto parsing = Offload([payload] { return config::Parse(payload); });
    cfg = co_await std::move(parsing);
  } else {
    auto& ep = constant::EnginePath();
    if (!path.empty()) {
      if (path.front() != '/') {
        co_return Reply::Error(400, "path is not a absolute path");
      }
      if (!ep.IsSafePath(path)) {
        co_return Reply::Error(400, ep.ErrNotSafePath(path).Message());
      }
    } else {
      // Only a path from the request has to be absolute and pass IsSafePath; this one comes from
      // the engine's own settings.
      path = ep.Resolve(ep.Config());
    }
    auto parsing = Offload([path] { return executor::ParseWithPath(path); });
    cfg = co_await std::move(parsing);
  }
  if (!cfg) {
    co_return Reply::Error(400, cfg.error().Message());
  }
  // The task holds its own share of the configuration, and the reply waits until ApplyConfig has
  // returned.
  auto applying = Offload([c = *cfg] { executor::ApplyConfig(c); });
  co_await std::move(applying);
  co_return Reply::NoContent();
}

asio::awaitable<Reply> updateGeoDatabases(ExchangePtr) {
  auto updating = component::updater::UpdateGeoDatabases();
  auto st = co_await std::move(updating);
  if (!st) {
    log::Errorln("[GEO] update GEO databases failed: {}", st.error());
    co_return Reply::Error(500, st.error().Message());
  }
  co_return Reply::NoContent();
}

// Marks the descriptors from 3 up close-on-exec instead of closing them, so they still work for
// this process if execve fails and the failure has to be logged.
void KeepOnlyStandardDescriptors() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  // One call covers 3 up to the highest possible number. A kernel that lacks the call or the flag
  // returns an error, and the walk over /proc/self/fd takes over.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  std::error_code ec;
  // The walk has a descriptor of its own open on the directory, which turns up in the listing;
  // collecting first means it is normally gone by the time the flags are set.
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Shuts the engine down, then replaces this process with the program at path, keeping the process
// id and the recorded arguments. The shutdown has to come first: execve runs no destructors, so
// state not stored by then is lost.
asio::awaitable<void> RestartTask(std::string path) {
  auto stopping = Offload([] { executor::Shutdown(); });
  co_await std::move(stopping);
  std::vector<std::string> args;
  {
    auto& p = TheProgram();
    std::lock_guard lock(p.mu);
    args = p.argv;
  }
  // Used only for the log line. The condition keeps begin() + 1 from stepping past the end when no
  // arguments were recorded.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  log::Infoln("restarting: {:?} {}", path, fmt::format("[{}]", fmt::join(
      [&] {
        std::vector<std::string> q;
        for (const auto& a : rest) q.push_back(fmt::format("{:?}", a));
        return q;
      }(), " ")));
  // The pointers refer into args, which must stay unchanged until execve; the closing null pointer
  // marks the end of the list for it.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image must not inherit the listening sockets (it would find its
  // own addresses taken) nor any other descriptor of this one.
  KeepOnlyStandardDescriptors();
  ::execve(path.c_str(), argv.data(), environ);
  // Reached only when execve failed, as a successful call does not return. The engine is already
  // shut down by now.
  log::Fatalln("restarting: {}", std::strerror(errno));
}

// {"status": "ok"}, sent out at once; then runs what follows it.
Reply ReplyOK(std::function<void()> then = nullptr) {
  json::object o;
  o.emplace("status", "ok");
  Reply r = Reply::JSON(200, o);
  r.flush = true;
  r.then = std::move(then);
  return r;
}

asio::awaitable<Reply> restart(ExchangePtr) {
  auto path = ProgramPath();
  if (!path) {
    co_return Reply::Error(500, fmt::format("getting path: {}", path.error()));
  }
  // The restart is left to the reply's follow-up so that the client gets its answer before the
  // process is replaced. An unknown program path was answered with 500 above, with the engine
  // still running.
  co_return ReplyOK([path = *path] { Spawn(lib::runtime::Runtime::Default().Next(), RestartTask(path)); });
}

// The path is settled first because both the update and the restart need it. A failed update is
// answered with 500 and starts no restart, so the running process carries on.
asio::awaitable<Reply> upgradeCore(ExchangePtr ex) {
  log::Infoln("start update");
  auto path = ProgramPath();
  if (!path) {
    co_return Reply::Error(500, fmt::format("getting path: {}", path.error()));
  }
  std::string channel = ex->Query("channel");
  // Compared as plain text: a missing value, "1" or "True" all count as false.
  bool force = ex->Query("force") == "true";
  auto updating = component::updater::DefaultCoreUpdater().Update(*path, channel, force);
  auto st = co_await std::move(updating);
  if (!st) {
    log::Warnln("{}", st.error());
    co_return Reply::Error(500, st.error().Message());
  }
  co_return ReplyOK([path = *path] { Spawn(lib::runtime::Runtime::Default().Next(), RestartTask(path)); });
}

asio::awaitable<Reply> updateUI(ExchangePtr) {
  auto downloading = component::updater::Download(component::updater::DefaultUIUpdater());
  auto st = co_await std::move(downloading);
  if (!st) {
    log::Warnln("{}", st.error());
    co_return Reply::Error(500, st.error().Message());
  }
  co_return ReplyOK();
}

}  // namespace

// Has to run early, while the process still matches the way it was started: Linux appends "
// (deleted)" to the /proc/self/exe link once the program file is removed or replaced, and a
// relative name is only right until the working directory changes.
void RecordProgram(int argc, char** argv) {
  auto& p = TheProgram();
  std::lock_guard lock(p.mu);
  p.argv.assign(argv, argv + argc);
  std::error_code ec;
  // The link gives an absolute path with symbolic links resolved. The program name is consulted
  // only when the link cannot be read, for example where /proc is not mounted.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    p.path = exe.string();
    return;
  }
  if (argc < 1) return;
  std::string recorded = argv[0];
  if (recorded.find('/') == std::string::npos) return;  // found on PATH: not known here
  if (recorded.front() == '/') {
    p.path = recorded;
    return;
  }
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    p.error = ec.message();
    return;
  }
  // "./engine" started in /opt becomes /opt/engine. Only one leading "./" is cut; a name such as
  // bin/engine is joined as it stands.
  if (recorded.starts_with("./")) recorded.erase(0, 2);
  p.path = (cwd / recorded).string();
}

void AddConfigRoutes(Router& api) {
  api.Handle("GET", "/configs", getConfigs);
  api.Handle("PUT", "/configs", updateConfigs);
  api.Handle("PATCH", "/configs", patchConfigs);
  api.Handle("POST", "/configs/geo", updateGeoDatabases);
  api.Handle("POST", "/restart", restart);
  api.Handle("POST", "/upgrade", upgradeCore);
  api.Handle("POST", "/upgrade/ui", updateUI);
  // Shares its handler with POST /configs/geo, so a change to that handler shows on both routes.
  api.Handle("POST", "/upgrade/geo", updateGeoDatabases);
}

}  // namespace tarvok::hub::route
