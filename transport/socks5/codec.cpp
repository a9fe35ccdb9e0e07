/*
 * Steps through the SOCKS5 handshake for the server and the client, and through a lone address, as
 * state machines that work on buffers and do no I/O themselves. A step reads the field gathered in
 * in_, puts any answer in out_, and then names the next state with the byte count it needs, or
 * ends in success or failure. The server goes from greeting to method choice, optional user name
 * and password, then the request. The client mirrors this with its greeting, optional credentials,
 * request and reply.
 */
#include "transport/socks5/codec.h"

#include <algorithm>
#include <cstring>

namespace tarvok::transport::socks5 {

namespace {

constexpr uint8_t kVersion5 = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthUserPass = 2;
constexpr uint8_t kAuthNoAcceptable = 0xff;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kUserPassFailure = 1;

}  // namespace

// Counts the bytes after the type byte, port included. A domain gives 0 like an unknown type,
// because its length depends on one more byte; a caller must therefore handle domains before it
// takes 0 as an error.
size_t detail::AddrRest(uint8_t type) {
  switch (type) {
    case kAtypIPv4:
      return 4 + 2;
    case kAtypIPv6:
      return 16 + 2;
    default:
      return 0;
  }
}

const Error& ErrAuthFailed() {
  static const Error& e = *new Error(Error::Sentinel("auth failed"));
  return e;
}

const Error& ErrNoAcceptableMethods() {
  static const Error& e = *new Error(Error::Sentinel("no acceptable authentication methods"));
  return e;
}

// ---- server ----

ServerCodec::ServerCodec(std::shared_ptr<const component::auth::Authenticator> authenticator,
                         Addr bound)
    : FieldCodec(State::kGreeting), authenticator_(std::move(authenticator)), bound_(std::move(bound)) {}

void ServerCodec::Send(std::initializer_list<uint8_t> bytes) {
  // Appends behind what is already queued, so FinishRequest can add the bound address after the
  // fixed bytes.
  std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(out_len_));
  out_len_ += bytes.size();
}

void ServerCodec::ChooseMethod() {
  // Here need_ is the number of method bytes just gathered. Without an authenticator, an offer of
  // {0, 2} selects 0 and {2} alone selects 2; with one, {0} is answered with 0xFF.
  auto offered = std::span(in_).first(need_);
  const bool offers_none = std::find(offered.begin(), offered.end(), kAuthNone) != offered.end();
  const bool offers_user = std::find(offered.begin(), offered.end(), kAuthUserPass) != offered.end();
  // A client that can only authenticate is let in with any credentials.
  if (!authenticator_ && !offers_none && offers_user) authenticator_ = component::auth::AlwaysValid();
  // A method the client did not offer would be spoken to a client that
  // cannot speak it: RFC 1928 answers 0xFF and the client closes.
  if (authenticator_ ? !offers_user : !offers_none) {
    Send({kVersion5, kAuthNoAcceptable});
    Fail(ErrNoAcceptableMethods());
    return;
  }
  if (!authenticator_) {
    Send({kVersion5, kAuthNone});
    Expect(State::kRequest, 4);
    return;
  }
  Send({kVersion5, kAuthUserPass});
  // Sub-negotiation version (not checked) and user name length.
  Expect(State::kUserLen, 2);
}

void ServerCodec::Step() {
  switch (state_) {
    case State::kGreeting:
      // The version byte is not checked.
      if (in_[1] == 0) {
        // With no methods there is no further field to read. Clearing need_ makes the offer empty;
        // otherwise ChooseMethod would take the two greeting bytes for methods.
        need_ = 0;
        ChooseMethod();
      } else {
        Expect(State::kMethods, in_[1]);
      }
      return;
    case State::kMethods:
      ChooseMethod();
      return;
    case State::kUserLen:
      if (in_[1] == 0) {
        Send({kUserPassVersion, kUserPassFailure});
        Fail(ErrAuthFailed());
        return;
      }
      Expect(State::kUser, in_[1]);
      return;
    case State::kUser:
      // Copied out at once, because in_ is used again for the password length and the password.
      request_.user.assign(reinterpret_cast<const char*>(in_.data()), need_);
      Expect(State::kPassLen, 1);
      return;
    case State::kPassLen:
      if (in_[0] == 0) {
        // Clears the name so that a refused user is not left in the request.
        request_.user.clear();
        Send({kUserPassVersion, kUserPassFailure});
        Fail(ErrAuthFailed());
        return;
      }
      Expect(State::kPass, in_[0]);
      return;
    case State::kPass: {
      // A view into in_, valid here because Verify runs before the next field is expected.
      std::string_view pass(reinterpret_cast<const char*>(in_.data()), need_);
      if (!authenticator_->Verify(request_.user, pass)) {
        request_.user.clear();
        Send({kUserPassVersion, kUserPassFailure});
        Fail(ErrAuthFailed());
        return;
      }
      Send({kUserPassVersion, 0});
      Expect(State::kRequest, 4);
      return;
    }
    case State::kRequest: {
      // Version and reserved byte are not checked; in_[3] is the address type.
      request_.command = in_[1];
      ExpectAddress();
      return;
    }
    case State::kAddr:
      FinishRequest();
      return;
    case State::kDone:
      return;
  }
}

