/*
 * Collects bytes until the blank line that ends a message head, then splits them into head and
 * rest. The constructor and each Commit run Scan, which either records where the head ends or
 * remembers how far it has searched. Once done_ is set, Buffer lends nothing more. TakeHead comes
 * before TakeRest, since TakeRest discards a head not yet taken.
 */
#include "listener/http/head.h"

#include <algorithm>
#include <string_view>

namespace tarvok::listener::http {

namespace {
// Room lent for one read.
constexpr size_t kReadRoom = 16 * 1024;
}  // namespace

HeadCodec::HeadCodec(std::string initial) : buf_(std::move(initial)), len_(buf_.size()) { Scan(); }

std::span<uint8_t> HeadCodec::Buffer() {
  if (done_) return {};
  if (buf_.size() < len_ + kReadRoom) buf_.resize(len_ + kReadRoom);
  return std::span(reinterpret_cast<uint8_t*>(buf_.data()) + len_, kReadRoom);
}

void HeadCodec::Commit(size_t n) {
  len_ += n;
  Scan();
}

void HeadCodec::Scan() {
  std::string_view data(buf_.data(), len_);
  // A client may send blank lines between requests.
  size_t skip = 0;
  while (data.substr(skip).starts_with("\r\n")) skip += 2;
  if (skip > 0) {
    buf_.erase(0, skip);
    len_ -= skip;
    scanned_ = 0;
    data = std::string_view(buf_.data(), len_);
  }
  auto p = data.find("\r\n\r\n", scanned_);
  if (p == std::string_view::npos) {
    // The last three bytes may begin the terminator: after CR LF CR, a lone LF completes it.
    scanned_ = len_ >= 3 ? len_ - 3 : 0;
    if (len_ > kMaxHeaderBytes) {
      err_ = lib::runtime::Errorf("header too large");
      done_ = true;
    }
    return;
  }
  head_len_ = p + 4;
  if (head_len_ > kMaxHeaderBytes) err_ = lib::runtime::Errorf("header too large");
  done_ = true;
}

lib::runtime::Status HeadCodec::Outcome() const {
  if (err_) return lib::runtime::Fail(err_);
  return {};
}

std::string HeadCodec::TakeHead() {
  if (!done_ || err_) return {};
  std::string head = buf_.substr(0, head_len_);
  buf_.erase(0, head_len_);
  len_ -= head_len_;
  head_len_ = 0;
  return head;
}

std::string HeadCodec::TakeRest() {
  // Lent room past len_ would otherwise pass for received bytes.
  buf_.resize(len_);
  if (head_len_ > 0) buf_.erase(0, head_len_);
  len_ = 0;
  head_len_ = 0;
  return std::move(buf_);
}

}  // namespace tarvok::listener::http
