// Server tickets: what a ticket holds and its sealing with the
// configuration's ticket key (AES-256-GCM, a fresh nonce per ticket).
#pragma once

#include <optional>

#include "lib/tls/config.h"

namespace tarvok::lib::tls {

struct TicketState {
  uint16_t suite = 0;
  crypto::SecretBytes psk;
  uint64_t created_unix = 0;
  uint32_t age_add = 0;
  std::string alpn;
  // Issued by a server that takes QUIC early data on it.
  bool early_data = false;
};

// The key tickets are sealed with: the configuration's, or else one drawn
// once for the process.
crypto::SecretBytes TicketKey(const Config& cfg);
Result<Bytes> SealTicket(ByteView key, const TicketState& t);
// Nothing for a ticket this key did not seal (or that was changed).
std::optional<TicketState> OpenTicket(ByteView key, ByteView ticket);

}  // namespace tarvok::lib::tls
