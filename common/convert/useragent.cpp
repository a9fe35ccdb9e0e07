/*
 * Makes up browser-like request details: host names in the style of content-delivery domains, and
 * user agent strings. The agent list is built on first use and shared from then on, while a host
 * name is assembled afresh on each call from UUID bytes and a fixed suffix. Both draws pick their
 * entry through the same index helper. Filling in request headers draws an agent only when the
 * caller has not set one.
 */
#include "common/convert/useragent.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/convert/base64.h"
#include "common/utils/random.h"
#include "common/utils/uuid.h"

namespace tarvok::common::convert {
namespace {

// The size must match the number of entries: a larger one would leave empty views at the end, and
// RandHost could then draw a name without a domain.
constexpr std::array<std::string_view, 20> kHostSuffixes = {
    ".cloudfront.net",        ".akamaized.net",       ".azureedge.net",
    ".fastly.net",            ".cdn77.org",           ".b-cdn.net",
    ".edgekey.net",           ".edgesuite.net",       ".llnwd.net",
    ".kxcdn.com",             ".cachefly.net",        ".stackpathcdn.com",
    ".blob.core.windows.net", ".storage.googleapis.com", ".r2.dev",
    ".digitaloceanspaces.com", ".backblazeb2.com",    ".wasabisys.com",
    "-cdn.jsdelivr.net",      "-s3.amazonaws.com",
};

// The list is generated rather than typed out: what matters to a server
// looking at it is a plausible spread of platforms and versions, and a
// generator keeps that spread (191 Windows, 54 Linux, 5 Macintosh; majors
// 5 to 70) exact and every entry distinct.
std::vector<std::string> MakeUserAgents() {
  constexpr std::array<std::string_view, 7> kWindows = {
      "Windows NT 10.0; Win64; x64", "Windows NT 6.1; WOW64", "Windows NT 6.1; Win64; x64",
      "Windows NT 6.3; Win64; x64",  "Windows NT 6.2; WOW64", "Windows NT 6.1",
      "Windows NT 5.1",
  };
  constexpr std::array<std::string_view, 2> kLinux = {"X11; Linux x86_64", "X11; Linux i686"};
  constexpr std::array<std::string_view, 5> kMac = {
      "Macintosh; Intel Mac OS X 10_13_4", "Macintosh; Intel Mac OS X 10_12_6",
      "Macintosh; Intel Mac OS X 10_11_6", "Macintosh; Intel Mac OS X 10_10_5",
      "Macintosh; Intel Mac OS X 10_9_5",
  };
  auto agent = [](std::string_view platform, int major, int build, int patch) {
    return fmt::format(
        "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.{}.{} Safari/537.36",
        platform, major, build, patch);
  };
  // A build number that grows with the major version, as the real ones do.
  auto build_of = [](int major) { return 300 + (major - 5) * 47; };
  std::vector<std::string> out;
  out.reserve(250);
  out.push_back(agent(kWindows[0], 65, 3325, 162));
  out.push_back(agent(kWindows[1], 45, 2454, 85));
  for (int i = 0; i < 189; ++i) {
    // 7 shares no factor with 66, so the majors run through all of 5 to 70 before repeating. For i
    // = 10: 70 % 66 = 4 gives major 9, build 488, patch 20.
    int major = 5 + (i * 7) % 66;
    out.push_back(agent(kWindows[i % kWindows.size()], major, build_of(major), 10 + i));
  }
  for (int i = 0; i < 54; ++i) {
    // 11 divides 66, so only six majors occur (5, 16, 27, 38, 49, 60); the patch, 20 + i, is what
    // keeps entries distinct.
    int major = 5 + (i * 11) % 66;
    out.push_back(agent(kLinux[i % kLinux.size()], major, build_of(major), 20 + i));
  }
  for (int i = 0; i < 5; ++i) {
    int major = 60 + i * 2;
    out.push_back(agent(kMac[i], major, build_of(major), 30 + i));
  }
  return out;
}

// n must not be 0, as the remainder would be undefined.
size_t RandomIndex(size_t n) { return static_cast<size_t>(utils::FastRandomUint64() % n); }

}  // namespace

std::span<const std::string_view> HostSuffixList() { return kHostSuffixes; }

std::span<const std::string> UserAgentList() {
  // Initialized once even under concurrent first calls; the returned span stays valid because the
  // vector is never changed.
  static const std::vector<std::string> list = MakeUserAgents();
  return list;
}

std::string RandHost() {
  std::string s;
  // Eight characters survive the removal of "-" and "_" from 22 in all but
  // astronomically rare draws; drawing again covers those.
  do {
    auto bytes = utils::NewUUIDV4().Bytes();
    s = EncodeBase64URLRaw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::erase_if(s, [](char c) { return c == '-' || c == '_'; });
  } while (s.size() < 8);
  // At least eight characters keep both substr offsets in range. "abcdefghijklmnopqrstuv" gives
  // "abc---gh-opqrstuv".
  std::string out = s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8);
  out += kHostSuffixes[RandomIndex(kHostSuffixes.size())];
  return out;
}

std::string RandUserAgent() {
  auto list = UserAgentList();
  return list[RandomIndex(list.size())];
}

void SetUserAgent(HeaderMap& headers) {
  auto is_ua = [](const std::string& name) {
    // The length test comes first because std::equal reads as many characters from the literal as
    // name has.
    return name.size() == 10 &&
           std::equal(name.begin(), name.end(), "user-agent", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  for (const auto& [name, values] : headers) {
    if (is_ua(name) && !values.empty() && !values.front().empty()) return;
  }
  // The map's keys are case-sensitive, so an empty "user-agent" would otherwise remain beside the
  // new "User-Agent".
  std::erase_if(headers, [&](const auto& entry) { return is_ua(entry.first); });
  headers["User-Agent"] = {RandUserAgent()};
}

}  // namespace tarvok::common::convert
