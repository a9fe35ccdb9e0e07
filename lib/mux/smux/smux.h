// smux, versions 1 and 2: 8-byte frame headers (version, command, payload
// length and stream id, both little-endian). Version 2 adds per-stream
// windows carried by UPD frames (bytes consumed, window, little-endian).
// The frame codec is usable on its own (carriers that speak raw smux);
// Session is the multiplexing session over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "lib/mux/codec.h"

namespace tarvok::lib::mux::smux {

inline constexpr size_t kHeaderSize = 8;
inline constexpr uint8_t kCmdSYN = 0;
inline constexpr uint8_t kCmdFIN = 1;
inline constexpr uint8_t kCmdPSH = 2;
inline constexpr uint8_t kCmdNOP = 3;
inline constexpr uint8_t kCmdUPD = 4;  // version 2 only
inline constexpr size_t kUpdSize = 8;

struct Header {
  uint8_t version = 1;
  uint8_t cmd = kCmdSYN;
  uint16_t length = 0;
  uint32_t sid = 0;
};

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
// The header at the front of bytes; nothing when fewer than 8 bytes are there.
// The fields are not checked here (Session does).
std::optional<Header> DecodeHeader(std::span<const uint8_t> bytes);
// One whole frame: header and payload (payload.size() must fit 16 bits).
std::vector<uint8_t> EncodeFrame(uint8_t version, uint8_t cmd, uint32_t sid,
                                 std::span<const uint8_t> payload = {});
std::vector<uint8_t> EncodeUpd(uint32_t sid, uint32_t consumed, uint32_t window);

struct Config {
  // 1 or 2; 0 (servers only) takes the version of the peer's first frame.
  uint8_t version = 1;
  bool client = true;  // client streams have odd ids, server streams even ones
  // Largest PSH payload we send.
  size_t max_frame = 32768;
  // Bytes all streams together may hold unread before input pauses.
  size_t max_receive_buffer = 4 * 1024 * 1024;
  // Version 2: the window we announce per stream, and the peer's window
  // until its first UPD.
  uint32_t stream_window = 262144;
  uint32_t initial_peer_window = 262144;
  // Queued output beyond which Write takes nothing more.
  size_t max_output = 256 * 1024;
  // Streams the peer opened that may wait to be accepted.
  size_t accept_backlog = 1024;
};

std::unique_ptr<Session> NewSession(const Config& config);

}  // namespace tarvok::lib::mux::smux
