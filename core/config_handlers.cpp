// "initUlmora", "getIsInit", "setupConfig", "updateConfig", "getConfig",
// "validateConfig", "startListener", "stopListener", "shutdown", "forceGc".
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "component/dialer/dialer.h"
#include "component/dialer/options.h"
#include "component/resolver/resolver.h"
#include "constant/path.h"
#include "constant/health_check_url.h"
#include "core/engine.h"
#include "core/server.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tarvok::core::detail {

namespace json = boost::json;
namespace executor = hub::executor;
using lib::netip::Prefix;

namespace {

// Lowers the key but not want, so want must be given in lower case: "Mixed-Port" matches
// "mixed-port", while a want of "Mixed-Port" would match nothing. The cast is needed because
// tolower is undefined for negative char values.
bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  }
  return true;
}

// Data of another type becomes empty text, which the JSON decoders then refuse as incomplete
// input.
std::string TextOf(const json::value& data) {
  return data.is_string() ? std::string(data.get_string()) : std::string();
}

// No conversion is made: 1 and "true" are refused, and so is null, which the callers skip
// beforehand.
Result<bool> AsBool(const json::value& v, std::string_view key) {
  if (!v.is_bool()) return Fail(fmt::format("json: cannot unmarshal {} into field {} of type bool", json::serialize(v), key));
  return v.get_bool();
}
Result<std::string> AsString(const json::value& v, std::string_view key) {
  if (!v.is_string()) return Fail(fmt::format("json: cannot unmarshal {} into field {} of type string", json::serialize(v), key));
  return std::string(v.get_string());
}
// An empty array gives an empty list. One item that is not a string, null included, fails the
// whole list.
Result<std::vector<std::string>> AsStrings(const json::value& v, std::string_view key) {
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return Fail(fmt::format("json: cannot unmarshal {} into field {} of type []string", json::serialize(v), key));
  std::vector<std::string> out;
  for (const auto& item : v.get_array()) {
    auto s = AsString(item, key);
    if (!s) return Fail(s.error());
    out.push_back(*s);
  }
  return out;
}

// Runs f(text) for an enumeration field, with the enumeration's own error.
template <typename E>
Result<E> AsEnum(const json::value& v, std::string_view key) {
  auto s = AsString(v, key);
  if (!s) return Fail(s.error());
  E out{};
  // The qualified name looks in config alone, so an enumeration whose UnmarshalText lives in
  // another namespace needs a specialization like the two below.
  if (auto st = config::UnmarshalText(out, *s); !st) return Fail(st.error());
  return out;
}
template <>
Result<log::LogLevel> AsEnum<log::LogLevel>(const json::value& v, std::string_view key) {
  auto s = AsString(v, key);
  if (!s) return Fail(s.error());
  log::LogLevel out{};
  if (auto st = log::UnmarshalText(out, *s); !st) return Fail(st.error());
  return out;
}
template <>
Result<constant::TUNStack> AsEnum<constant::TUNStack>(const json::value& v, std::string_view key) {
  auto s = AsString(v, key);
  if (!s) return Fail(s.error());
  constant::TUNStack out{};
  if (auto st = constant::UnmarshalText(out, *s); !st) return Fail(st.error());
  return out;
}

// A macro because its return has to leave the calling function. The field is assigned after the
// error check, so a failed conversion leaves it as it was. The do-while makes it one statement,
// usable in an if-else chain.
#define TARVOK_TRY_SET(field, expr) \
  do {                              \
    auto r_ = (expr);               \
    if (!r_) return Fail(r_.error()); \
    field = std::move(*r_);         \
  } while (0)

}  // namespace

// The channel carries most parameters as JSON inside a JSON string, so the text is parsed a second
// time here. An object sent directly is refused with a hint about the expected form.
Result<json::value> ParseDataText(const json::value& data) {
  if (!data.is_string()) {
    return Fail("the data is not a JSON text: send the JSON object as a string (\"{\\\"key\\\":...}\"), not as an object");
  }
  json::error_code ec;
  json::value v = json::parse(data.get_string(), ec);
  if (ec) return Fail(ec.message());
  return v;
}

