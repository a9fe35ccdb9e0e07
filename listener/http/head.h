// The framing of an HTTP/1.x message head as a sans-I/O codec (driven by
// common::net::PumpCodec): bytes in until the blank line, then the head as
// text for ParseRequest or ParseResponse. A head's end is only known once
// seen, so the codec lends room for whole reads and keeps the bytes that
// follow the head (a body, the next pipelined request) as its rest.
#pragma once

#include <memory>
#include <string>

#include "common/net/codec.h"
#include "listener/http/message.h"

namespace tarvok::listener::http {

class HeadCodec final : public common::net::Codec {
 public:
  // Starts with bytes already read (what followed the previous message).
  explicit HeadCodec(std::string initial = {});

  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;
  std::span<const uint8_t> Output() const override { return {}; }
  void Flushed() override {}
  bool Finished() const override { return done_; }
  // Fails with "header too large" past kMaxHeaderBytes.
  lib::runtime::Status Outcome() const override;

  // Once finished without error: the head, blank lines before it skipped,
  // ending in its blank line.
  std::string TakeHead();
  // The bytes after the head (or everything taken, after a failure).
  std::string TakeRest();

 private:
  void Scan();

  std::string buf_;
  size_t len_ = 0;       // bytes of buf_ in use; the rest is lent room
  size_t scanned_ = 0;   // no head end starts before this
  size_t head_len_ = 0;
  bool done_ = false;
  lib::runtime::Error err_;
};

}  // namespace tarvok::listener::http
