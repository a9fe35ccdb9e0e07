/*
 * Turns one tunnel entry into a Tunnel and back into JSON. CustomDecode sends a string through
 * ParseTunnel, which splits, trims and checks it, and decodes any other value as a mapping through
 * a private record. The helpers work on views into the caller's text; only the finished Tunnel
 * owns its strings.
 */
#include "listener/config/tunnel.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

namespace tarvok::listener::config {

namespace json = boost::json;
namespace structure = common::structure;

namespace {

// The mapping form is read through a record of its own, so that reading it
// does not come back to the text form.
struct TunnelMapping {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
};
TARVOK_RECORD(TunnelMapping,
              (Network, "network"),
              (Address, "address"),
              (Target, "target"),
              (Proxy, "proxy"))

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Blank input has to leave here, because substr would throw if given npos as its start.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Keeps empty pieces, so n separators give n + 1 parts: "a,,b" yields "a", "" and "b", and empty
// text yields one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// host ":" port, with an IPv6 host in brackets; the port need not be a
// number. Missing ports and surplus colons fail.
bool SplitsAsHostPort(std::string_view s) {
  // Splitting at the last colon lets "[::1]:53" pass with its brackets around the host, while a
  // bare "::1:53" leaves the host "::1" and is refused below for its colon.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // Also catches a missing bracket, since npos never equals the last index.
    if (close != host.size() - 1) return false;
    host = host.substr(1, host.size() - 2);
    if (port.find_first_of("[]") != std::string_view::npos) return false;
    return true;
  }
  if (host.find(':') != std::string_view::npos) return false;
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  return true;
}

}  // namespace

Result<Tunnel> ParseTunnel(std::string_view text) {
  std::vector<std::string_view> parts = Split(text, ',');
  for (auto& p : parts) p = Trim(p);
  if (parts.size() != 3 && parts.size() != 4) {
    return Fail(fmt::format("invalid tunnel config {}", text));
  }
  Tunnel t;
  // Only the comma parts were trimmed, so "tcp / udp" fails on the piece "tcp ". An empty network
  // part fails too, as one empty piece.
  for (std::string_view piece : Split(parts[0], '/')) {
    if (piece != "tcp" && piece != "udp") return Fail(fmt::format("invalid tunnel network {}", piece));
    t.Network.emplace_back(piece);
  }
  for (size_t i = 1; i <= 2; ++i) {
    if (!SplitsAsHostPort(parts[i])) {
      return Fail(fmt::format("invalid tunnel target or address {}", parts[i]));
    }
  }
  t.Address = parts[1];
  t.Target = parts[2];
  if (parts.size() == 4) t.Proxy = parts[3];
  return t;
}

Status CustomDecode(const structure::DecodeContext& ctx, std::string_view path,
                    const json::value& src, Tunnel& out) {
  if (src.is_string()) {
    auto t = ParseTunnel(src.get_string());
    if (!t) return Fail(t.error());
    out = std::move(*t);
    return {};
  }
  TunnelMapping m;
  // Decoding into a local first leaves out unchanged when the mapping is refused.
  if (Status st = structure::DecodeValue(ctx, path, src, m); !st) return st;
  out = Tunnel{std::move(m.Network), std::move(m.Address), std::move(m.Target), std::move(m.Proxy)};
  return {};
}

json::value CustomEncode(const Tunnel& t) {
  json::object obj;
  // Starts as an array, so a tunnel without networks is written as [] and not as null.
  json::array network;
  for (const auto& n : t.Network) network.emplace_back(n);
  obj["Network"] = std::move(network);
  obj["Address"] = t.Address;
  obj["Target"] = t.Target;
  obj["Proxy"] = t.Proxy;
  return obj;
}

}  // namespace tarvok::listener::config
