#pragma once

#include <functional>

#include "transport/ssr/obfs/obfs.h"

namespace tarvok::transport::ssr::obfs {

// tls1.2_ticket_auth (and its fastauth name): the client id is drawn once
// per plug-in. rand picks lengths and hosts (default: the fast generator).
std::shared_ptr<const Obfs> NewTLS12Ticket(const Base& base,
                                           std::function<uint64_t(uint64_t)> rand = {});
// The client hello record.
std::vector<uint8_t> EncodeClientHello(const Base& base, std::span<const uint8_t> client_id,
                                       const std::function<uint64_t(uint64_t)>& rand);
// The first 10 bytes of HMAC-SHA1 keyed with key and client id.
std::array<uint8_t, 10> TicketTag(const Base& base, std::span<const uint8_t> client_id,
                                  std::span<const uint8_t> data);
// The host name of the hello: Param, else Host; an IP address gives none,
// a list one entry.
std::string TicketHost(const Base& base, const std::function<uint64_t(uint64_t)>& rand);

}  // namespace tarvok::transport::ssr::obfs
