/*
 * Writes session frames to a byte buffer and reads them back. Every writer ends in AppendHeader
 * and appends to the caller's buffer, so several frames can be gathered into one write.
 * DecodeFrame either returns the frame at the front or says how many bytes that frame needs; to
 * walk a buffer, the caller moves on by consumed. Payloads are not copied on decoding, so the
 * input must outlive the frame.
 */
#include "transport/anytls/session/frame.h"

#include <cassert>

namespace tarvok::transport::anytls::session {

namespace {

void AppendHeader(std::vector<uint8_t>& out, uint8_t cmd, uint32_t stream, size_t length) {
  // A larger length would lose its high bits in the two bytes written below, and the receiver
  // would take payload for headers.
  assert(length <= kMaxPayload);
  out.push_back(cmd);
  out.push_back(static_cast<uint8_t>(stream >> 24));
  out.push_back(static_cast<uint8_t>(stream >> 16));
  out.push_back(static_cast<uint8_t>(stream >> 8));
  out.push_back(static_cast<uint8_t>(stream));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
}

}  // namespace

void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t stream,
                 std::span<const uint8_t> payload) {
  assert(!HeaderOnly(cmd) || payload.empty());
  AppendHeader(out, cmd, stream, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t stream,
                 std::string_view payload) {
  AppendFrame(out, cmd, stream,
              std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

void AppendDataFrames(std::vector<uint8_t>& out, uint32_t stream, std::span<const uint8_t> data) {
  // Room for the data and at least as many headers as needed: 100000 bytes give 100000 / 65535 + 1
  // = 2 headers, 14 bytes.
  out.reserve(out.size() + data.size() + (data.size() / kMaxPayload + 1) * kHeaderSize);
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxPayload);
    AppendFrame(out, CmdData, stream, data.first(n));
    data = data.subspan(n);
  }
}

void AppendPaddingFrame(std::vector<uint8_t>& out, size_t n) {
  AppendHeader(out, CmdPadding, 0, n);
  out.resize(out.size() + n, 0);
}

std::variant<Frame, NeedMore> DecodeFrame(std::span<const uint8_t> in) {
  if (in.size() < kHeaderSize) return NeedMore{kHeaderSize};
  Frame f;
  f.cmd = in[0];
  f.stream = uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4];
  f.length = static_cast<uint16_t>(in[5] << 8 | in[6]);
  // Decided before the length is used, so a stated length on such a command neither delays the
  // frame nor skips bytes.
  if (HeaderOnly(f.cmd)) {
    f.consumed = kHeaderSize;
    return f;
  }
  size_t total = kHeaderSize + f.length;
  // At most 7 + 65535 = 65542, which bounds what a caller has to buffer for one frame.
  if (in.size() < total) return NeedMore{total};
  f.payload = in.subspan(kHeaderSize, f.length);
  f.consumed = total;
  return f;
}

}  // namespace tarvok::transport::anytls::session
