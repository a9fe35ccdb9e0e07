// One port forward of the configuration's "tunnels" list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/structure/record.h"

namespace tarvok::listener::config {

// Read from YAML either as the text "tcp/udp,127.0.0.1:5353,1.1.1.1:53[,proxy]"
// or as a mapping with the keys network, address, target and proxy. Written
// as JSON under the field names.
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// The text form: 3 or 4 comma-separated parts, each trimmed of white space;
// fails with "invalid tunnel config %s", "invalid tunnel network %s" or
// "invalid tunnel target or address %s".
Result<Tunnel> ParseTunnel(std::string_view text);

Status CustomDecode(const common::structure::DecodeContext& ctx, std::string_view path,
                    const boost::json::value& src, Tunnel& out);
boost::json::value CustomEncode(const Tunnel& t);

}  // namespace tarvok::listener::config
