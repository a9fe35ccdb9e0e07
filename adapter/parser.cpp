/*
 * Turns one configuration entry into a usable proxy. ParseProxy reads the type, BuildAdapter
 * decodes the entry into that type's option record and calls its constructor, and SmuxOption
 * decides whether a multiplexing layer goes on top. The result is then put into
 * AutoCloseProxyAdapter and that into a Proxy. Errors at each step are returned unchanged and end
 * the parse. The wrapper's lifetime is its reference count: dialed connections take a share of it,
 * and its destructor closes the adapter if nobody did so before.
 */
#include "adapter/parser.h"

#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/json/value.hpp>

#include "adapter/outbound/anytls.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/singmux/singmux.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/shadowsocksr.h"
#include "adapter/outbound/snell.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/hysteria2.h"
#include "adapter/outbound/mieru.h"
#include "adapter/outbound/ssh.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/tuic.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "adapter/outbound/wireguard/wireguard.h"
#include "common/structure/decoder.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::adapter {

namespace outbound {
// The decoding forms of the built-ins' entries: the common keys at the top
// level, then the name.
struct DirectEntry : BasicOption {  // also the dns entry
  std::string Name;
};
TARVOK_RECORD(DirectEntry, (embed, BasicOption), (Name, "name"))
TARVOK_RECORD(RejectOption, (Name, "name"))
}  // namespace outbound

namespace {

namespace structure = common::structure;
using ProxyAdapterPtr = std::shared_ptr<constant::ProxyAdapter>;

// Instances must be owned by a shared_ptr, since the dial and listen methods and Hold call
// shared_from_this, which throws std::bad_weak_ptr otherwise. NewAutoCloseProxyAdapter takes care
// of that.
class AutoCloseProxyAdapter final : public constant::ProxyAdapter,
                                    public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  ~AutoCloseProxyAdapter() override {
    // After an explicit Close there is nothing left to do, and the adapter is simply released with
    // the members.
    if (closed_) return;
    // A destructor never blocks: the close runs on a worker.
    auto current = lib::runtime::CurrentExecutor();
    // The last reference may be dropped on a thread without a current executor; the default
    // runtime then supplies one.
    auto ex = current ? *current : lib::runtime::Runtime::Default().Next();
    // The task takes over the adapter pointer because this wrapper is gone by the time it runs. It
    // must not capture this.
    boost::asio::post(ex, [adapter = std::move(adapter_)] {
      log::Debugln("Closing outdated proxy [{}]", adapter->Name());
      (void)adapter->Close();
    });
  }

  std::string Addr() const override { return adapter_->Addr(); }
  Status Close() override {
    // call_once makes concurrent callers wait for the first one to finish, so close_status_ is
    // fully written before anyone reads it, and later calls return the same status.
    std::call_once(close_once_, [this] {
      log::Debugln("Closing outdated proxy [{}]", adapter_->Name());
      // Set before the adapter's Close runs; the destructor reads it to decide whether a close
      // still has to be posted.
      closed_ = true;
      close_status_ = adapter_->Close();
    });
    return close_status_;
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    // The coroutine frame holds the wrapper for the length of the dial. Without this, a proxy
    // dropped from the tables during the await could be destroyed and closed before Hold is
    // reached.
    auto self = shared_from_this();
    auto dialing = adapter_->DialContext(std::move(ctx), std::move(m));
    auto c = co_await std::move(dialing);
    // Only a successful dial yields a connection to hold; a failed one leaves no reference behind.
    if (c) Hold(c->get());
    co_return c;
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> d,
      std::shared_ptr<constant::Metadata> m) override {
    // Keeps the wrapper alive across the await, as in DialContext.
    auto self = shared_from_this();
    auto dialing = adapter_->DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
    auto c = co_await std::move(dialing);
    if (c) Hold(c->get());
    co_return c;
  }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    // Packet connections follow the same rule as streams: self covers the time until the listen
    // ends, Hold the time after it.
    auto self = shared_from_this();
    auto listening = adapter_->ListenPacketContext(std::move(ctx), std::move(m));
    auto c = co_await std::move(listening);
    if (c) Hold(c->get());
    co_return c;
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> d,
      std::shared_ptr<constant::Metadata> m) override {
    auto self = shared_from_this();
    auto listening = adapter_->ListenPacketWithDialer(std::move(ctx), std::move(d), std::move(m));
    auto c = co_await std::move(listening);

    if (c) Hold(c->get());
    co_return c;
  }
  Result<boost::json::object> ToJSON() const override { return adapter_->ToJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> c,
      std::shared_ptr<constant::Metadata> m) override {
    // A plain forward and not a coroutine, so it takes no reference to the wrapper; the caller has
    // to keep that for as long as the awaitable runs.
    return adapter_->StreamConnContext(std::move(ctx), std::move(c), std::move(m));
  }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::NetWork SupportWithDialer() const override { return adapter_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

 private:
  // The connection keeps this wrapper, and so the adapter, open while it
  // lives.
  template <typename C>
  void Hold(C* conn) {
    // A cross-cast, since RefAdder is looked for on the connection's dynamic type. A connection
    // that does not implement it is handed out without a reference to the wrapper.
    if (auto* r = dynamic_cast<outbound::RefAdder*>(conn)) r->AddRef(shared_from_this());
  }

  ProxyAdapterPtr adapter_;
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
  // Written only inside close_once_; read it after call_once has returned.
  Status close_status_;
};

