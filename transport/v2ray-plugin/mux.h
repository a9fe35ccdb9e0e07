// The v2ray-plugin mux layer over the WebSocket connection: one session
// whose new-session frame leaves with the first data, every write one or
// more data frames in one write of the connection, reads the session's data
// until its end frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net/conn.h"

namespace tarvok::transport::v2rayplugin {

using lib::runtime::Result;

// The session id the engine's one session uses.
inline constexpr uint16_t kSessionID = 0;

// conn is owned by the result. Nothing is sent yet. Read fails with ErrEOF()
// once the server's end frame is in, with "invalid metalen" on a bad frame;
// Close sends the end frame (bounded by one second) and then closes conn.
// Fails only for a host name longer than 255 bytes.
Result<std::shared_ptr<common::net::Conn>> NewMux(std::shared_ptr<common::net::Conn> conn,
                                                  uint16_t id, uint16_t port,
                                                  const std::string& host,
                                                  const std::string& network);

}  // namespace tarvok::transport::v2rayplugin
