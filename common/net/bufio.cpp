/*
 * Puts a fixed-size read buffer in front of a connection, so bytes can be inspected, put back or
 * skipped. Fill() moves source data into the window [r_, w_); the reading methods take from that
 * window and refill it when it falls short. A source failure met while filling is parked in err_
 * and handed out through TakeError(). BufferedConn forwards to a shared reader and reads the inner
 * connection directly once ReadCached() has dropped that reader.
 */
#include "common/net/bufio.h"

#include <cstring>

#include <boost/asio/use_awaitable.hpp>

namespace tarvok::common::net {

// Allocated once and never destroyed, so the reference stays usable while other statics are torn
// down at exit.
const Error& ErrBufferFull() {
  static const Error& e = *new Error(Error::Sentinel("bufio: buffer full"));
  return e;
}
const Error& ErrNegativeCount() {
  static const Error& e = *new Error(Error::Sentinel("bufio: negative count"));
  return e;
}
const Error& ErrInvalidUnreadByte() {
  static const Error& e = *new Error(Error::Sentinel("bufio: invalid use of UnreadByte"));
  return e;
}

BufferedReader::BufferedReader(std::shared_ptr<Conn> source, size_t size)
    : source_(std::move(source)), buf_(size) {}

// Clears err_ while handing it over, so one parked failure is reported once.
Error BufferedReader::TakeError() { return std::exchange(err_, Error()); }

boost::asio::awaitable<void> BufferedReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) co_return;
  auto reading = source_->Read(std::span(buf_).subspan(w_));
  auto n = co_await std::move(reading);
  if (n) {
    w_ += *n;
  } else {
    err_ = n.error();
  }
}

boost::asio::awaitable<Result<size_t>> BufferedReader::Read(std::span<std::byte> p) {
  if (p.empty()) {
    if (Buffered() > 0) co_return size_t{0};
    if (err_) co_return Fail(TakeError());
    co_return size_t{0};
  }
  if (r_ == w_) {
    if (err_) co_return Fail(TakeError());
    if (p.size() >= buf_.size()) {
      // Large reads go straight into the caller's array.
      auto reading = source_->Read(p);
      auto n = co_await std::move(reading);
      if (!n) co_return n;
      last_byte_ = int(uint8_t(p[*n - 1]));
      co_return *n;
    }
    // The window is empty here, so resetting it gives Fill() the whole buffer with nothing to
    // move.
    r_ = w_ = 0;
    auto fill = Fill();
    co_await std::move(fill);
    if (r_ == w_) co_return Fail(TakeError());
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = int(uint8_t(buf_[r_ - 1]));
  co_return n;
}

boost::asio::awaitable<Result<uint8_t>> BufferedReader::ReadByte() {
  while (r_ == w_) {
    if (err_) co_return Fail(TakeError());
    auto fill = Fill();
    co_await std::move(fill);
  }
  uint8_t c = uint8_t(buf_[r_++]);
  last_byte_ = c;
  co_return c;
}

Status BufferedReader::UnreadByte() {
  // With r_ at 0 and unread bytes behind it, there is no free slot in front for the byte.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return Fail(ErrInvalidUnreadByte());
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;
  }
  // The slot may hold something else, because a large read bypasses buf_, so the byte is written
  // again. Clearing last_byte_ limits callers to one step back per read.
  buf_[r_] = std::byte(last_byte_);
  last_byte_ = -1;
  return {};
}

boost::asio::awaitable<BufferedReader::PeekResult> BufferedReader::Peek(int64_t n) {
  if (n < 0) co_return PeekResult{{}, ErrNegativeCount()};
  last_byte_ = -1;
  // Stops at n bytes, a full buffer or a parked error. Peek(10) on a source giving "abc" and then
  // EOF fills twice and returns 3 bytes with EOF.
  while (Buffered() < size_t(n) && Buffered() < buf_.size() && !err_) {
    auto fill = Fill();
    co_await std::move(fill);
  }
  // A parked err_ is left in place here for a later call to report.
  if (size_t(n) > buf_.size()) co_return PeekResult{BufferedBytes(), ErrBufferFull()};
  Error err;
  size_t have = size_t(n);
  if (Buffered() < have) {
    have = Buffered();
    err = TakeError();
    if (!err) err = ErrBufferFull();
  }
  co_return PeekResult{BufferedBytes().first(have), std::move(err)};
}

boost::asio::awaitable<BufferedReader::DiscardResult> BufferedReader::Discard(int64_t n) {
  if (n < 0) co_return DiscardResult{0, ErrNegativeCount()};
  if (n == 0) co_return DiscardResult{};
  last_byte_ = -1;
  size_t remain = size_t(n);
  // Each round drops what is buffered and refills only an empty window, so n may exceed the buffer
  // size. With "o!" buffered and EOF next, Discard(10) drops 2, has 8 remaining, and returns 2
  // with EOF.
  for (;;) {
    size_t skip = Buffered();
    if (skip == 0) {
      auto fill = Fill();
      co_await std::move(fill);
      skip = Buffered();
    }
    skip = std::min(skip, remain);
    r_ += skip;
    remain -= skip;
    if (remain == 0) co_return DiscardResult{size_t(n), {}};
    if (err_) co_return DiscardResult{size_t(n) - remain, TakeError()};
  }
}

