// h2mux: multiplexing over one HTTP/2 connection, each stream a CONNECT
// request (authority "localhost") answered with status 200, whose request
// and response bodies carry the stream's bytes. HTTP/2 flow control gives
// every stream its window. Only clients open streams.
#pragma once

#include <memory>

#include "lib/http2/session.h"
#include "lib/mux/codec.h"

namespace tarvok::lib::mux::h2mux {

struct Config {
  bool client = true;
  http2::Settings settings{};
  // What Write queues per stream before it takes nothing more.
  size_t max_send_buffer = 256 * 1024;
};

Result<std::unique_ptr<Session>> NewSession(const Config& config);

}  // namespace tarvok::lib::mux::h2mux
