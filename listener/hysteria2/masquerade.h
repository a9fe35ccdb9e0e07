// What a Hysteria2 server shows to anybody who has not authenticated:
// "file:<dir>" serves the files of a directory inside the safe paths;
// "http(s)://..." forwards requests to that site and relays its answers
// (502 when it cannot be reached), sending the site's own host.
#pragma once

#include <functional>
#include <string>

#include "common/quic/http3.h"

namespace tarvok::listener::hysteria2 {

using Masquerade = std::function<boost::asio::awaitable<common::quic::H3Message>(common::quic::H3Message)>;

// Fails with "parse masquerade URL: <cause>", "unknown masquerade URL
// scheme: <scheme>", or the safe-path error for a directory outside the
// safe paths.
lib::runtime::Result<Masquerade> NewMasquerade(const std::string& url);

namespace detail {
// The file under root that a request path names, or none when it would
// leave root (dot-dot segments, links out of it) or names no regular file.
// A directory serves its index.html.
std::optional<std::string> ResolveFile(const std::string& root, std::string_view request_path);
}  // namespace detail

}  // namespace tarvok::listener::hysteria2
