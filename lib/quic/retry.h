// Address validation with Retry (RFC 9000 8.1.2), for a listener that wants
// proof of a client's address before it keeps any state: the token it puts
// in the Retry packet is sealed under the listener's key and binds the
// client's address, the client's first destination ID, the ID the Retry
// chose and the time. Nothing is stored; a token is checked by opening it.
#pragma once

#include <optional>

#include "lib/netip/netip.h"
#include "lib/quic/connection.h"

namespace tarvok::lib::quic {

class RetryTokens {
 public:
  // key: 16 bytes or more (only the first 16 are used); max_age bounds how
  // long a token is good for.
  RetryTokens(ByteView key, Duration max_age = 10 * kSecond);

  // The token for a Retry answering a client at `from` whose Initial went to
  // original_dcid, naming retry_scid as the server's new ID.
  Bytes Make(const netip::AddrPort& from, const ConnectionID& original_dcid, const ConnectionID& retry_scid,
             Time now);
  // The IDs a valid token carries, or none (forged, from another address,
  // or too old). retry_scid must be the dcid of the Initial carrying it.
  std::optional<Connection::RetryInfo> Check(ByteView token, const netip::AddrPort& from,
                                             const ConnectionID& dcid, Time now);

 private:
  crypto::SecretBytes key_;
  Duration max_age_;
};

}  // namespace tarvok::lib::quic