void ServerCodec::FinishRequest() {
  // need_ counts from the start of the request, so this range skips version, command and reserved
  // byte and keeps type, host and port. For IPv4 it is bytes 3 to 9 of 10. The copy makes the
  // target independent of in_.
  request_.target = Addr::Own(std::vector<uint8_t>(in_.begin() + 3, in_.begin() + static_cast<std::ptrdiff_t>(need_)));
  if (request_.command != kCmdConnect && request_.command != kCmdUDPAssociate) {
    Fail(ErrCommandNotSupported());
    return;
  }
  // The bound address is where the client reached us; for UDP ASSOCIATE the
  // relay listens on the same address.
  if (!bound_) {
    Fail(ErrAddressNotSupported());
    return;
  }
  // Version, success code and reserved byte; the bound address then supplies its own type byte and
  // port.
  Send({kVersion5, 0, 0});
  std::copy(bound_.Bytes().begin(), bound_.Bytes().end(), out_.begin() + static_cast<std::ptrdiff_t>(out_len_));
  out_len_ += bound_.size();
  state_ = State::kDone;
}

// ---- client ----

ClientCodec::ClientCodec(const Addr& target, uint8_t command, std::optional<Credentials> credentials)
    : FieldCodec(State::kMethod), credentials_(std::move(credentials)) {
  // Each length goes on the wire as one byte: a longer text would be cut
  // and the server would check a name the user never gave.
  if (credentials_ && (credentials_->username.size() > 255 || credentials_->password.size() > 255)) {
    Fail(lib::runtime::Errorf("socks5 user name or password longer than 255 bytes"));
    return;
  }
  // Keeps the copy into request_ within the longest address that the codec handles.
  if (target.size() > kMaxAddrLen) {
    Fail(ErrAddressNotSupported());
    return;
  }
  // The request is built now but kept apart from out_, which first has to carry the greeting and
  // perhaps the credentials.
  request_[0] = kVersion5;
  request_[1] = command;
  request_[2] = 0;
  std::copy(target.Bytes().begin(), target.Bytes().end(), request_.begin() + 3);
  request_len_ = 3 + target.size();
  out_[0] = kVersion5;
  // Exactly one method is offered: user name and password when credentials were given, otherwise
  // none.
  out_[1] = 1;
  out_[2] = credentials_ ? kAuthUserPass : kAuthNone;
  out_len_ = 3;
}

void ClientCodec::SendRequest() {
  // Overwrites out_ from its start, replacing the message sent before.
  std::copy(request_.begin(), request_.begin() + static_cast<std::ptrdiff_t>(request_len_), out_.begin());
  out_len_ = request_len_;
  // Version, reply code (not examined), reserved byte and the address type.
  Expect(State::kReply, 4);
}

void ClientCodec::Step() {
  switch (state_) {
    case State::kMethod:
      if (in_[0] != kVersion5) {
        Fail(lib::runtime::Errorf("SOCKS version error"));
        return;
      }
      if (in_[1] == kAuthNone) {
        SendRequest();
        return;
      }
      if (in_[1] != kAuthUserPass) {
        Fail(lib::runtime::Errorf("SOCKS need auth"));
        return;
      }
      // The server picked user name and password although the client has none to send.
      if (!credentials_) {
        Fail(ErrAuthFailed());
        return;
      }
      {
        const auto& u = credentials_->username;
        const auto& p = credentials_->password;
        // Layout: version, name length, name, password length, password. For alice and pw that is
        // 1 + 1 + 5 + 1 + 2 = 10 bytes. The constructor has limited both texts to 255 bytes, so
        // each length fits its byte.
        size_t at = 0;
        out_[at++] = kUserPassVersion;
        out_[at++] = uint8_t(u.size());
        std::memcpy(out_.data() + at, u.data(), u.size());
        at += u.size();
        out_[at++] = uint8_t(p.size());
        std::memcpy(out_.data() + at, p.data(), p.size());
        at += p.size();
        out_len_ = at;
      }
      Expect(State::kAuthReply, 2);
      return;
    case State::kAuthReply:
      if (in_[1] != 0) {
        Fail(lib::runtime::Errorf("rejected username/password"));
        return;
      }
      SendRequest();
      return;
    case State::kReply: {
      // Kept for the caller rather than judged here: the address is read whatever the code is.
      reply_code_ = in_[1];
      ExpectAddress();
      return;
    }
    case State::kAddr:
      bound_ = Addr::Own(std::vector<uint8_t>(in_.begin() + 3, in_.begin() + static_cast<std::ptrdiff_t>(need_)));
      state_ = State::kDone;
      return;
    case State::kDone:
      return;
  }
}

std::span<uint8_t> AddrCodec::Buffer() {
  if (Finished()) return {};
  // Offers only the missing part of the current field, so a read cannot take bytes that follow the
  // address.
  return std::span(in_).subspan(have_, need_ - have_);
}

void AddrCodec::Commit(size_t n) {
  // n must not exceed the size of the span from Buffer(). have_ is never reset, as need_ counts
  // from the type byte: for example.com it grows to 2, then to 2 + 11 + 2 = 15.
  have_ += n;
  while (!Finished() && have_ == need_) {
    switch (state_) {
      case State::kType:
        if (in_[0] == kAtypDomainName) {
          state_ = State::kDomainLen;
          need_ = 2;
        } else if (size_t rest = detail::AddrRest(in_[0]); rest != 0) {
          state_ = State::kRest;
          need_ = 1 + rest;
        } else {
          Fail(ErrAddressNotSupported());
        }
        break;
      case State::kDomainLen:
        state_ = State::kRest;
        // A length of 0 is accepted and leaves just the two port bytes to read.
        need_ = 2 + size_t{in_[1]} + 2;
        break;
      case State::kRest:
        Finish();
        break;
    }
  }
}

}  // namespace tarvok::transport::socks5
