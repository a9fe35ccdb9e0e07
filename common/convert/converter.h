// Subscription text to proxy option maps. Subscriptions are often published
// as share links, one URL per line (ss://, vmess://, trojan:// ...), the
// whole text usually base64-encoded. Each link the converter understands
// becomes one map of the shape of a "proxies" entry, which the proxy parser
// then decodes weakly typed: so ports are texts here, numbers taken from
// VMess JSON are floating point, and Hysteria's key is "auth_str".
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "lib/runtime/error.h"

namespace tarvok::common::convert {

// One map per accepted link, in line order. Links that cannot be used are
// skipped; fails with "convert v2ray subscribe error: format invalid" when
// none gives a proxy. Names are made unique within the call ("HK", "HK-01",
// "HK-02"). Keeps no state between calls. Appends to `warnings`, with
// either outcome, one line for each VMess or VLESS link refused for a
// reason worth telling ("error:<why> line:<link, credentials masked>"),
// for the caller to log.
Result<std::vector<boost::json::object>> ConvertsV2Ray(std::string_view payload,
                                                       std::vector<std::string>& warnings);

// The decoding of a base64 text (standard alphabet, padded or not, line
// breaks allowed); the input unchanged when it is not one.
std::string DecodeBase64(std::string_view bytes);

// A text whose length is a multiple of 4 as padded standard, then padded
// URL-safe base64; any other as unpadded standard, then unpadded URL-safe.
// Fails with "invalid base64-encoded string".
Result<std::string> TryDecodeBase64(std::string_view text);

namespace detail {

// Unpadded, then padded standard base64.
Result<std::string> TryDecodeStdBase64(std::string_view bytes);
// "+" to "-" and "/" to "_".
std::string UrlSafe(std::string_view text);
// Unpadded URL-safe base64; "" when that fails.
std::string DecodeUrlSafe(std::string_view text);

// Names given so far in one conversion, with how often each was repeated.
using NameRegistry = std::unordered_map<std::string, int>;
// name the first time, then "name-01", "name-02" ...
std::string UniqueName(NameRegistry& registry, const std::string& name);

// Whether the Shadowsocks client takes method with password: a known
// method, and for the 2022 methods base64 keys of the method's key size
// (several keys separated by ":").
bool ShadowsocksCipherAccepts(std::string_view method, std::string_view password);

// line with the user part of its authority (or the whole authority when it
// was base64) replaced by "******", for log lines: links carry passwords and
// user ids there.
std::string RedactLink(std::string_view line, bool whole_authority);

}  // namespace detail

}  // namespace tarvok::common::convert
