/*
 * Turns one listeners entry into an inbound object of the kind its type names. ParseListener picks
 * an option record, presets the defaults that differ from the record's own, and hands both to
 * Build together with the kind's constructor. Build decodes the entry over the preset and passes
 * the result on. An error from any step is returned unchanged, and nothing starts listening here.
 */
#include "listener/inbound/parser.h"

#include <string_view>

#include <fmt/format.h>

#include "common/structure/decoder.h"
#include "listener/inbound/local.h"
#include "listener/inbound/mieru.h"
#include "listener/inbound/server.h"
#include "listener/inbound/tun.h"

namespace tarvok::listener::inbound {
namespace {

namespace structure = common::structure;

// Takes the preset by value and decodes into that copy, so a key absent from the entry keeps its
// preset value. On failure the half-filled copy is dropped.
template <typename Option>
Result<Option> DecodeOption(const boost::json::object& mapping, Option option) {
  auto decoder = structure::NewDecoder({.TagKey = "inbound",
                                        .WeaklyTyped = true,
                                        .KeyReplacer = &structure::DefaultKeyReplacer()});
  if (Status st = decoder.Decode(mapping, &option); !st) return Fail(st.error());
  return option;
}

// Option is deduced from the preset and must match what make accepts; a mismatch fails to compile.
template <typename Option, typename New>
Result<std::shared_ptr<constant::InboundListener>> Build(const boost::json::object& mapping,
                                                         Option preset, New make) {
  auto option = DecodeOption(mapping, std::move(preset));
  if (!option) return Fail(option.error());
  return make(std::move(*option));
}

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> ParseListener(
    const boost::json::object& mapping) {
  const boost::json::value* type_value = mapping.if_contains("type");
  if (!type_value || !type_value->is_string()) return Fail("missing type");
  // A view into mapping's own string, valid while the caller's object lives.
  std::string_view type = type_value->get_string();
  if (type == "http") return Build(mapping, HTTPOption{}, NewHTTP);
  if (type == "socks" || type == "mixed") {
    SocksOption preset;
    // Preset to true, so an entry that says nothing about UDP gets it.
    preset.UDP = true;
    // Both kinds decode the same record and differ only in the constructor chosen here.
    return Build(mapping, std::move(preset), type == "socks" ? NewSocks : NewMixed);
  }
  if (type == "redir") return Build(mapping, RedirOption{}, NewRedir);
  if (type == "tproxy") {
    TProxyOption preset;
    preset.UDP = true;
    return Build(mapping, std::move(preset), NewTProxy);
  }
  if (type == "tunnel") return Build(mapping, TunnelOption{}, NewTunnel);
  if (type == "tun") {
    TunOption preset;
    preset.DNSHijack = {"0.0.0.0:53"};
    return Build(mapping, std::move(preset), NewTun);
  }
  if (type == "shadowsocks") {
    ShadowSocksOption preset;
    preset.UDP = true;
    return Build(mapping, std::move(preset), NewShadowSocks);
  }
  if (type == "vmess") return Build(mapping, VmessOption{}, NewVmess);
  if (type == "vless") return Build(mapping, VlessOption{}, NewVless);
  if (type == "trojan") return Build(mapping, TrojanOption{}, NewTrojan);
  if (type == "tuic") {
    TuicOption preset;
    // These defaults must be in place before decoding; set afterwards, they would overwrite the
    // entry's own values.
    preset.MaxIdleTime = 15000;
    preset.AuthenticationTimeout = 1000;
    preset.ALPN = {"h3"};
    preset.MaxUdpRelayPacketSize = 1500;
    preset.CongestionController = "bbr";
    return Build(mapping, std::move(preset), NewTuic);
  }
  if (type == "hysteria2") return Build(mapping, Hysteria2Option{}, NewHysteria2);
  if (type == "anytls") return Build(mapping, AnyTLSOption{}, NewAnyTLS);
  if (type == "mieru") return Build(mapping, MieruOption{}, NewMieru);
  return Fail(fmt::format("unsupport proxy type: {}", type));
}

}  // namespace tarvok::listener::inbound
