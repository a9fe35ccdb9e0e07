#pragma once

#include <functional>

#include "transport/ssr/obfs/obfs.h"

namespace tarvok::transport::ssr::obfs {

std::shared_ptr<const Obfs> NewHTTPObfs(const Base& base, bool post);
// The first write's request; rand picks lengths, hosts and user agents
// (default: the fast generator).
std::vector<uint8_t> EncodeHTTPRequest(const Base& base, bool post, std::span<const uint8_t> data,
                                       const std::function<uint64_t(uint64_t)>& rand = {});
// 250 browser identification texts.
const std::vector<std::string>& UserAgents();

}  // namespace tarvok::transport::ssr::obfs