void BufferedReader::Consume(size_t n) {
  r_ += std::min(n, Buffered());
  last_byte_ = -1;
}

bool BufferedReader::AppendData(std::span<const std::byte> d) {
  size_t cap = buf_.size();
  if (cap - Buffered() < d.size()) return false;
  // There is room in total, but maybe not at the tail. In a 4096-byte buffer with r_ = 150 and w_
  // = 4050, 100 new bytes fit the 196 free but not the 46 at the end, so the unread bytes move
  // first.
  if (cap - w_ < d.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (!d.empty()) std::memcpy(buf_.data() + w_, d.data(), d.size());
  w_ += d.size();
  return true;
}

BufferedConn::BufferedConn(std::shared_ptr<Conn> inner, std::shared_ptr<BufferedReader> reader,
                           bool peeked)
    : ConnWrapper(std::move(inner)), reader_(std::move(reader)), peeked_(peeked) {}

boost::asio::awaitable<Result<size_t>> BufferedConn::Read(std::span<std::byte> p) {
  if (!reader_) {
    auto reading = inner_->Read(p);
    co_return co_await std::move(reading);
  }
  auto reading = reader_->Read(p);
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Status> BufferedConn::ReadBuffer(buf::Buffer* buf) {
  if (!reader_ || reader_->Buffered() == 0) {
    auto reading = inner_->ReadBuffer(buf);
    co_return co_await std::move(reading);
  }
  auto free = buf->FreeBytes();
  // Unread bytes exist at this point, so this read copies from memory and does not wait for the
  // source.
  auto reading = reader_->Read(free.first(std::min(free.size(), reader_->Buffered())));
  auto n = co_await std::move(reading);
  if (!n) co_return Fail(n.error());
  buf->Extend(*n);
  co_return Status{};
}

boost::asio::awaitable<Result<uint8_t>> BufferedConn::ReadByte() {
  if (!reader_) co_return Fail(ErrInvalidUnreadByte());
  auto read_byte = reader_->ReadByte();
  co_return co_await std::move(read_byte);
}

Status BufferedConn::UnreadByte() {
  if (!reader_) return Fail(ErrInvalidUnreadByte());
  return reader_->UnreadByte();
}

boost::asio::awaitable<BufferedReader::PeekResult> BufferedConn::Peek(int64_t n) {
  peeked_ = true;
  if (!reader_) co_return BufferedReader::PeekResult{{}, ErrBufferFull()};
  auto peek = reader_->Peek(n);
  co_return co_await std::move(peek);
}

boost::asio::awaitable<BufferedReader::DiscardResult> BufferedConn::Discard(int64_t n) {
  if (!reader_) co_return BufferedReader::DiscardResult{0, ErrBufferFull()};
  auto discard = reader_->Discard(n);
  co_return co_await std::move(discard);
}

size_t BufferedConn::Buffered() const { return reader_ ? reader_->Buffered() : 0; }

bool BufferedConn::AppendData(std::span<const std::byte> d) {
  return reader_ && reader_->AppendData(d);
}

std::span<const std::byte> BufferedConn::ReadCached() {
  if (reader_ && reader_->Buffered() > 0) {
    // Consume() only advances r_, so the span still shows these bytes until the reader is
    // refilled, appended to or released.
    auto bytes = reader_->BufferedBytes();
    reader_->Consume(bytes.size());
    return bytes;
  }
  reader_.reset();
  return {};
}

bool BufferedConn::ReaderReplaceable() const { return !reader_ || reader_->Buffered() == 0; }

std::shared_ptr<BufferedConn> NewBufferedConn(std::shared_ptr<Conn> c) {
  // The aliasing constructor shares ownership with c, and no second buffer is stacked on the
  // first.
  if (auto* b = CapabilityCast<BufferedConn>(c.get())) return std::shared_ptr<BufferedConn>(c, b);
  auto reader = std::make_shared<BufferedReader>(c);
  return std::make_shared<BufferedConn>(std::move(c), std::move(reader), false);
}

std::shared_ptr<Conn> WarpConnWithBioReader(std::shared_ptr<Conn> c,
                                            std::shared_ptr<BufferedReader> br) {
  if (!br || br->Buffered() == 0) return c;
  // Such a connection already serves br's waiting bytes, so it needs no further layer.
  if (auto* b = CapabilityCast<BufferedConn>(c.get()); b != nullptr && b->Reader() == br) return c;
  return std::make_shared<BufferedConn>(std::move(c), std::move(br), true);
}

}  // namespace tarvok::common::net
