#pragma once

#include "transport/ssr/protocol/framed.h"
#include "transport/ssr/protocol/protocol.h"

namespace tarvok::transport::ssr::protocol {

// rand: lengths and the first connection number (default: the fast
// generator).
std::shared_ptr<const Protocol> NewAuthSHA1V4(const Base& base, Random rand = {});
// A connection's codec of p (which NewAuthSHA1V4 made), for the tests and
// the fuzz target.
std::unique_ptr<Codec> NewAuthSHA1V4Codec(const Protocol& p, std::vector<uint8_t> iv);

}  // namespace tarvok::transport::ssr::protocol
