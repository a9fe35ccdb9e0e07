#pragma once

#include <functional>

#include "transport/ssr/obfs/obfs.h"

namespace tarvok::transport::ssr::obfs {

// rand picks the head length (default: the fast generator).
std::shared_ptr<const Obfs> NewRandomHead(std::function<uint64_t(uint64_t)> rand = {});
// r + 4 random bytes (r below 96) and the complement of their CRC-32,
// little-endian.
std::vector<uint8_t> RandomHead(const std::function<uint64_t(uint64_t)>& rand);

}  // namespace tarvok::transport::ssr::obfs
