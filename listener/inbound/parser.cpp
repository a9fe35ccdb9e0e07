#include "listener/inbound/parser.h"

#include <string_view>

#include <fmt/format.h>

#include "common/structure/decoder.h"
#include "listener/inbound/local.h"

namespace tarvok::listener::inbound {
namespace {

namespace structure = common::structure;

// Kinds of the listeners section that need a protocol server or front end
// this build does not carry yet.
constexpr std::string_view kNotBuilt[] = {"tun",  "shadowsocks", "vmess",     "vless",
                                          "trojan", "tuic",      "hysteria2", "anytls",
                                          "mieru"};

template <typename Option>
Result<Option> DecodeOption(const boost::json::object& mapping, Option option) {
  auto decoder = structure::NewDecoder({.TagKey = "inbound",
                                        .WeaklyTyped = true,
                                        .KeyReplacer = &structure::DefaultKeyReplacer()});
  if (Status st = decoder.Decode(mapping, &option); !st) return Fail(st.error());
  return option;
}

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> ParseListener(
    const boost::json::object& mapping) {
  const boost::json::value* type_value = mapping.if_contains("type");
  if (!type_value || !type_value->is_string()) return Fail("missing type");
  std::string_view type = type_value->get_string();
  if (type == "http") {
    auto option = DecodeOption(mapping, HTTPOption{});
    if (!option) return Fail(option.error());
    return NewHTTP(std::move(*option));
  }
  if (type == "socks" || type == "mixed") {
    SocksOption preset;
    preset.UDP = true;
    auto option = DecodeOption(mapping, std::move(preset));
    if (!option) return Fail(option.error());
    return type == "socks" ? NewSocks(std::move(*option)) : NewMixed(std::move(*option));
  }
  if (type == "redir") {
    auto option = DecodeOption(mapping, RedirOption{});
    if (!option) return Fail(option.error());
    return NewRedir(std::move(*option));
  }
  if (type == "tproxy") {
    TProxyOption preset;
    preset.UDP = true;
    auto option = DecodeOption(mapping, std::move(preset));
    if (!option) return Fail(option.error());
    return NewTProxy(std::move(*option));
  }
  if (type == "tunnel") {
    auto option = DecodeOption(mapping, TunnelOption{});
    if (!option) return Fail(option.error());
    return NewTunnel(std::move(*option));
  }
  for (std::string_view known : kNotBuilt) {
    if (type == known) return Fail(fmt::format("inbound type {} is not available", type));
  }
  return Fail(fmt::format("unsupport proxy type: {}", type));
}

}  // namespace tarvok::listener::inbound
