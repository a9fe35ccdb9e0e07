// Record framing and handshake reassembly, without protection: bytes in,
// whole records out; handshake fragments in, whole handshake messages out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "lib/runtime/error.h"
#include "lib/tls/types.h"
#include "lib/tls/wire.h"

namespace tarvok::lib::tls {

using runtime::Error;
using runtime::Result;
using runtime::Status;

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 16384;
// TLS 1.3 allows 256 bytes of expansion; TLS 1.2 allows 2048.
inline constexpr size_t kMaxCiphertext13 = kMaxPlaintext + 256;
inline constexpr size_t kMaxCiphertext12 = kMaxPlaintext + 2048;

struct Record {
  ContentType type = ContentType::kHandshake;
  uint16_t version = 0;
  Bytes fragment;
};

// A failure of the peer that ends the connection with this alert.
struct ProtocolError {
  Alert alert = Alert::kInternalError;
  std::string message;
};

// The size (header included) of the record at the front of data once data
// holds all of it; nothing when more bytes are needed, or an error for a
// record no peer may send (unknown type, length beyond max_length).
std::optional<size_t> WholeRecord(ByteView data, size_t max_length, ProtocolError* err);

// Splits a byte stream into records. Holds at most one incomplete record.
class RecordReader {
 public:
  void Feed(ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next whole record, nothing when more bytes are needed, or an error
  // for a record no peer may send (unknown type, length beyond max_length).
  std::optional<Record> Next(size_t max_length, ProtocolError* err);
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

// Appends one record around fragment (which must fit in one record).
void AppendRecord(Bytes* out, ContentType type, uint16_t version, ByteView fragment);

struct HandshakeMessage {
  HandshakeType type = HandshakeType::kClientHello;
  Bytes raw;  // with the 4-byte header, as it goes into the transcript
  ByteView Body() const { return ByteView(raw).subspan(4); }
};

// Reassembles handshake messages from record fragments.
class HandshakeReader {
 public:
  explicit HandshakeReader(size_t max_message = 1 << 18) : max_message_(max_message) {}
  void Feed(ByteView fragment) { buf_.insert(buf_.end(), fragment.begin(), fragment.end()); }
  // The next whole message; nothing when more is needed; an error for a
  // message longer than the limit.
  std::optional<HandshakeMessage> Next(ProtocolError* err);
  // True when bytes of an unfinished message are held (a key change must
  // not split a message).
  bool Pending() const { return pos_ < buf_.size(); }

 private:
  size_t max_message_;
  Bytes buf_;
  size_t pos_ = 0;
};

}  // namespace tarvok::lib::tls