// One option set shared by all entry types, built on first use. Weak typing lets a routing-mark of
// "7" fill a number, and the key replacer lets interface_name stand for interface-name.
const structure::DecoderOption& ProxyDecoderOption() {
  static const structure::DecoderOption o{.TagKey = "proxy",
                                          .WeaklyTyped = true,
                                          .KeyReplacer = &structure::DefaultKeyReplacer()};
  return o;
}

template <typename T>
Result<T> DecodeEntry(const boost::json::object& mapping) {
  // Value-initialised, so an optional key that the entry leaves out keeps the record's default.
  T out{};
  auto st = structure::NewDecoder(ProxyDecoderOption()).Decode(mapping, &out);
  if (!st) return Fail(st.error());
  return out;
}

// Decodes the entry into T and hands it to the type's constructor.
template <typename T, typename Adapter>
Result<ProxyAdapterPtr> BuildTyped(const boost::json::object& mapping,
                                   Result<std::shared_ptr<Adapter>> (*make)(const T&)) {
  // The constructor runs only on a fully decoded record. T has to be named by the caller, while
  // Adapter is deduced from the function pointer.
  auto option = DecodeEntry<T>(mapping);
  if (!option) return Fail(option.error());
  auto adapter = make(*option);
  if (!adapter) return Fail(adapter.error());
  return ProxyAdapterPtr(std::move(*adapter));
}

