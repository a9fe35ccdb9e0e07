// Whole TLS records off a stream connection, one at a time, so that a
// layer above never takes bytes that belong to what follows (the disguise
// carriers hand the connection from a TLS handshake to their own framing).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/tls/wire.h"

namespace tarvok::component::tls {

class RecordReader {
 public:
  explicit RecordReader(std::shared_ptr<common::net::Conn> conn) : conn_(std::move(conn)) {}

  // The next record, header included. A stream that ends inside a record
  // fails with ErrUnexpectedEOF; a clean end between records with ErrEOF.
  boost::asio::awaitable<lib::runtime::Result<lib::tls::Bytes>> Next();

  const std::shared_ptr<common::net::Conn>& Conn() const { return conn_; }
  // What was read past the last whole record.
  std::vector<std::byte> TakeLeftover();

 private:
  std::shared_ptr<common::net::Conn> conn_;
  lib::tls::Bytes buf_;
  size_t pos_ = 0;  // buf_ before pos_ was handed out
};

}  // namespace tarvok::component::tls
