/*
 * Cuts a byte stream into TLS records, and record fragments into handshake messages. Both readers
 * work alike: bytes are appended to a buffer, Next copies out the whole unit at the read position,
 * moves the position past it and lets Compact drop what was consumed. An empty result means either
 * that more bytes are needed or that the peer broke a rule; only the second writes *err, so
 * callers must look there.
 */
#include "lib/tls/record.h"

#include <fmt/format.h>

namespace tarvok::lib::tls {
namespace {

bool KnownType(uint8_t t) { return t >= 20 && t <= 23; }

// Erasing after each unit would shift the rest of the buffer each time, so a consumed prefix goes
// only when it is over 64 KiB and more than half of the buffer: 70000 of 130000 bytes are dropped,
// 70000 of 150000 stay. Pointers into the buffer do not survive this call.
void Compact(Bytes* buf, size_t* pos) {
  if (*pos == buf->size()) {
    buf->clear();
    *pos = 0;
  } else if (*pos > 65536 && *pos * 2 > buf->size()) {
    buf->erase(buf->begin(), buf->begin() + static_cast<ptrdiff_t>(*pos));
    *pos = 0;
  }
}

}  // namespace

std::optional<size_t> WholeRecord(ByteView data, size_t max_length, ProtocolError* err) {
  if (data.size() < kRecordHeaderSize) return std::nullopt;
  const uint8_t* h = data.data();
  if (!KnownType(h[0])) {
    *err = {Alert::kUnexpectedMessage, fmt::format("tls: unknown record type {}", h[0])};
    return std::nullopt;
  }
  // Every version TLS knows starts with 3; anything else is not TLS (an
  // HTTP answer, say), and waiting for its "length" would hang.
  if (h[1] != 3) {
    *err = {Alert::kProtocolVersion, "tls: first record does not look like a TLS record"};
    return std::nullopt;
  }
  // Judged from the header alone, so an oversized record is refused without waiting for its body.
  size_t len = GetU16(h + 3);
  if (len > max_length) {
    *err = {Alert::kRecordOverflow, fmt::format("tls: record of {} bytes is too long", len)};
    return std::nullopt;
  }
  if (data.size() < kRecordHeaderSize + len) return std::nullopt;
  return kRecordHeaderSize + len;
}

std::optional<Record> RecordReader::Next(size_t max_length, ProtocolError* err) {
  auto size = WholeRecord(ByteView(buf_).subspan(pos_), max_length, err);
  if (!size) return std::nullopt;
  const uint8_t* h = buf_.data() + pos_;
  Record r;
  r.type = static_cast<ContentType>(h[0]);
  r.version = GetU16(h + 1);
  r.fragment.assign(h + kRecordHeaderSize, h + *size);
  pos_ += *size;
  Compact(&buf_, &pos_);
  return r;
}

void AppendRecord(Bytes* out, ContentType type, uint16_t version, ByteView fragment) {
  size_t at = out->size();
  out->resize(at + kRecordHeaderSize);
  (*out)[at] = static_cast<uint8_t>(type);
  PutU16(out->data() + at + 1, version);
  PutU16(out->data() + at + 3, static_cast<uint16_t>(fragment.size()));
  out->insert(out->end(), fragment.begin(), fragment.end());
}

std::optional<HandshakeMessage> HandshakeReader::Next(ProtocolError* err) {
  if (buf_.size() - pos_ < 4) return std::nullopt;
  const uint8_t* h = buf_.data() + pos_;
  size_t len = GetU24(h + 1);
  if (len > max_message_) {
    *err = {Alert::kUnexpectedMessage,
            fmt::format("tls: handshake message of {} bytes exceeds the limit", len)};
    return std::nullopt;
  }
  if (buf_.size() - pos_ < 4 + len) return std::nullopt;
  HandshakeMessage m;
  m.type = static_cast<HandshakeType>(h[0]);
  // len leaves out the 4-byte header, so it is added both to the copy and to the step forward.
  m.raw.assign(h, h + 4 + len);
  pos_ += 4 + len;
  Compact(&buf_, &pos_);
  return m;
}

}  // namespace tarvok::lib::tls