// Returns the first match in object order, so {"Home-Dir":"/a","home-dir":"/b"} gives "/a". The
// pointer leads into obj and must not outlive it.
const json::value* FindKey(const json::object& obj, std::string_view key) {
  for (const auto& [k, v] : obj) {
    if (KeyIs(k, key)) return &v;
  }
  return nullptr;
}

// Collects the changes without applying them, so one bad field rejects the whole patch before any
// setting has changed. Absent and null keys leave their field unset, which ApplyUpdate reads as
// "keep the current value"; unknown keys are ignored.
Result<UpdateParams> DecodeUpdateParams(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(ec.message());
  UpdateParams p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Fail("json: cannot unmarshal into the update record");
  for (const auto& [key, value] : v.get_object()) {
    // Null is skipped rather than treated as a reset, so {"ipv6":true,"IPv6":null} still sets
    // true. Of two values that are not null, the later wins.
    if (value.is_null()) continue;
    if (KeyIs(key, "mixed-port")) {
      // 7890.0 is refused although it is a whole number, since the parser stores it as a double.
      if (!value.is_int64()) return Fail("json: cannot unmarshal into field mixed-port of type int");
      // The range is checked while decoding, so ApplyUpdate can copy the port without another
      // test.
      if (auto st = config::CheckPortValue("mixed-port", value.get_int64()); !st) return Fail(st.error());
      p.MixedPort = value.get_int64();
    } else if (KeyIs(key, "allow-lan")) {
      TARVOK_TRY_SET(p.AllowLan, AsBool(value, "allow-lan"));
    } else if (KeyIs(key, "sniffing")) {
      TARVOK_TRY_SET(p.Sniffing, AsBool(value, "sniffing"));
    } else if (KeyIs(key, "find-process-mode")) {
      TARVOK_TRY_SET(p.FindProcessMode, AsEnum<config::FindProcessMode>(value, "find-process-mode"));
    } else if (KeyIs(key, "tcp-concurrent")) {
      TARVOK_TRY_SET(p.TCPConcurrent, AsBool(value, "tcp-concurrent"));
    } else if (KeyIs(key, "interface-name")) {
      TARVOK_TRY_SET(p.Interface, AsString(value, "interface-name"));
    } else if (KeyIs(key, "unified-delay")) {
      TARVOK_TRY_SET(p.UnifiedDelay, AsBool(value, "unified-delay"));
    } else if (KeyIs(key, "mode")) {
      TARVOK_TRY_SET(p.Mode, AsEnum<config::TunnelMode>(value, "mode"));
    } else if (KeyIs(key, "log-level")) {
      TARVOK_TRY_SET(p.LogLevel, AsEnum<log::LogLevel>(value, "log-level"));
    } else if (KeyIs(key, "ipv6")) {
      TARVOK_TRY_SET(p.IPv6, AsBool(value, "ipv6"));
    } else if (KeyIs(key, "external-controller")) {
      TARVOK_TRY_SET(p.ExternalController, AsString(value, "external-controller"));
    } else if (KeyIs(key, "tun")) {
      if (!value.is_object()) return Fail("json: cannot unmarshal into field tun");
      // Filled on the side and stored once complete. A second "tun" key in another letter case
      // replaces the first record as a whole; their fields are not merged.
      UpdateParams::TunPatch t;
      for (const auto& [tk, tv] : value.get_object()) {
        if (tv.is_null()) continue;
        if (KeyIs(tk, "enable")) {
          TARVOK_TRY_SET(t.Enable, AsBool(tv, "enable"));
        } else if (KeyIs(tk, "device")) {
          TARVOK_TRY_SET(t.Device, AsString(tv, "device"));
        } else if (KeyIs(tk, "stack")) {
          TARVOK_TRY_SET(t.Stack, AsEnum<constant::TUNStack>(tv, "stack"));
        } else if (KeyIs(tk, "dns-hijack")) {
          // An empty array and null differ here: [] is stored and later empties the configured
          // list, while null was skipped above and keeps it.
          TARVOK_TRY_SET(t.DNSHijack, AsStrings(tv, "dns-hijack"));
        } else if (KeyIs(tk, "auto-route")) {
          TARVOK_TRY_SET(t.AutoRoute, AsBool(tv, "auto-route"));
        } else if (KeyIs(tk, "route-address")) {
          std::vector<std::string> texts;
          TARVOK_TRY_SET(texts, AsStrings(tv, "route-address"));
          std::vector<Prefix> prefixes;
          // The prefixes are parsed before the patch is stored, so one malformed address rejects
          // the entire update.
          for (const auto& s : texts) {
            auto pr = lib::netip::ParsePrefix(s);
            if (!pr) return Fail(pr.error());
            prefixes.push_back(*pr);
          }
          t.RouteAddress = std::move(prefixes);
        }
      }
      p.Tun = std::move(t);
    }
  }
  return p;
}

