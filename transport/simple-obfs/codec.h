// The simple-obfs disguises as pure functions: what the client sends (an
// HTTP WebSocket upgrade carrying the first payload; a TLS 1.2 resumption
// hello whose session ticket is the first payload, then application-data
// records) and the decoders of the server's replies, which find where the
// payload starts by reading the reply's own structure: the HTTP head up to
// its blank line, the TLS records by their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::transport::simpleobfs {

using lib::runtime::Result;

// The longest HTTP head a server's reply may have.
inline constexpr size_t kMaxHead = 32 * 1024;
// The largest TLS record accepted (the 16 KiB plaintext limit plus room).
inline constexpr size_t kMaxRecord = 16384 + 2048;
// The largest piece one record (or the hello's ticket) carries.
inline constexpr size_t kMaxPiece = 16384;
// The longest client hello, its record header included: the server end
// takes the hello in one read of this size and resets a longer one.
inline constexpr size_t kMaxHello = 16384;
// What the hello adds to its ticket besides the server name.
inline constexpr size_t kHelloOverhead = 217;

// The request's bytes: request line, Host (host alone for port "80", else
// host:port), User-Agent curl/7.<minor>.<patch>, Content-Length when the
// payload is not empty, Connection, Sec-Websocket-Key, Upgrade, blank line,
// payload.
std::vector<uint8_t> HTTPRequest(std::string_view host, std::string_view port,
                                 std::string_view ws_key, int minor, int patch,
                                 std::span<const uint8_t> payload);

// The client hello carrying payload (at most kMaxPiece bytes) as its ticket.
std::vector<uint8_t> ClientHello(std::span<const uint8_t> payload, std::string_view server_name,
                                 uint32_t unix_time, std::span<const uint8_t, 28> random,
                                 std::span<const uint8_t, 32> session_id);
// One application-data record around piece (at most kMaxPiece bytes),
// appended to out.
void AppendRecord(std::vector<uint8_t>& out, std::span<const uint8_t> piece);

// Stream decoders: each takes the reply's bytes in any split and appends the
// payload they carry to out. Errors are final.
class HTTPReplyDecoder {
 public:
  // "obfs: response head too large" past kMaxHead without a blank line.
  lib::runtime::Status Decode(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // True once the head has been passed.
  bool HeadDone() const { return done_; }

 private:
  bool done_ = false;
  std::string head_;
};

class TLSReplyDecoder {
 public:
  // The first record (the server hello) and any ChangeCipher records (type 20)
  // right after it are skipped whole; the body of every later record is
  // payload. "obfs: bad TLS record" for a length above kMaxRecord or a
  // first record that is no handshake.
  lib::runtime::Status Decode(std::span<const uint8_t> in, std::vector<uint8_t>& out);

 private:
  enum class Phase { kHello, kAfterHello, kPayload };
  Phase phase_ = Phase::kHello;
  uint8_t header_[5] = {};
  size_t have_ = 0;   // header bytes seen
  size_t left_ = 0;   // body bytes of the current record still to come
  bool skip_ = false; // the current body is discarded
};

}  // namespace tarvok::transport::simpleobfs
