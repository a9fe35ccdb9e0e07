/*
 * Builds the errors the QUIC stack reports, so that callers can test them by cause instead of by
 * text. Fixed sentinels are made on first use; CloseError, StreamResetError and
 * DatagramTooLargeError wrap them together with the details of one failure. Only CloseError adds
 * ErrNetwork, which is what separates the end of a connection from a stream or datagram error.
 */
#include "lib/quic/errors.h"

#include <system_error>

namespace tarvok::lib::quic {
namespace {

// Each call allocates a new object that is never freed, so references stay valid even during
// static destruction. Call it only to initialise a function-local static, which C++ does once even
// when threads race.
const Error& Sentinel(const char* text, bool timeout = false) {
  // Callers keep the reference in their own never-destroyed static.
  return *new Error(Error::Sentinel(text, timeout));
}

// Carries the largest datagram payload as an error code, so that it
// survives wrapping.
class DatagramLimitCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quic datagram limit"; }
  std::string message(int v) const override { return "largest datagram payload " + std::to_string(v); }
};
// Error categories compare by address, so there must be exactly one instance for
// DatagramTooLargeLimit to recognise its own codes.
const std::error_category& DatagramLimit() {
  static const DatagramLimitCategory& c = *new DatagramLimitCategory();
  return c;
}

const char* KindText(CloseReason::Kind k) {
  switch (k) {
    case CloseReason::Kind::kTransport: return "transport error";
    case CloseReason::Kind::kApplication: return "application error";
    // CloseError returns early for the other kinds, so its text uses only the two cases above. A
    // new kind without a sentinel there would be worded this way.
    default: return "closed";
  }
}

}  // namespace

const Error& ErrNetwork() {
  static const Error& e = Sentinel("quic: network error");
  return e;
}
const Error& ErrIdleTimeout() {
  static const Error& e = Sentinel("quic: idle timeout", true);
  return e;
}
const Error& ErrHandshakeTimeout() {
  static const Error& e = Sentinel("quic: handshake timeout", true);
  return e;
}
const Error& ErrStatelessReset() {
  static const Error& e = Sentinel("quic: stateless reset");
  return e;
}
const Error& ErrNoCommonVersion() {
  static const Error& e = Sentinel("quic: no compatible QUIC version");
  return e;
}
const Error& ErrConnectionClosed() {
  static const Error& e = Sentinel("quic: connection closed");
  return e;
}
const Error& ErrApplicationNoError() {
  static const Error& e = Sentinel("quic: application closed without error");
  return e;
}
const Error& ErrTransportNoError() {
  static const Error& e = Sentinel("quic: transport closed without error");
  return e;
}
const Error& ErrStreamReset() {
  static const Error& e = Sentinel("quic: stream reset by peer");
  return e;
}
const Error& ErrStopSending() {
  static const Error& e = Sentinel("quic: peer stopped reading the stream");
  return e;
}
const Error& ErrStreamLimit() {
  static const Error& e = Sentinel("quic: too many open streams");
  return e;
}
const Error& ErrDatagramTooLarge() {
  static const Error& e = Sentinel("quic: datagram too large");
  return e;
}
const Error& ErrDatagramsDisabled() {
  static const Error& e = Sentinel("quic: the peer does not take datagrams");
  return e;
}

Error CloseError(const CloseReason& r) {
  const Error* fixed = nullptr;
  switch (r.kind) {
    case CloseReason::Kind::kIdleTimeout: fixed = &ErrIdleTimeout(); break;
    case CloseReason::Kind::kHandshakeTimeout: fixed = &ErrHandshakeTimeout(); break;
    case CloseReason::Kind::kStatelessReset: fixed = &ErrStatelessReset(); break;
    case CloseReason::Kind::kVersionNegotiation: fixed = &ErrNoCommonVersion(); break;
    case CloseReason::Kind::kLocal: fixed = &ErrConnectionClosed(); break;
    default: break;
  }
  if (fixed) {
    // The text stays that of the sentinel, and both causes match with Is. Code, remote flag and
    // reason are dropped for these kinds.
    Error wrapped = Error::Wrap(fixed->Message(), std::vector<Error>{*fixed, ErrNetwork()});
    return wrapped;
  }
  // A local transport close with code 10 and no reason reads "quic: transport error 0xa (local)";
  // the colon appears only when a reason follows. The frame type is left out.
  std::string text = fmt::format("quic: {} {:#x} ({}){}{}", KindText(r.kind), r.code,
                                 r.remote ? "remote" : "local", r.reason.empty() ? "" : ": ", r.reason);
  // Shares ErrConnectionClosed with the kLocal kind, so one test covers every close by either
  // side, while time-outs and stateless resets do not match it.
  std::vector<Error> causes{ErrConnectionClosed(), ErrNetwork()};
  // Code 0 adds a third cause, letting callers tell an orderly end from a failure without parsing
  // the text.
  if (r.code == 0) {
    causes.push_back(r.kind == CloseReason::Kind::kApplication ? ErrApplicationNoError() : ErrTransportNoError());
  }
  return Error::Wrap(std::move(text), std::move(causes));
}

Error StreamResetError(uint64_t code, bool stop_sending) {
  const Error& base = stop_sending ? ErrStopSending() : ErrStreamReset();
  // Code 7 on a reset gives "quic: stream reset by peer (code 0x7)". ErrNetwork is not among the
  // causes, as the connection itself lives on.
  return Error::Wrap(fmt::format("{} (code {:#x})", base.Message(), code), base);
}

Error DatagramTooLargeError(size_t limit) {
  // The limit travels as the int value of an error code, so it must fit in an int.
  Error code = Error::FromCode(std::error_code(static_cast<int>(limit), DatagramLimit()));
  return Error::Wrap(fmt::format("quic: datagram too large (largest payload {})", limit),
                     std::vector<Error>{ErrDatagramTooLarge(), code});
}

std::optional<size_t> DatagramTooLargeLimit(const Error& e) {
  if (!Is(e, ErrDatagramTooLarge())) return std::nullopt;
  std::error_code code = e.Code();
  // The value means a payload size only within this category; a code from another one would
  // otherwise be returned as a limit.
  if (code.category() != DatagramLimit()) return std::nullopt;
  return static_cast<size_t>(code.value());
}

}  // namespace tarvok::lib::quic