// Fills out in place and leaves fields without a usable key alone, so the caller sets its defaults
// beforehand. After a failure out may already hold the keys read before the bad one and should not
// be used.
Status DecodeSetupParams(std::string_view text, SetupParams& out) {
  json::stream_parser parser;
  json::error_code ec;
  // write_some stops at the end of the first value, so text after it is ignored: {} x is accepted
  // here, though DecodeUpdateParams would refuse it.
  size_t n = parser.write_some(text.data(), text.size(), ec);
  (void)n;
  // A top-level number may go on at the end of the text, so the parser is not done until finish
  // says that no more comes. Empty or truncated text fails at this point.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return Fail(ec.message());
  json::value v = parser.release();
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("json: cannot unmarshal into the setup record");
  for (const auto& [key, value] : v.get_object()) {
    if (KeyIs(key, "selected-map")) {
      if (value.is_null()) continue;
      if (!value.is_object()) return Fail("json: cannot unmarshal into field selected-map");
      std::map<std::string, std::string> m;
      for (const auto& [g, s] : value.get_object()) {
        // Unlike the keys around it, a null choice for a group is an error and not skipped.
        if (!s.is_string()) return Fail("json: cannot unmarshal into field selected-map of type string");
        m[std::string(g)] = std::string(s.get_string());
      }
      // Replaces the map as a whole, once every entry has passed.
      out.SelectedMap = std::move(m);
    } else if (KeyIs(key, "test-url")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return Fail("json: cannot unmarshal into field test-url of type string");
      out.TestURL = std::string(value.get_string());
    }
  }
  return {};
}

// Created on first use, which the language makes thread-safe, and never destroyed, so a task still
// running at process exit can go on using it.
EngineState& State() {
  static auto* s = new EngineState();
  return *s;
}

// The check is made on the resolved path because that is the one the caller opens; the error names
// the path as it was given.
Result<std::string> SafePath(std::string_view path) {
  const auto& p = constant::EnginePath();
  std::string resolved = p.Resolve(path);
  if (!p.IsSafePath(resolved)) return Fail(p.ErrNotSafePath(path));
  return resolved;
}

// Writes the given fields into cfg and, for those with a process-wide setting, switches that
// setting at once. The ports, LAN access and TUN fields are just recorded and take effect when
// UpdateListeners runs. cfg should be a copy that no reader holds yet, because it is changed
// without a lock.
void ApplyUpdate(config::Config& cfg, const UpdateParams& p) {
  config::General& g = cfg.General;
  if (p.MixedPort) g.MixedPort = *p.MixedPort;
  if (p.AllowLan) g.AllowLan = *p.AllowLan;
  if (p.Sniffing) {
    g.Sniffing = *p.Sniffing;
    tunnel::SetSniffing(*p.Sniffing);
  }
  if (p.FindProcessMode) {
    g.FindProcessMode = *p.FindProcessMode;
    // The cast goes by number, so both enumerations must give the same numbers to the same modes.
    // The tunnel mode below relies on this too.
    tunnel::SetFindProcessMode(static_cast<tunnel::FindProcessMode>(static_cast<int32_t>(*p.FindProcessMode)));
  }
  if (p.TCPConcurrent) {
    g.TCPConcurrent = *p.TCPConcurrent;
    component::dialer::SetTcpConcurrent(*p.TCPConcurrent);
  }
  if (p.Interface) {
    g.Interface = *p.Interface;
    component::dialer::GlobalInterfaceName().Store(*p.Interface);
  }
  if (p.UnifiedDelay) {
    g.UnifiedDelay = *p.UnifiedDelay;
    adapter::SetUnifiedDelay(*p.UnifiedDelay);
  }
  if (p.Mode) {
    g.Mode = *p.Mode;
    tunnel::SetMode(static_cast<tunnel::TunnelMode>(static_cast<int32_t>(*p.Mode)));
  }
  if (p.LogLevel) {
    g.LogLevel = *p.LogLevel;
    log::SetLevel(*p.LogLevel);
  }
  if (p.IPv6) {
    g.IPv6 = *p.IPv6;
    // The global has the opposite sense: "ipv6": true stores false.
    component::resolver::DisableIPv6.Store(!*p.IPv6);
  }
  if (p.ExternalController) {
    // Set before the call, because ApplyRoute is handed the whole configuration and not the new
    // address.
    cfg.Controller.ExternalController = *p.ExternalController;
    hub::ApplyRoute(cfg);
  }
  if (p.Tun) {
    // Copied whenever a "tun" record came, whereas the other TUN fields are copied just when their
    // own key was given.
    g.Tun.Enable = p.Tun->Enable;
    if (p.Tun->Device) g.Tun.Device = *p.Tun->Device;
    if (p.Tun->Stack) g.Tun.Stack = *p.Tun->Stack;
    if (p.Tun->DNSHijack) g.Tun.DNSHijack = *p.Tun->DNSHijack;
    if (p.Tun->AutoRoute) g.Tun.AutoRoute = *p.Tun->AutoRoute;
    if (p.Tun->RouteAddress) g.Tun.RouteAddress = *p.Tun->RouteAddress;
  }
}

