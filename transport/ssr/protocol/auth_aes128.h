#pragma once

#include "transport/ssr/protocol/framed.h"
#include "transport/ssr/protocol/protocol.h"

namespace tarvok::transport::ssr::protocol {

// sha1: auth_aes128_sha1, else auth_aes128_md5. rand: lengths, the check
// byte and the first connection number (default: the fast generator).
std::shared_ptr<const Protocol> NewAuthAES128(const Base& base, bool sha1, Random rand = {});
// A connection's codec of p (which NewAuthAES128 made), for the tests and
// the fuzz target.
std::unique_ptr<Codec> NewAuthAES128Codec(const Protocol& p, std::vector<uint8_t> iv);
const UserData& AuthAES128User(const Protocol& p);

}  // namespace tarvok::transport::ssr::protocol
