/*
 * Turns the texts of proxy options into the values the transports use. One base64 decoder serves
 * both the ECH and the REALITY settings, and malformed text ends in an error instead of a partial
 * result. ECH parsing does no network work: it returns a callback that either hands out the
 * decoded list or looks one up when called. The remaining functions are independent of each other
 * and convert bandwidths to bytes per second, destinations to SOCKS bytes and server addresses to
 * resolved UDP addresses.
 */
#include "adapter/outbound/option.h"

#include <charconv>
#include <limits>

#include "common/net/hostport.h"
#include "component/resolver/resolver.h"

namespace tarvok::adapter::outbound {

namespace detail {
namespace {

// The two alphabets differ only in the characters for 62 and 63. "=" gives -1, so padding anywhere
// but at the stripped end makes decoding fail.
int Base64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes groups of four characters; `padded` demands a multiple of four with
// "=" filling the last group, otherwise no "=" may appear at all.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text, bool url, bool padded) {
  size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  // One character left over carries 6 bits, too few for a byte. Two or three left over give one or
  // two bytes: "QQ==" is cut to "QQ", whose 12 bits give 0x41 and four spare bits.
  if (data_len % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = Base64Value(text[i], url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits just written, so acc holds at most 6 bits between characters and 12 once
      // the next one is added.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> DecodeBase64Std(std::string_view text) {
  return DecodeBase64(text, false, true);
}
std::optional<std::vector<uint8_t>> DecodeBase64RawURL(std::string_view text) {
  return DecodeBase64(text, true, false);
}

}  // namespace detail

Result<std::optional<ECHConfig>> ECHOptions::Parse() const {
  if (!Enable) return std::optional<ECHConfig>();
  if (!Config.empty()) {
    auto list = detail::DecodeBase64Std(Config);
    if (!list) {
      return Fail(Errorf("base64 decode ech config string failed: {}",
                         "illegal base64 data in input"));
    }
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*list));
    ECHConfig cfg;
    cfg.GetEncryptedClientHelloConfigList =
        [bytes](Context, std::string) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
      co_return *bytes;
    };
    return std::optional<ECHConfig>(std::move(cfg));
  }
  ECHConfig cfg;
  cfg.GetEncryptedClientHelloConfigList =
      [](Context ctx, std::string server_name) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
    // The resolver is loaded when the callback runs, so one installed after Parse is picked up.
    auto resolve_ech_with_resolver = component::resolver::ResolveECHWithResolver(
                      std::move(ctx), std::move(server_name), component::resolver::ProxyServerHostResolver.Load());
    co_return co_await std::move(resolve_ech_with_resolver);
  };
  return std::optional<ECHConfig>(std::move(cfg));
}

Result<std::optional<RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<RealityConfig>();
  RealityConfig cfg;
  auto key = detail::DecodeBase64RawURL(PublicKey);
  // The length test also makes the copy below fit the fixed-size key array.
  if (!key || key->size() != cfg.PublicKey.size()) return Fail("invalid REALITY public key");
  std::copy(key->begin(), key->end(), cfg.PublicKey.begin());
  // Checked before the loop, which writes cfg.ShortID[i / 2] without a bounds test of its own.
  // Seventeen digits pass here, as 17 / 2 is 8, and fail on the odd length instead.
  if (ShortID.size() / 2 > cfg.ShortID.size()) return Fail("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return Fail("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    uint8_t byte = 0;
    auto [end, ec] = std::from_chars(ShortID.data() + i, ShortID.data() + i + 2, byte, 16);
    // from_chars stops at the first bad character and still succeeds for "1g", so the end pointer
    // must be compared too.
    if (ec != std::errc() || end != ShortID.data() + i + 2) return Fail("invalid REALITY short ID");
    cfg.ShortID[i / 2] = byte;
  }
  cfg.SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return std::optional<RealityConfig>(cfg);
}

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error InvalidBandwidth(std::string_view text) { return Errorf("invalid bandwidth: {}", text); }

}  // namespace

