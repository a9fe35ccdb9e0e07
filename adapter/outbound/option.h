// Option helpers the protocol adapters, the listeners and the multiplexing
// wrapper share: the field table of the keys every proxy entry accepts, the
// ECH and REALITY settings of a proxy entry turned into what the TLS layer
// takes, the SOCKS form of a destination, a proxy server's UDP address, and
// bandwidth texts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapter/outbound/base.h"
#include "common/net/address.h"
#include "common/structure/record.h"
#include "component/ech/ech.h"
#include "component/tls/reality.h"
#include "constant/dns.h"
#include "constant/metadata.h"

namespace tarvok::adapter::outbound {

TARVOK_RECORD(BasicOption,
              (TFO, "tfo,omitempty"),
              (MPTCP, "mptcp,omitempty"),
              (Interface, "interface-name,omitempty"),
              (RoutingMark, "routing-mark,omitempty"),
              (IPVersion, "ip-version,omitempty"),
              (DialerProxy, "dialer-proxy,omitempty"))

// What a TLS handshake asks for its Encrypted Client Hello (the
// configuration list for the server name it is about to greet), and a
// REALITY client's settings.
using ECHConfig = component::ech::Config;
using RealityConfig = component::tls::RealityConfig;

struct ECHOptions {
  bool Enable = false;
  // Standard base64 with padding; empty: the list is read from the server
  // name's HTTPS record at every handshake.
  std::string Config;

  // Nothing when not enabled. Fails with "base64 decode ech config string
  // failed: <cause>"; does no lookup itself.
  Result<std::optional<ECHConfig>> Parse() const;
};
TARVOK_RECORD(ECHOptions,
              (Enable, "enable,omitempty"),
              (Config, "config,omitempty"))

struct RealityOptions {
  std::string PublicKey;  // URL-safe base64 without padding; empty: no REALITY
  std::string ShortID;    // hexadecimal, at most 8 bytes
  bool SupportX25519MLKEM768 = false;

  // Nothing when PublicKey is empty. Fails with "invalid REALITY public key",
  // "invalid REALITY short id" (longer than 8 bytes) or "invalid REALITY
  // short ID" (not hexadecimal).
  Result<std::optional<RealityConfig>> Parse() const;
};
TARVOK_RECORD(RealityOptions,
              (PublicKey, "public-key"),
              (ShortID, "short-id,omitempty"),
              (SupportX25519MLKEM768, "support-x25519mlkem768,omitempty"))

// Bytes per second of a bandwidth text "<digits>[ ][K|M|G|T](B|b)ps" (decimal
// units; "b" is bits, rounded down to whole bytes); a bare integer means
// megabits per second. Empty gives 0. Text that does not read (a lower-case
// unit such as "10 kbps", a negative number, a result above 64 bits) fails
// with "invalid bandwidth: <text>" rather than passing for "no limit".
Result<uint64_t> StringToBps(std::string_view text);

// The SOCKS5 address form of m's destination: a host name (also when there
// is neither host nor IP) as type 3 with a one-byte length, an IPv4 address
// as type 1, any other address (IPv4-mapped ones included) as type 4, then
// the port big-endian. A host name longer than 255 bytes is cut to 255.
std::vector<uint8_t> SerializesSocksAddr(const constant::Metadata& m);

// The UDP address of a proxy server "host:port": the host resolved through the
// proxy-server resolver by prefer, then IP4P-converted. The network text is
// not used. Errors of the split, the lookup and the port are returned.
boost::asio::awaitable<Result<common::net::Address>> ResolveUDPAddr(Context ctx,
                                                                    std::string network,
                                                                    std::string address,
                                                                    constant::DNSPrefer prefer);

namespace detail {
// Strict base64: standard alphabet with padding, or the URL-safe one without.
std::optional<std::vector<uint8_t>> DecodeBase64Std(std::string_view text);
std::optional<std::vector<uint8_t>> DecodeBase64RawURL(std::string_view text);
}  // namespace detail

}  // namespace tarvok::adapter::outbound
