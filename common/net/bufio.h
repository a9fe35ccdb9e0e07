// Buffered reading of stream connections, so that protocol front ends and the
// sniffer can look at the first bytes without consuming them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/wrapper.h"
#include "lib/runtime/uninit_allocator.h"

namespace tarvok::common::net {

// "bufio: buffer full", "bufio: negative count",
// "bufio: invalid use of UnreadByte".
const Error& ErrBufferFull();
const Error& ErrNegativeCount();
const Error& ErrInvalidUnreadByte();

inline constexpr size_t kBufferedConnSize = 4096;

// A read buffer over a source connection. One task reads at a time.
class BufferedReader {
 public:
  explicit BufferedReader(std::shared_ptr<Conn> source, size_t size = kBufferedConnSize);

  // Hands out buffered bytes first, without touching the source; reads the
  // source (once) only when nothing is buffered. A read error met earlier is
  // reported once the buffered bytes are used up.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> p);
  boost::asio::awaitable<Result<uint8_t>> ReadByte();
  // Puts the last byte read back in front; ErrInvalidUnreadByte() when there
  // is none or no room for it.
  Status UnreadByte();

  struct PeekResult {
    std::span<const std::byte> bytes;  // valid until the next read operation
    Error err;  // set when fewer than n bytes could be had
  };
  // The next n bytes without consuming them, reading the source as needed.
  // n above Size(): the buffered bytes and ErrBufferFull(); a read failure
  // first: the buffered bytes and that error; n < 0: ErrNegativeCount().
  boost::asio::awaitable<PeekResult> Peek(int64_t n);

  struct DiscardResult {
    size_t discarded = 0;
    Error err;  // set when fewer than n could be discarded
  };
  boost::asio::awaitable<DiscardResult> Discard(int64_t n);

  size_t Buffered() const { return w_ - r_; }
  size_t Size() const { return buf_.size(); }
  // The unread bytes; valid until the next operation.
  std::span<const std::byte> BufferedBytes() const {
    return std::span<const std::byte>(buf_).subspan(r_, w_ - r_);
  }
  // Consumes n buffered bytes (n up to Buffered()).
  void Consume(size_t n);
  // Places d behind the unread bytes, moving those to the front first when
  // needed; false (and no change) when there is no room.
  bool AppendData(std::span<const std::byte> d);

 private:
  // Reads once into the free space after w_, first moving unread bytes to
  // the front.
  boost::asio::awaitable<void> Fill();
  Error TakeError();

  std::shared_ptr<Conn> source_;
  // Only [r_, w_) is ever read, and every connection through a front end
  // makes one: the room is not zeroed first.
  std::vector<std::byte, lib::runtime::UninitAllocator<std::byte>> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  int last_byte_ = -1;
  Error err_;
};

// A stream connection with a read buffer in front. Writes, addresses,
// deadlines and Close go to the wrapped connection.
class BufferedConn final : public ConnWrapper, public CachedReader {
 public:
  BufferedConn(std::shared_ptr<Conn> inner, std::shared_ptr<BufferedReader> reader, bool peeked);

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override;
  boost::asio::awaitable<Status> ReadBuffer(buf::Buffer* buf) override;

  boost::asio::awaitable<Result<uint8_t>> ReadByte();
  Status UnreadByte();
  // Sets Peeked().
  boost::asio::awaitable<BufferedReader::PeekResult> Peek(int64_t n);
  boost::asio::awaitable<BufferedReader::DiscardResult> Discard(int64_t n);
  size_t Buffered() const;
  // The buffered reader itself (null once ReadCached released it), for
  // parsers that read from it.
  const std::shared_ptr<BufferedReader>& Reader() const { return reader_; }
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  bool AppendData(std::span<const std::byte> d);

  // The unread bytes, all consumed; when none are left the reader is
  // released instead and nothing is returned.
  std::span<const std::byte> ReadCached() override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<BufferedReader> reader_;
  bool peeked_;
};

// c itself when it already is a BufferedConn; else c with a 4096-byte read
// buffer in front.
std::shared_ptr<BufferedConn> NewBufferedConn(std::shared_ptr<Conn> c);

// c unchanged when br is null or holds no unread byte, or when c already is
// a BufferedConn over br; else a BufferedConn that reads br's unread bytes
// first (br then goes on reading from its own source), with Peeked() set.
std::shared_ptr<Conn> WarpConnWithBioReader(std::shared_ptr<Conn> c,
                                            std::shared_ptr<BufferedReader> br);

}  // namespace tarvok::common::net
