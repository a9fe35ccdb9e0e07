/*
 * Parses a SOCKS4 request piece by piece and builds its reply without touching a connection. The
 * caller fills Buffer and reports the count to Commit, which calls Step once a unit is complete:
 * the 8-byte header, then single bytes. Step goes from header to user id, on to a host name for
 * SOCKS4a addresses, and ends in Reply or Fail, both of which set kDone.
 */
#include "transport/socks4/codec.h"

#include <fmt/format.h>

namespace tarvok::transport::socks4 {

namespace {

// 0.0.0.1 to 0.0.0.255: the SOCKS4a marker.
bool isReservedIP(const uint8_t* ip) { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }

}  // namespace

// Allocated once and never freed, like the two below, so the reference stays valid even while
// static objects are being destroyed.
const lib::runtime::Error& ErrVersionMismatched() {
  static const lib::runtime::Error& e = *new lib::runtime::Error(lib::runtime::Error::Sentinel("version code mismatched"));
  return e;
}
const lib::runtime::Error& ErrCommandNotSupported() {
  static const lib::runtime::Error& e = *new lib::runtime::Error(lib::runtime::Error::Sentinel("command not supported"));
  return e;
}
const lib::runtime::Error& ErrRequestRejected() {
  static const lib::runtime::Error& e = *new lib::runtime::Error(lib::runtime::Error::Sentinel(
      "request rejected because the client program and identd report different user-ids"));
  return e;
}

ServerCodec::ServerCodec(std::shared_ptr<const component::auth::Authenticator> authenticator)
    : authenticator_(std::move(authenticator)) {}

std::span<uint8_t> ServerCodec::Buffer() {
  switch (state_) {
    case State::kHead:
      return std::span(head_).subspan(have_);
    case State::kUser:
    case State::kHost:
      return std::span(&byte_, 1);
    case State::kDone:
      break;
  }
  return {};
}

// n must not exceed the span Buffer gave, since the header is recognised as complete by equality
// with 8.
void ServerCodec::Commit(size_t n) {
  if (state_ == State::kHead) {
    have_ += n;
    if (have_ == head_.size()) Step();
    return;
  }
  // After a commit of 0, byte_ still holds the previous byte, and a Step would take it twice.
  if (n == 1) Step();
}

lib::runtime::Status ServerCodec::Outcome() const {
  if (err_) return lib::runtime::Fail(err_);
  return {};
}

void ServerCodec::Fail(lib::runtime::Error e) {
  err_ = std::move(e);
  state_ = State::kDone;
}

void ServerCodec::Step() {
  switch (state_) {
    case State::kHead:
      if (head_[0] != 4) {
        Fail(ErrVersionMismatched());
        return;
      }
      request_.command = head_[1];
      if (head_[1] != kCmdConnect) {
        Fail(ErrCommandNotSupported());
        return;
      }
      state_ = State::kUser;
      return;
    case State::kUser:
      if (byte_ == 0) {
        if (isReservedIP(head_.data() + 4)) {
          state_ = State::kHost;
        } else {
          Reply();
        }
        return;
      }
      // A field of exactly 1024 bytes passes if NUL comes next; the 1025th other byte fails.
      if (request_.user.size() >= kMaxFieldLen) {
        Fail(lib::runtime::Errorf("socks4 field too long"));
        return;
      }
      request_.user.push_back(static_cast<char>(byte_));
      return;
    case State::kHost:
      if (byte_ == 0) {
        Reply();
        return;
      }
      if (host_.size() >= kMaxFieldLen) {
        Fail(lib::runtime::Errorf("socks4 field too long"));
        return;
      }
      host_.push_back(static_cast<char>(byte_));
      return;
    case State::kDone:
      return;
  }
}

void ServerCodec::Reply() {
  // The port is sent high byte first: 0x01 0xBB gives 443.
  uint16_t port = static_cast<uint16_t>(head_[2] << 8 | head_[3]);
  // A SOCKS4a request with an empty host name names the 0.0.0.x address.
  if (host_.empty()) host_ = fmt::format("{}.{}.{}.{}", head_[4], head_[5], head_[6], head_[7]);
  // A host containing a colon is bracketed to keep the port separable: "::1" with port 80 becomes
  // "[::1]:80".
  request_.addr = host_.find(':') != std::string::npos ? fmt::format("[{}]:{}", host_, port)
                                                       : fmt::format("{}:{}", host_, port);
  uint8_t code = kRequestGranted;
  // Without an authenticator every user id is accepted.
  if (authenticator_ && !authenticator_->Verify(request_.user, "")) {
    code = kRequestRejected;
    err_ = ErrRequestRejected();
  }
  reply_ = {0, code, head_[2], head_[3], head_[4], head_[5], head_[6], head_[7]};
  reply_len_ = reply_.size();
  state_ = State::kDone;
}

}  // namespace tarvok::transport::socks4
