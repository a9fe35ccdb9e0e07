// Browser-looking details for outbound transports that imitate ordinary web
// traffic: a random CDN-style host name and desktop browser user agents.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::common::convert {

// Host-name suffixes of public content-delivery and cloud-storage domains,
// each beginning with "." or "-".
std::span<const std::string_view> HostSuffixList();
// 250 desktop user agents of one WebKit-based browser family.
std::span<const std::string> UserAgentList();

// A random host name shaped like a CDN endpoint: "abc---de-fghijklm" plus a
// suffix of HostSuffixList. From the fast random source (not a secret).
std::string RandHost();
// An entry of UserAgentList, drawn uniformly.
std::string RandUserAgent();

// Request headers by name, each with its values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
// Sets "User-Agent" to RandUserAgent unless the headers already carry a
// non-empty one (the name compared in any letter case).
void SetUserAgent(HeaderMap& headers);

}  // namespace tarvok::common::convert
