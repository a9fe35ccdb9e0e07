// Moving HTTP/1.x messages over a stream: heads read whole, bodies copied as
// they are framed (chunked bodies with their trailers, byte for byte).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "listener/http/message.h"

namespace tarvok::listener::http::detail {

// A stream and what was read from it past the current message. One reader
// at a time: whoever holds the Reader owns its read side.
struct Reader {
  explicit Reader(std::shared_ptr<common::net::Conn> c) : conn(std::move(c)) {}
  std::shared_ptr<common::net::Conn> conn;
  std::string buf;

  // Appends what the next read brings; fails at end of stream.
  boost::asio::awaitable<lib::runtime::Status> Fill();
};

// The next head, blank lines before it skipped; "header too large" past
// kMaxHeaderBytes.
boost::asio::awaitable<lib::runtime::Result<std::string>> ReadHead(std::shared_ptr<Reader> r);

boost::asio::awaitable<lib::runtime::Status> WriteAll(std::shared_ptr<common::net::Conn> c,
                                                      std::string data);

// Copies the body framed by f from r to dst, or discards it when dst is
// null. A body that would make more than budget bytes pass fails with "body
// too large" (meant for discarding: nobody waits on a body being thrown
// away without end).
boost::asio::awaitable<lib::runtime::Status> CopyBody(
    std::shared_ptr<Reader> r, std::shared_ptr<common::net::Conn> dst, BodyFraming f,
    uint64_t budget = std::numeric_limits<uint64_t>::max());

}  // namespace tarvok::listener::http::detail