namespace {
std::mutex g_trace_mu;
std::function<void(std::string_view)> g_trace;
// The callback runs with the mutex held, so it must not call SetListenerTrace, which would wait
// for the same mutex.
void Trace(std::string_view step) {
  std::lock_guard lock(g_trace_mu);
  if (g_trace) g_trace(step);
}
}  // namespace

// An empty function turns tracing off. Once this returns, the previous callback is no longer
// running and will not be called again, so what it refers to may be released.
void SetListenerTrace(std::function<void(std::string_view step)> trace) {
  std::lock_guard lock(g_trace_mu);
  g_trace = std::move(trace);
}

// Brings the listeners in line with the current configuration, and does nothing until
// startListener has set its flag and a configuration exists. setupConfig, updateConfig and
// startListener reach it under the control lock, so their runs do not overlap.
void UpdateListeners() {
  auto& st = State();
  std::shared_ptr<config::Config> cfg;
  {
    // The mutex covers just the copy of the pointer. The copy keeps this configuration alive while
    // listeners are opened, even if another one becomes current.
    std::lock_guard lock(st.mu);
    cfg = st.current;
  }
  if (!st.listeners_started || !cfg) return;
  const config::General& g = cfg->General;
  auto tunnel = tunnel::DefaultTunnel();
  // The LAN lists and bind settings come first: a named inbound opened
  // before them would accept connections under the previous lists.
  listener::SetAllowLan(g.AllowLan);
  listener::SetBindAddress(g.BindAddress);
  adapter::inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  adapter::inbound::SetAllowedIPs(g.LanAllowedIPs);
  adapter::inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
  Trace("lan and bind settings");
  listener::PatchInboundListeners(
      std::map<std::string, std::shared_ptr<constant::InboundListener>>(cfg->Listeners.begin(),
                                                                        cfg->Listeners.end()),
      tunnel, true);
  Trace("named inbounds");
  // The settings are passed again on each run, whether or not they changed, so a patch of one port
  // goes through this whole sequence.
  listener::ReCreateHTTP(static_cast<int>(g.Port), tunnel);
  listener::ReCreateSocks(static_cast<int>(g.SocksPort), tunnel);
  listener::ReCreateRedir(static_cast<int>(g.RedirPort), tunnel);
  listener::ReCreateTProxy(static_cast<int>(g.TProxyPort), tunnel);
  listener::ReCreateMixed(static_cast<int>(g.MixedPort), tunnel);
  listener::ReCreateShadowSocks(g.ShadowSocksConfig, tunnel);
  listener::ReCreateVmess(g.VmessConfig, tunnel);
  Trace("fixed listeners");
  // These two run after the last trace step, so "fixed listeners" does not mean that the TUN
  // device is up.
  listener::ReCreateTuic(g.TuicServer, tunnel);
  listener::ReCreateTun(g.Tun, tunnel);
}