Result<uint64_t> StringToBps(std::string_view text) {
  if (text.empty()) return uint64_t{0};
  std::string buf;
  // A bare integer (with an optional sign) is megabits per second.
  {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (AllDigits(digits)) {
      // "-5" is refused here, while "+5" becomes "5 Mbps" and then 5,000,000 / 8 = 625,000 bytes
      // per second. A sign before a text with a unit fails below, as the text then does not begin
      // with a digit.
      if (text[0] == '-') return Fail(InvalidBandwidth(text));
      buf = std::string(digits) + " Mbps";
    }
  }
  std::string_view s = buf.empty() ? text : std::string_view(buf);
  // "^(\d+)\s*([KMGT]?)([Bb])ps$"
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  std::string_view number = s.substr(0, i);
  if (number.empty()) return Fail(InvalidBandwidth(text));
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\f' || s[i] == '\v')) {
    ++i;
  }
  uint64_t unit = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': unit = 1'000; ++i; break;
      case 'M': unit = 1'000'000; ++i; break;
      case 'G': unit = 1'000'000'000; ++i; break;
      case 'T': unit = 1'000'000'000'000; ++i; break;
      // Nothing is consumed, so "b" or "B" is read next with unit 1, and another letter such as
      // "k" fails there.
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return Fail(InvalidBandwidth(text));
  const bool bits = s[i] == 'b';
  ++i;
  if (s.substr(i) != "ps") return Fail(InvalidBandwidth(text));
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // number holds digits only, so what can fail here is a value too large for 64 bits.
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Fail(InvalidBandwidth(text));
  }
  // Dividing the limit first avoids an overflow in the multiplication; with T the largest n
  // accepted is 18,446,744.
  if (n > std::numeric_limits<uint64_t>::max() / unit) return Fail(InvalidBandwidth(text));
  n *= unit;
  return bits ? n / 8 : n;
}

std::vector<uint8_t> SerializesSocksAddr(const constant::Metadata& m) {
  std::vector<uint8_t> out;
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The length goes into one byte, hence the cap. "a.test" with port 80 becomes 3, 6, the six
    // characters, 0, 80.
    const size_t len = std::min<size_t>(m.Host.size(), 255);
    out.reserve(4 + len);
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), m.Host.begin(), m.Host.begin() + static_cast<ptrdiff_t>(len));
  } else if (m.DstIP.Is4()) {
    auto b = m.DstIP.As4();
    out.push_back(1);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto b = m.DstIP.As16();
    out.push_back(4);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(m.DstPort >> 8));
  out.push_back(static_cast<uint8_t>(m.DstPort & 0xff));
  return out;
}

boost::asio::awaitable<Result<common::net::Address>> ResolveUDPAddr(Context ctx, std::string,
                                                                    std::string address,
                                                                    constant::DNSPrefer prefer) {
  namespace resolver = component::resolver;
  auto hp = common::net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto r = resolver::ProxyServerHostResolver.Load();
  Result<lib::netip::Addr> ip = Fail("unresolved");
  switch (prefer) {
    case constant::DNSPrefer::kIPv4Only: {
      auto resolving = resolver::ResolveIPv4WithResolver(ctx, hp->host, r);
      ip = co_await std::move(resolving);
      break;
    }
    case constant::DNSPrefer::kIPv6Only: {
      auto resolving = resolver::ResolveIPv6WithResolver(ctx, hp->host, r);
      ip = co_await std::move(resolving);
      break;
    }
    case constant::DNSPrefer::kIPv6Prefer: {
      auto resolving = resolver::ResolveIPPrefer6WithResolver(ctx, hp->host, r);
      ip = co_await std::move(resolving);
      break;
    }
    // Takes the remaining preferences, kDualStack among them.
    default: {
      auto resolving = resolver::
ResolveIPWithResolver(ctx, hp->host, r);
      ip = co_await std::move(resolving);
      break;
    }
  }
  if (!ip) co_return Fail(ip.error());
  // The port is parsed from LookupIP4P's result and not from hp->port, since an IP4P address
  // carries its own port.
  auto [addr, port_text] = resolver::LookupIP4P(*ip, hp->port);
  auto port = common::net::ParsePort(port_text);
  if (!port) co_return Fail(port.error());
  co_return common::net::Address::IP("udp", addr, *port);
}

}  // namespace tarvok::adapter::outbound
