// How the QUIC stack reports failures. A connection ends with a transport
// error (RFC 9000 20.1) or an application error (a 62-bit code chosen by the
// application and a reason text); the errors that end a whole connection
// are "network-level", recognisable with IsNetworkLevel, while errors of a
// single stream (a reset, a refused opening) are not.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "lib/runtime/error.h"

namespace tarvok::lib::quic {

using lib::runtime::Error;

enum class TransportError : uint64_t {
  kNoError = 0x00,
  kInternalError = 0x01,
  kConnectionRefused = 0x02,
  kFlowControlError = 0x03,
  kStreamLimitError = 0x04,
  kStreamStateError = 0x05,
  kFinalSizeError = 0x06,
  kFrameEncodingError = 0x07,
  kTransportParameterError = 0x08,
  kConnectionIDLimitError = 0x09,
  kProtocolViolation = 0x0a,
  kInvalidToken = 0x0b,
  kApplicationError = 0x0c,
  kCryptoBufferExceeded = 0x0d,
  kKeyUpdateError = 0x0e,
  kAeadLimitReached = 0x0f,
  kNoViablePath = 0x10,
  kCryptoErrorBase = 0x100,  // + TLS alert
};

// Why a connection ended, as the connection reports it.
struct CloseReason {
  enum class Kind : uint8_t {
    kTransport,           // a transport error, sent by either side
    kApplication,         // an application close, sent by either side
    kIdleTimeout,
    kHandshakeTimeout,
    kStatelessReset,
    kVersionNegotiation,  // no version in common
    kLocal,               // closed here without a code on the wire
  };
  CloseReason() = default;
  CloseReason(Kind k, bool r = false, uint64_t c = 0, uint64_t ft = 0, std::string text = {})
      : kind(k), remote(r), code(c), frame_type(ft), reason(std::move(text)) {}

  Kind kind = Kind::kLocal;
  bool remote = false;  // the peer sent it
  uint64_t code = 0;
  uint64_t frame_type = 0;  // transport errors: the frame that caused it
  std::string reason;
};

// The error every connection-ending failure wraps: closed by either side,
// idle or handshake time-out, stateless reset, failed version negotiation,
// use of a closed connection. Is(err, ErrNetwork()) tells them apart from
// stream errors.
const Error& ErrNetwork();
inline bool IsNetworkLevel(const Error& e) { return Is(e, ErrNetwork()); }

// The time-outs answer Timeout() with true as well.
const Error& ErrIdleTimeout();       // "quic: idle timeout" (network-level)
const Error& ErrHandshakeTimeout();  // "quic: handshake timeout" (network-level)
const Error& ErrStatelessReset();    // "quic: stateless reset" (network-level)
const Error& ErrNoCommonVersion();   // "quic: no compatible QUIC version" (network-level)
const Error& ErrConnectionClosed();  // "quic: connection closed" (network-level)
// Also wrapped by the close errors that carry code 0 (NO_ERROR): a clean
// application close, and a transport close without an error.
const Error& ErrApplicationNoError();
const Error& ErrTransportNoError();

// The error a connection reports once it has ended for reason r: wraps
// ErrNetwork and, for the fixed kinds, the sentinel above; application and
// transport closes carry code and reason in the text ("quic: application
// error 0x2a (remote): bye"). The connection keeps r itself for callers
// that need the code.
Error CloseError(const CloseReason& r);

// Stream-level errors (not network-level).
const Error& ErrStreamReset();         // the peer reset the stream; code via StreamResetCode
const Error& ErrStopSending();         // the peer asked us to stop sending
const Error& ErrStreamLimit();         // no stream may be opened now
const Error& ErrDatagramTooLarge();    // see DatagramTooLargeLimit
const Error& ErrDatagramsDisabled();   // the peer takes no datagrams

// A stream error naming the peer's application code (the stream keeps the
// code itself).
Error StreamResetError(uint64_t code, bool stop_sending);
// A datagram refused as too large, carrying the largest payload that fits now.
Error DatagramTooLargeError(size_t limit);
std::optional<size_t> DatagramTooLargeLimit(const Error& e);

}  // namespace tarvok::lib::quic

namespace tarvok::lib::quic {

// A failure that closes the connection with a transport error code.
struct TransportFailure {
  TransportError code = TransportError::kInternalError;
  uint64_t frame_type = 0;
  std::string reason;
};
using TransportStatus = std::expected<void, TransportFailure>;
inline std::unexpected<TransportFailure> Violation(TransportError code, std::string reason,
                                                   uint64_t frame_type = 0) {
  return std::unexpected<TransportFailure>(TransportFailure{code, frame_type, std::move(reason)});
}

}  // namespace tarvok::lib::quic
