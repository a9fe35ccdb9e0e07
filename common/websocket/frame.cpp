/*
 * Builds WebSocket frames and takes them apart again, and converts early data to and from base64.
 * On the sending side the header is sized, written, and followed by a payload masked in place;
 * EncodeFrame does all of it in one buffer. On the receiving side FrameDecoder::Next is a state
 * machine whose members carry a half-read frame from one call to the next. It goes from header to
 * payload and back, and a failure is final. The caller passes the input left after consumed and
 * calls again until it gets kNeedMore.
 */
#include "common/websocket/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/convert/base64.h"

namespace tarvok::common::websocket {

// The thresholds must match those in PutHeader, since EncodeFrame allocates by this result. A
// masked payload of 300 bytes needs 2 + 2 + 4 = 8.
size_t HeaderSize(uint64_t payload_size, bool masked) {
  size_t n = 2;
  if (payload_size > 0xFFFF) {
    n += 8;
  } else if (payload_size > 125) {
    n += 2;
  }
  return n + (masked ? 4 : 0);
}

size_t PutHeader(std::span<uint8_t> out, Opcode opcode, bool fin, uint64_t payload_size,
                 std::optional<MaskKey> mask) {
  size_t n = 0;
  out[n++] = uint8_t((fin ? 0x80 : 0) | uint8_t(opcode));
  const uint8_t mask_bit = mask ? 0x80 : 0;
  // The shortest length form is chosen. A size of 300 (0x012C) is written as 126, 0x01, 0x2C, with
  // the mask bit added to the 126.
  if (payload_size <= 125) {
    out[n++] = uint8_t(mask_bit | payload_size);
  } else if (payload_size <= 0xFFFF) {
    out[n++] = uint8_t(mask_bit | 126);
    out[n++] = uint8_t(payload_size >> 8);
    out[n++] = uint8_t(payload_size);
  } else {
    out[n++] = uint8_t(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = uint8_t(payload_size >> shift);
  }
  if (mask) {
    std::memcpy(out.data() + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

void MaskInPlace(std::span<uint8_t> data, const MaskKey& key, uint64_t offset) {
  // Every payload byte of a client's frame passes here: eight at a time
  // against the key repeated from this offset's phase, which a multiple of
  // four bytes leaves unchanged.
  const size_t phase = size_t(offset & 3);
  uint8_t repeated[8];
  // With offset 5 the phase is 1, so the eight bytes are key[1], key[2], key[3], key[0] and the
  // same four again.
  for (size_t i = 0; i < 8; ++i) repeated[i] = key[(phase + i) & 3];
  uint64_t word_key;
  std::memcpy(&word_key, repeated, 8);
  uint8_t* p = data.data();
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    // memcpy allows any alignment of the data. Word and key are loaded the same way, so the result
    // does not depend on the machine's byte order.
    std::memcpy(&word, p + i, 8);
    word ^= word_key;
    std::memcpy(p + i, &word, 8);
  }
  // i is a multiple of 8 here, so the tail starts again at repeated[0]: of 19 bytes, 16 go by
  // words and the last three use repeated[0] to repeated[2].
  for (; i < n; ++i) p[i] ^= repeated[i & 7];
}

std::vector<uint8_t> EncodeFrame(Opcode opcode, bool fin, std::span<const uint8_t> payload,
                                 std::optional<MaskKey> mask) {
  std::vector<uint8_t> out(HeaderSize(payload.size(), mask.has_value()) + payload.size());
  size_t n = PutHeader(out, opcode, fin, payload.size(), mask);
  // The payload is masked only after the copy, so the caller's bytes stay as they were.
  std::copy(payload.begin(), payload.end(), out.begin() + n);
  if (mask) MaskInPlace(std::span(out).subspan(n), *mask, 0);
  return out;
}

std::vector<uint8_t> ClosePayload(uint16_t code, std::string_view reason) {
  std::vector<uint8_t> out = {uint8_t(code >> 8), uint8_t(code)};
  reason = reason.substr(0, kMaxControlPayload - 2);
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

Result<CloseStatus> ParseClosePayload(std::span<const uint8_t> payload) {
  CloseStatus out;
  // The code stays at its default, kCloseNoStatus.
  if (payload.empty()) return out;
  if (payload.size() == 1) return Fail("websocket: bad close payload");
  out.code = uint16_t(payload[0] << 8 | payload[1]);
  out.reason.assign(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  return out;
}

namespace {

// fragmented is the state before this frame. Control frames pass in either state, because they may
// stand between the pieces of a message; reserved opcodes, control ones included, fall through to
// the last return.
lib::runtime::Status CheckFrame(const FrameHeader& h, uint8_t rsv, bool fragmented) {
  if (rsv != 0) return Fail("websocket: reserved bits set");
  switch (static_cast<Opcode>(h.opcode)) {
    case Opcode::kContinuation:
      if (!fragmented) return Fail("websocket: continuation frame without a start");
      return {};
    case Opcode::kText:
    case Opcode::kBinary:
      if (fragmented) return Fail("websocket: new message inside a fragmented one");
      return {};
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      return {};
  }
  return Fail(fmt::format("websocket: reserved opcode {}", h.opcode));
}

}  // namespace

Result<FrameDecoder::Step> FrameDecoder::Next(std::span<uint8_t> bytes) {
  Step step;
  // The old view may point into input the caller has since released, so it is dropped before
  // anything else.
  data_ = {};
  for (;;) {
    switch (state_) {
      case State::kFailed:
        return Fail("websocket: decoder failed before");

      case State::kHeader: {
        // First the two fixed bytes, then the rest their values call for.
        size_t want = 2;
        if (head_have_ >= 2) {
          uint8_t len7 = head_[1] & 0x7F;
          // For the bytes 0x82 0xFE the length field is 126 and the mask bit is set, so the whole
          // header takes 2 + 2 + 4 = 8 bytes.
          want = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
        }
        if (head_have_ < want) {
          size_t take = std::min(want - head_have_, bytes.size() - step.consumed);
          std::memcpy(head_.data() + head_have_, bytes.data() + step.consumed, take);
          head_have_ += take;
          step.consumed += take;
          if (head_have_ < want) {
            step.kind = Kind::kNeedMore;
            return step;
          }
          // A header of exactly two bytes gets past this on the next round, when head_have_
          // already equals want and the block is skipped.
          if (want == 2) continue;  // now the full size is known
        }
        FrameHeader h;
        h.fin = (head_[0] & 0x80) != 0;
        h.opcode = head_[0] & 0x0F;
        h.masked = (head_[1] & 0x80) != 0;
        uint8_t len7 = head_[1] & 0x7F;
        size_t pos = 2;
        if (len7 == 126) {
          h.payload_size = uint64_t(head_[2]) << 8 | head_[3];
          pos = 4;
        } else if (len7 == 127) {
          h.payload_size = 0;
          for (int i = 0; i < 8; ++i) h.payload_size = h.payload_size << 8 | head_[2 + i];
          pos = 10;
          if (h.payload_size >> 63) {
            state_ = State::kFailed;
            return Fail("websocket: frame too long");
          }
        } else {
          h.payload_size = len7;
        }
        if (h.masked) std::memcpy(h.key.data(), head_.data() + pos, 4);
        // No extension is ever negotiated, so every frame must be one the
        // standard defines in full (RFC 6455 5.2).
        if (auto st = CheckFrame(h, head_[0] & 0x70, fragmented_); !st) {
          state_ = State::kFailed;
          return Fail(st.error());
        }
        // Control frames leave the flag alone, so a ping between two pieces does not end the
        // message. A text frame without fin sets it, and the final continuation clears it.
        if (!IsControl(h.opcode)) fragmented_ = !h.fin;
        head_have_ = 0;
        header_ = h;
        offset_ = 0;
        remaining_ = h.payload_size;
        // The length limit also keeps the copies in kControlPayload within control_, so it must be
        // checked before that state is entered.
        if (IsControl(h.opcode)) {
          // Refused on its declared length, before any of it is kept.
          if (h.payload_size > kMaxControlPayload) {
            state_ = State::kFailed;
            return Fail("websocket: control frame too long");
          }
          if (!h.fin) {
            state_ = State::kFailed;
            return Fail("websocket: fragmented control frame");
          }
          control_have_ = 0;
          state_ = State::kControlPayload;
          continue;
        }
        state_ = State::kPayload;
        step.kind = Kind::kDataHeader;
        return step;
      }

      case State::kControlPayload: {
        // The remaining length can be larger than size_t holds on some platforms, so the minimum
        // is taken in 64 bits; the result never exceeds the input.
        size_t take = std::min<uint64_t>(remaining_, bytes.size() - step.consumed);
        std::memcpy(control_.data() + control_have_, bytes.data() + step.consumed, take);
        control_have_ += take;
        remaining_ -= take;
        step.consumed += take;
        if (remaining_ > 0) {
          step.kind = Kind::kNeedMore;
          return step;
        }
        auto payload = std::span(control_).first(control_have_);
        // Unmasking waits for the complete payload, so one pass from offset 0 is enough however
        // the bytes arrived.
        if (header_.masked) MaskInPlace(payload, header_.key, 0);
        data_ = payload;
        state_ = State::kHeader;
        step.kind = Kind::kControl;
        return step;
      }

      case State::kPayload: {
        // The end is a step of its own that consumes nothing, so it can be reported on empty
        // input. An empty data frame goes from kDataHeader straight to kDataEnd.
        if (remaining_ == 0) {
          state_ = State::kHeader;
          step.kind = Kind::kDataEnd;
          return step;
        }
        size_t take = std::min<uint64_t>(remaining_, bytes.size() - step.consumed);
        if (take == 0) {
          step.kind = Kind::kNeedMore;
          return step;
        }
        auto piece = bytes.subspan(step.consumed, take);
        // offset_ must still be the position of this piece's first byte: after a piece of 5 bytes,
        // the next one starts with key[1].
        if (header_.masked) MaskInPlace(piece, header_.key, offset_);
        offset_ += take;
        remaining_ -= take;
        step.consumed += take;
        data_ = piece;
        step.kind = Kind::kData;
        return step;
      }
    }
  }
}

std::string EncodeEarlyData(std::span<const uint8_t> bytes) {
  return convert::EncodeBase64URLRaw(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> DecodeEarlyData(std::string_view text) {
  std::string url;
  url.reserve(text.size());
  for (char c : text) {
    if (c == '=') continue;
    // Both alphabets are brought to the URL-safe one and padding is dropped, so a single decoder
    // call serves every form.
    url += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  // The decoder passes line breaks over; early data never holds one.
  if (url.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  auto decoded = convert::DecodeBase64As(url, {convert::Base64Alphabet::kURL, false});
  if (!decoded || decoded->empty()) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace tarvok::common::websocket
