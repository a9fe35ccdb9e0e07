// The SOCKS4 and SOCKS4a server handshake as a sans-I/O codec (driven by
// common::net::PumpCodec): reads one CONNECT request, checks the user id,
// writes the 8-byte reply. It asks for the fixed header whole, then the
// NUL-terminated fields a byte at a time, so it never takes bytes that
// follow the request.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/net/codec.h"
#include "component/auth/auth.h"

namespace tarvok::transport::socks4 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kRequestGranted = 90;
inline constexpr uint8_t kRequestRejected = 93;
// User ids and SOCKS4a host names longer than this fail the handshake.
inline constexpr size_t kMaxFieldLen = 1024;

const lib::runtime::Error& ErrVersionMismatched();
const lib::runtime::Error& ErrCommandNotSupported();
const lib::runtime::Error& ErrRequestRejected();

struct ServerRequest {
  std::string addr;  // host:port ("[v6]:port" never occurs: the host is IPv4 or a name)
  uint8_t command = 0;
  std::string user;
};

// A version other than 4 fails with ErrVersionMismatched(), a command other
// than CONNECT with ErrCommandNotSupported() (the command is kept), both
// without a reply. A user id the authenticator refuses (checked with an
// empty password) is answered 93 and fails with ErrRequestRejected(); the
// request is still there to read.
class ServerCodec final : public common::net::Codec {
 public:
  explicit ServerCodec(std::shared_ptr<const component::auth::Authenticator> authenticator);

  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;
  std::span<const uint8_t> Output() const override { return std::span(reply_).first(reply_len_); }
  void Flushed() override { reply_len_ = 0; }
  bool Finished() const override { return state_ == State::kDone; }
  lib::runtime::Status Outcome() const override;

  const ServerRequest& Request() const { return request_; }
  ServerRequest TakeRequest() { return std::move(request_); }

 private:
  enum class State { kHead, kUser, kHost, kDone };
  void Fail(lib::runtime::Error e);
  void Step();
  void Reply();

  std::shared_ptr<const component::auth::Authenticator> authenticator_;
  State state_ = State::kHead;
  std::array<uint8_t, 8> head_{};
  size_t have_ = 0;
  uint8_t byte_ = 0;  // one byte of a NUL-terminated field
  std::string host_;
  std::array<uint8_t, 8> reply_{};
  size_t reply_len_ = 0;
  lib::runtime::Error err_;
  ServerRequest request_;
};

}  // namespace tarvok::transport::socks4
