// The one shape every wire protocol's handshake takes: a sans-I/O codec that
// lends the buffer for its next input, takes what was read, and hands out the
// bytes to send, and one pump, PumpCodec, that drives any such codec over a
// Conn. Codecs never touch a socket or a clock, so tables of scripted bytes
// and fuzzers drive them directly (FeedCodec), fed in any split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::common::net {

class Codec {
 public:
  virtual ~Codec() = default;

  // Where the next input goes: as many bytes as the codec can take without
  // reading past its own message (a codec whose message end is only known
  // once seen, an HTTP head, lends more and keeps what follows as its rest).
  // Empty once Finished().
  virtual std::span<uint8_t> Buffer() = 0;
  // n bytes (1..Buffer().size()) were written into Buffer(); the codec acts
  // on them, which may produce output, finish it, or both.
  virtual void Commit(size_t n) = 0;

  // Bytes to send before any more input is asked for; empty when none.
  // Each message goes out as one piece.
  virtual std::span<const uint8_t> Output() const = 0;
  // Output() has been sent in full.
  virtual void Flushed() = 0;

  // The exchange is over: Outcome() tells how. Output() may still hold a
  // last message (a refusal) to send first.
  virtual bool Finished() const = 0;
  virtual Status Outcome() const = 0;
};

// What every codec that only reads (it sends nothing back) shares: its end
// and its outcome. A derived codec calls Finish() or Fail() from Commit.
class ReadingCodec : public Codec {
 public:
  std::span<const uint8_t> Output() const override { return {}; }
  void Flushed() override {}
  bool Finished() const override { return finished_; }
  Status Outcome() const override { return err_ ? Status(lib::runtime::Fail(err_)) : Status(); }

 protected:
  void Finish() { finished_ = true; }
  void Fail(lib::runtime::Error e) {
    err_ = std::move(e);
    finished_ = true;
  }

 private:
  bool finished_ = false;
  lib::runtime::Error err_;
};

// Drives codec over conn until it finishes: sends its output, reads exactly
// into its buffer, repeats. Returns the codec's outcome; a connection error
// ends the exchange with that error (a peer that closes before sending
// anything gives ErrEOF(), later ErrUnexpectedEOF()), except that a codec
// that has already failed keeps its own error when its last message cannot
// be sent. codec must outlive the returned awaitable.
boost::asio::awaitable<Status> PumpCodec(std::shared_ptr<Conn> conn, Codec* codec);

// Feeds bytes to codec as a pump would, stopping where it finishes; output
// is appended to *out when out is given (and flushed either way). Returns
// how many bytes were taken. For tests, fuzzers and callers that already
// hold the bytes.
size_t FeedCodec(Codec& codec, std::span<const uint8_t> bytes, std::vector<uint8_t>* out = nullptr);

}  // namespace tarvok::common::net