namespace {

// Loads the engine's configuration file and makes it current. If the file does not parse, the
// built-in defaults are applied in its place and the parse error is still returned, so an error
// here does not mean that the previous configuration is still running.
Status SetupConfig(const SetupParams& params) {
  auto& st = State();
  constant::SetDefaultTestURL(params.TestURL);
  const std::string path =
      constant::EnginePath().Resolve(constant::EnginePath().Config());
  auto parsed = executor::ParseWithPath(path);
  Status result;
  std::shared_ptr<config::Config> cfg;
  if (parsed) {
    cfg = *parsed;
  } else {
    result = Fail(parsed.error());
    config::RawConfig raw = config::DefaultRawConfig();
    auto fallback = config::ParseRawConfig(raw);
    if (!fallback) {
      log::Errorln("[APP] the built-in defaults do not parse: {}", fallback.error());
      // With no configuration to apply, the current one stays, though the test URL set above
      // remains changed.
      return result;
    }
    cfg = *fallback;
  }
  {
    std::lock_guard lock(st.mu);
    // Stored before UpdateListeners, which takes its configuration from here and would otherwise
    // work from the previous one.
    st.current = cfg;
  }
  hub::ApplyConfig(cfg);
  // Follows ApplyConfig, so that the saved choices go to the proxies the tunnel holds after the
  // apply.
  executor::PatchSelectGroup(tunnel::ProxiesWithProviders(), params.SelectedMap);
  UpdateListeners();
  return result;
}

// Touches no engine state, which is why it can be registered without the control lock.
boost::asio::awaitable<void> HandleForceGC(Request r) {
  log::Infoln("[APP] request force GC");
  r.Success(true);
  co_return;
}

boost::asio::awaitable<void> HandleShutdown(Request r) {
  listener::StopListener();
  executor::Shutdown();
  // Lets a later initUlmora set the home directory again.
  State().initialised.store(false);
  r.Success(true);
  co_return;
}

// Replies false to malformed parameters and leaves the state as it was. The home directory is
// taken from the first successful call alone: a second call with another "home-dir" replies true
// and keeps the first, until a shutdown clears the flag.
boost::asio::awaitable<void> HandleInit(Request r) {
  auto v = ParseDataText(r.data());
  if (!v || !(v->is_object() || v->is_null())) {
    r.Success(false);
    co_return;
  }
  std::string home;
  if (v->is_object()) {
    if (const auto* h = FindKey(v->get_object(), "home-dir")) {
      if (!h->is_string() && !h->is_null()) {
        r.Success(false);
        co_return;
      }
      if (h->is_string()) home = std::string(h->get_string());
    }
    // The version is checked for its type and not used further; a wrong type fails before anything
    // is set.
    if (const auto* ver = FindKey(v->get_object(), "version"); ver && !ver->is_null() && !ver->is_int64()) {
      r.Success(false);
      co_return;
    }
  }
  auto& st = State();
  if (!st.initialised.load()) {
    // Set before the flag, so getIsInit, which takes no lock, cannot report true while the home
    // directory is still unset. A missing or null "home-dir" passes empty text.
    constant::EnginePath().SetHomeDir(home);
    st.initialised.store(true);
  }
  r.Success(st.initialised.load());
}

boost::asio::awaitable<void> HandleGetIsInit(Request r) {
  r.Success(State().initialised.load());
  co_return;
}

// The reply is a text with code 0 in either case: empty for success, otherwise the error message.
boost::asio::awaitable<void> HandleSetupConfig(Request r) {
  SetupParams params;
  // Preset because DecodeSetupParams leaves the URL alone when "test-url" is absent or null.
  params.TestURL = std::string(constant::kBuiltinTestURL);
  if (auto st = DecodeSetupParams(TextOf(r.data()), params); !st) {
    log::Errorln("unmarshalRawConfig error {}", st.error());
    // A fresh record, since params may be half filled. The engine still gets a configuration, and
    // the reply carries the decoding error whatever this setup returns.
    SetupParams defaults;
    defaults.TestURL = std::string(constant::kBuiltinTestURL);
    (void)SetupConfig(defaults);
    r.Success(json::string(st.error().Message()));
    co_return;
  }
  auto st = SetupConfig(params);
  r.Success(json::string(st ? std::string() : st.error().Message()));
}

// Decodes the whole patch, applies it to a copy of the current configuration, then refreshes the
// listeners. The control lock matters between reading and storing st.current: a setupConfig
// finishing in between would have its configuration overwritten.
boost::asio::awaitable<void> HandleUpdateConfig(Request r) {
  if (!r.data().is_string()) {
    // ParseDataText fails for anything but a string, so reading its error here is valid; the call
    // is made for its message.
    r.Success(json::string(ParseDataText(r.data()).error().Message()));
    co_return;
  }
  auto p = DecodeUpdateParams(TextOf(r.data()));
  if (!p) {
    r.Success(json::string(p.error().Message()));
    co_return;
  }
  auto& st = State();
  std::shared_ptr<config::Config> cfg;
  {
    std::lock_guard lock(st.mu);
    cfg = st.current;
  }
  if (!cfg) {
    r.Success(json::string("no configuration has been set up"));
    co_return;
  }
  {
    // The patch replaces the current configuration with a changed copy, so
    // a reader never sees one half patched.
    auto patched = std::make_shared<config::Config>(*cfg);
    // Done outside the mutex, which is then held just for the pointer swap, so readers do not wait
    // while settings are applied.
    ApplyUpdate(*patched, *p);
    std::lock_guard lock(st.mu);
    st.current = patched;
  }
  UpdateListeners();
  r.Success(json::string());
}

// Returns the content of a file, not the configuration in use, so changes made through
// updateConfig do not show. Failures go out with code -1: a path or read error as a record with
// Op, Path and Err, a parse error with Err alone.
boost::asio::awaitable<void> HandleGetConfig(Request r) {
  auto path = SafePath(TextOf(r.data()));
  Result<std::string> bytes = path ? config::ReadConfigFile(*path) : Result<std::string>(Fail(path.error()));
  if (!bytes) {
    r.Error(json::object{{"Op", "open"}, {"Path", TextOf(r.data())}, {"Err", bytes.error().Message()}});
    co_return;
  }
  auto raw = config::UnmarshalRawConfig(*bytes);
  if (!raw) {
    r.Error(json::object{{"Err", raw.error().Message()}});
    co_return;
  }
  r.Success(config::RawConfigJson(*raw));
}

boost::asio::awaitable<void> HandleValidateConfig(Request r) {
  auto path = SafePath(TextOf(r.data()));
  if (!path) {
    r.Success(json::string(path.error().Message()));
    co_return;
  }
  // The same read and parse as setupConfig (without applying anything), so
  // that a file passed here is not refused there.
  auto parsed = executor::ParseWithPath(*path);
  // An invalid file is still a reply with code 0; the caller tells the outcome by whether the text
  // is empty.
  r.Success(json::string(parsed ? std::string() : parsed.error().Message()));
}

boost::asio::awaitable<void> HandleStartListener(Request r) {
  // Set first, because UpdateListeners returns at once without it. If no configuration exists yet
  // the reply is still true, and the next setupConfig opens the listeners.
  State().listeners_started = true;
  UpdateListeners();
  component::resolver::ResetConnection();
  r.Success(true);
  co_return;
}

boost::asio::awaitable<void> HandleStopListener(Request r) {
  // Cleared so that a later setupConfig or updateConfig does not open the listeners again.
  State().listeners_started = false;
  listener::StopListener();
  component::resolver::ResetConnection();
  r.Success(true);
  co_return;
}

}  // namespace

// The four methods registered with false change no engine state and can answer while a long setup
// holds the control lock. A handler that writes to State() belongs under the lock.
void RegisterConfigHandlers(MethodTable& table) {
  table.Add("forceGc", Method{false, HandleForceGC});
  // Locked like the other life-cycle methods, so it never runs in the middle
  // of an apply or a listener change.
  table.Add("shutdown", Method{true, HandleShutdown});
  table.Add("initUlmora", Method{true, HandleInit});
  table.Add("getIsInit", Method{false, HandleGetIsInit});
  table.Add("setupConfig", Method{true, HandleSetupConfig});
  table.Add("updateConfig", Method{true, HandleUpdateConfig});
  table.Add("getConfig", Method{false, HandleGetConfig});
  table.Add("validateConfig", Method{false, HandleValidateConfig});
  table.Add("startListener", Method{true, HandleStartListener});
  table.Add("stopListener", Method{true, HandleStopListener});
}

}  // namespace tarvok::core::detail
