// The SOCKS5 handshakes (RFC 1928 with the user name and password method of
// RFC 1929) as sans-I/O codecs: common::net::PumpCodec drives them over a
// connection, tests and fuzzers feed them bytes directly. Each asks for
// exactly the bytes of the field it reads next, so it never takes bytes that
// follow the handshake, and each message it sends is one piece of output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/net/codec.h"
#include "component/auth/auth.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::socks5 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

// "auth failed": one shared value, testable with Is.
const Error& ErrAuthFailed();
// "no acceptable authentication methods": the greeting offered no method the
// server can use; the server has answered 0xFF.
const Error& ErrNoAcceptableMethods();

// The client's user name and password, each at most 255 bytes (each length
// goes on the wire as one byte; longer ones fail the handshake before
// anything is sent). Build it as a named variable before the co_await that
// passes it: g++ 12 destroys an aggregate temporary written inside a
// co_await expression twice.
struct Credentials {
  std::string username;
  std::string password;
};

namespace detail {

// Bytes of an address after its type byte (a domain's after its length
// byte too): 0 for an unknown type.
size_t AddrRest(uint8_t type);

// What both handshake codecs share: the field being read (in_[0..need_),
// of which have_ have arrived), the message being sent (out_[0..out_len_)),
// the state and the error that ended the handshake. Derived::Step() runs
// each time a field is complete, until the state is State::kDone.
template <typename Derived, typename State, size_t kOutSize>
class FieldCodec : public common::net::Codec {
 public:
  std::span<uint8_t> Buffer() override {
    if (state_ == State::kDone) return {};
    return std::span(in_).subspan(have_, need_ - have_);
  }
  void Commit(size_t n) override {
    have_ += n;
    while (state_ != State::kDone && have_ == need_) static_cast<Derived*>(this)->Step();
  }
  std::span<const uint8_t> Output() const override { return std::span(out_).first(out_len_); }
  void Flushed() override { out_len_ = 0; }
  bool Finished() const override { return state_ == State::kDone; }
  Status Outcome() const override {
    if (err_) return lib::runtime::Fail(err_);
    return {};
  }

 protected:
  explicit FieldCodec(State first) : state_(first) {}
  // Reads the next field, n bytes, in state s.
  void Expect(State s, size_t n) {
    state_ = s;
    have_ = 0;
    need_ = n;
  }
  void Fail(Error e) {
    err_ = std::move(e);
    state_ = State::kDone;
  }
  // After the 4 bytes of a request or reply head, the last of them the
  // address type: widens the field to the whole address (a domain's length
  // byte first) and reads it in State::kAddr. An unknown type fails with
  // ErrAddressNotSupported().
  void ExpectAddress() {
    const uint8_t type = in_[3];
    if (type == kAtypDomainName) {
      if (need_ == 4) {
        need_ = 5;  // the length byte
        return;
      }
      need_ = 5 + size_t(in_[4]) + 2;
      state_ = State::kAddr;
      return;
    }
    if (AddrRest(type) == 0) {
      Fail(ErrAddressNotSupported());
      return;
    }
    need_ = 4 + AddrRest(type);
    state_ = State::kAddr;
  }

  State state_;
  std::array<uint8_t, 4 + kMaxAddrLen> in_{};
  size_t have_ = 0;
  size_t need_ = 2;
  std::array<uint8_t, kOutSize> out_{};
  size_t out_len_ = 0;
  Error err_;
};

enum class ServerState { kGreeting, kMethods, kUserLen, kUser, kPassLen, kPass, kRequest, kAddr, kDone };
enum class ClientState { kMethod, kAuthReply, kReply, kAddr, kDone };

}  // namespace detail

struct ServerRequest {
  Addr target;       // owned
  uint8_t command = 0;
  std::string user;  // "" when no user name sub-negotiation ran
};

// The server side, for a client whose first byte (the version) has not been
// read yet. Without an authenticator no authentication is asked for; a
// client that offers the user name method but not "none" is then let in
// with any pair, whose user name is recorded. With one, the user name
// method is required. A greeting that offers no usable method is answered
// 0xFF and fails with ErrNoAcceptableMethods(). CONNECT and UDP ASSOCIATE
// are answered with success and `bound` (the address the client reached:
// the connection's local address) as the bound address; an empty `bound`
// fails with ErrAddressNotSupported() and no reply. Other commands fail
// with ErrCommandNotSupported() and no reply, an unknown address type with
// ErrAddressNotSupported() and no reply.
class ServerCodec final
    : public detail::FieldCodec<ServerCodec, detail::ServerState, 3 + kMaxAddrLen> {
 public:
  ServerCodec(std::shared_ptr<const component::auth::Authenticator> authenticator, Addr bound);

  // Valid once finished without error; the target also after a refused
  // command (ErrCommandNotSupported).
  const ServerRequest& Request() const { return request_; }
  ServerRequest TakeRequest() { return std::move(request_); }

 private:
  friend FieldCodec;
  using State = detail::ServerState;

  void Send(std::initializer_list<uint8_t> bytes);
  void Step();
  void ChooseMethod();
  void FinishRequest();

  std::shared_ptr<const component::auth::Authenticator> authenticator_;
  Addr bound_;
  ServerRequest request_;
};

// The client side on a fresh connection to a SOCKS5 server: offers one
// method (user name and password when credentials are given, else none),
// sends the request, and finishes once the server's reply has been read in
// full; the reply code is not examined. Errors: a user name or password
// over 255 bytes (nothing is sent), "SOCKS version error", ErrAuthFailed()
// (the server wants a user name and none was given), "rejected
// username/password", "SOCKS need auth" (any other method),
// ErrAddressNotSupported() (a reply address of unknown type).
//
// The longest message it sends is the user name sub-negotiation:
// 1 + 1 + 255 + 1 + 255 bytes.
class ClientCodec final : public detail::FieldCodec<ClientCodec, detail::ClientState, 513> {
 public:
  ClientCodec(const Addr& target, uint8_t command, std::optional<Credentials> credentials);

  // The bound address of the server's reply (owned); valid once finished
  // without error.
  const Addr& Bound() const { return bound_; }
  // The reply code of the server's reply (0 is success); valid once finished
  // without error. Judging it is the caller's part.
  uint8_t ReplyCode() const { return reply_code_; }

 private:
  friend FieldCodec;
  using State = detail::ClientState;

  void SendRequest();
  void Step();

  std::optional<Credentials> credentials_;
  // The request, built once the target is known (at construction).
  std::array<uint8_t, 3 + kMaxAddrLen> request_{};
  size_t request_len_ = 0;
  Addr bound_;
  uint8_t reply_code_ = 0;
};

// One address on its own, as the Shadowsocks and UoT requests start: read
// field by field (type, a domain's length, the rest), so nothing after it
// is taken. An unknown type fails with ErrAddressNotSupported().
class AddrCodec final : public common::net::ReadingCodec {
 public:
  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;

  // Valid once finished without error: a view into the codec, or a copy.
  Addr View() const { return Addr::View(std::span(in_).first(have_)); }
  Addr Take() const { return Addr::Own(std::vector<uint8_t>(in_.begin(), in_.begin() + have_)); }

 private:
  enum class State { kType, kDomainLen, kRest };
  State state_ = State::kType;
  std::array<uint8_t, kMaxAddrLen> in_{};
  size_t have_ = 0;
  size_t need_ = 1;
};

}  // namespace tarvok::transport::socks5
