// Reads the common shape of a client's query straight from its datagram,
// without decoding it into a Message: one question, no answer or authority
// records, at most an OPT record. A server that answers most queries from
// stored bytes needs only these few fields, and decoding the whole message
// would cost more than the answer itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/dns/record.h"

namespace tarvok::lib::dns {

struct PlainQuery {
  uint16_t id = 0;
  uint8_t opcode = 0;
  bool recursion_desired = false;
  bool checking_disabled = false;
  // As Message::Parse gives it: the name in presentation text.
  Question question;
  // What UdpSizeLimit gives for the message.
  size_t udp_limit = 0;
};

// Fills out from wire when wire holds a query of the shape above: QDCOUNT 1,
// ANCOUNT and NSCOUNT 0, ARCOUNT 0 or 1 with an OPT record owned by the
// root, an uncompressed question name, nothing after the last record.
// Whatever it accepts, Message::Parse accepts too and reads the same
// fields; anything else gives false (out is then left half filled) and is
// for the general path. out's name keeps its capacity from call to call.
bool ReadPlainQuery(std::span<const uint8_t> wire, PlainQuery& out);

}  // namespace tarvok::lib::dns
