// Session frames: a 7-byte header (command, stream id, payload length, all
// big-endian) and a payload. Plain functions over bytes; the session drives
// them over its TLS connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvok::transport::anytls::session {

enum Cmd : uint8_t {
  CmdPadding = 0,
  CmdOpen = 1,
  CmdData = 2,
  CmdClose = 3,
  CmdClientSettings = 4,
  CmdAlert = 5,
  CmdUpdatePadding = 6,
  CmdOpenResult = 7,
  CmdHeartbeat = 8,
  CmdHeartbeatReply = 9,
  CmdServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxPayload = 65535;

// Commands whose receiver consumes only the header, whatever its length
// field says: open, close, the heartbeats and every command above 10.
constexpr bool HeaderOnly(uint8_t cmd) {
  return cmd == CmdOpen || cmd == CmdClose || cmd == CmdHeartbeat || cmd == CmdHeartbeatReply ||
         cmd > CmdServerSettings;
}

// Appends one frame. The payload must be at most kMaxPayload bytes and empty
// for header-only commands (a debug assertion; callers own both).
void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t stream,
                 std::span<const uint8_t> payload = {});
void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t stream, std::string_view payload);

// Appends data as as many data frames as its length needs (at most
// kMaxPayload bytes each); nothing for empty data.
void AppendDataFrames(std::vector<uint8_t>& out, uint32_t stream, std::span<const uint8_t> data);

// A padding frame of n filler zeros (n <= kMaxPayload): n + 7 bytes.
void AppendPaddingFrame(std::vector<uint8_t>& out, size_t n);

struct Frame {
  uint8_t cmd = 0;
  uint32_t stream = 0;
  // The length field as sent; for header-only commands it states nothing.
  uint16_t length = 0;
  // Empty for header-only commands; otherwise `length` bytes.
  std::span<const uint8_t> payload;
  size_t consumed = 0;
};
struct NeedMore {
  size_t total = 0;  // bytes the frame needs in all
};

// Decodes the frame at the start of in.
std::variant<Frame, NeedMore> DecodeFrame(std::span<const uint8_t> in);

}  // namespace tarvok::transport::anytls::session