// The three built-ins come first and are written out because their constructors return an adapter
// directly instead of a Result, which does not fit BuildTyped.
Result<ProxyAdapterPtr> BuildAdapter(const std::string& type, const boost::json::object& mapping) {
  if (type == "direct") {
    auto e = DecodeEntry<outbound::DirectEntry>(mapping);
    if (!e) return Fail(e.error());
    // The cast takes just the BasicOption part out of the decoded entry, as DirectOption holds it
    // as a member and not as a base.
    return ProxyAdapterPtr(outbound::NewDirectWithOption(
        outbound::DirectOption{.Basic = static_cast<outbound::BasicOption&>(*e), .Name = e->Name}));
  }
  if (type == "dns") {
    auto e = DecodeEntry<outbound::DirectEntry>(mapping);
    if (!e) return Fail(e.error());
    return ProxyAdapterPtr(outbound::NewDnsWithOption(
        outbound::DnsOption{.Basic = static_cast<outbound::BasicOption&>(*e), .Name = e->Name}));
  }
  if (type == "reject") {
    auto e = DecodeEntry<outbound::RejectOption>(mapping);
    if (!e) return Fail(e.error());
    return ProxyAdapterPtr(outbound::NewRejectWithOption(*e));
  }
  if (type == "http") return BuildTyped<outbound::HttpOption>(mapping, &outbound::NewHttp);
  if (type == "socks5") return BuildTyped<outbound::Socks5Option>(mapping, &outbound::NewSocks5);
  if (type == "ssh") return BuildTyped<outbound::SshOption>(mapping, &outbound::NewSsh);
  if (type == "trojan") return BuildTyped<outbound::TrojanOption>(mapping, &outbound::NewTrojan);
  if (type == "mieru") return BuildTyped<outbound::MieruOption>(mapping, &outbound::NewMieru);
  if (type == "hysteria") return BuildTyped<outbound::HysteriaOption>(mapping, &outbound::NewHysteria);
  if (type == "hysteria2") {
    return BuildTyped<outbound::Hysteria2Option>(mapping, &outbound::NewHysteria2);
  }
  if (type == "tuic") return BuildTyped<outbound::TuicOption>(mapping, &outbound::NewTuic);
  if (type == "anytls") return BuildTyped<outbound::AnyTLSOption>(mapping, &outbound::NewAnyTLS);
  if (type == "ssr") {
    return BuildTyped<outbound::ShadowSocksROption>(mapping, &outbound::NewShadowSocksR);
  }
  if (type == "snell") return BuildTyped<outbound::SnellOption>(mapping, &outbound::NewSnell);
  if (type == "vless") return BuildTyped<outbound::VlessOption>(mapping, &outbound::NewVless);
  if (type == "vmess") return BuildTyped<outbound::VmessOption>(mapping, &outbound::NewVmess);
  if (type == "wireguard") {
    // The cast spells out the one-argument signature, so that the function pointer BuildTyped
    // expects is selected explicitly.
    return BuildTyped<outbound::WireGuardOption>(
        mapping, static_cast<Result<std::shared_ptr<outbound::WireGuard>> (*)(const outbound::WireGuardOption&)>(
                     &outbound::NewWireGuard));
  }
  if (type == "ss") {
    return BuildTyped<outbound::ShadowSocksOption>(mapping, &outbound::NewShadowSocks);
  }
  return Fail(Errorf("unsupport proxy type: {}", type));
}

// The entry's "smux" map when it asks for stream multiplexing; only a map
// counts.
Result<std::optional<outbound::SingMuxOption>> SmuxOption(const boost::json::object& mapping) {
  auto it = mapping.find("smux");
  if (it == mapping.end() || !it->value().is_object()) return std::nullopt;
  // The map is decoded before Enabled is looked at, so a malformed smux map fails the whole entry
  // even when it says enabled is false.
  auto opt = DecodeEntry<outbound::SingMuxOption>(it->value().get_object());
  if (!opt) return Fail(opt.error());
  if (!opt->Enabled) return std::nullopt;
  return *opt;
}

}  // namespace

ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter) {
  // make_shared also sets up the weak reference that shared_from_this depends on.
  return std::make_shared<AutoCloseProxyAdapter>(std::move(adapter));
}

Result<std::shared_ptr<Proxy>> ParseProxy(const boost::json::object& mapping) {
  auto it = mapping.find("type");
  if (it == mapping.end() || !it->value().is_string()) return Fail("missing type");
  const std::string type(it->value().get_string());
  auto adapter = BuildAdapter(type, mapping);
  if (!adapter) return Fail(adapter.error());
  auto smux = SmuxOption(mapping);
  if (!smux) return Fail(smux.error());
  if (*smux) {
    // The adapter is passed as a copy of the pointer and not moved, because the failure branch
    // still needs it.
    auto wrapped = outbound::NewSingMux(**smux, *adapter);
    // The self-closing wrapper is not in place yet, so the adapter built above is closed by hand;
    // the error returned is the multiplexer's, not that of the Close.
    if (!wrapped) {
      (void)(*adapter)->Close();
      return Fail(wrapped.error());
    }
    *adapter = std::move(*wrapped);
  }
  // The self-closing wrapper goes outside the multiplexer: connections then hold the whole stack,
  // and the final Close enters at its top layer.
  return NewProxy(NewAutoCloseProxyAdapter(std::move(*adapter)));
}

}  // namespace tarvok::adapter
