// yamux: 12-byte big-endian headers (version 0, type, flags, stream id,
// length), per-stream receive windows moved by window updates, pings and
// go-away. The frame codec stands alone; Session is the multiplexing
// session over it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/mux/codec.h"

namespace tarvok::lib::mux::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

inline constexpr uint8_t kTypeData = 0;
inline constexpr uint8_t kTypeWindowUpdate = 1;
inline constexpr uint8_t kTypePing = 2;
inline constexpr uint8_t kTypeGoAway = 3;

inline constexpr uint16_t kFlagSYN = 1;
inline constexpr uint16_t kFlagACK = 2;
inline constexpr uint16_t kFlagFIN = 4;
inline constexpr uint16_t kFlagRST = 8;

inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

// Every stream starts with this window in both directions.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Header {
  uint8_t version = kVersion;
  uint8_t type = kTypeData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;  // payload size, window delta, ping value or go-away code
};

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
std::optional<Header> DecodeHeader(std::span<const uint8_t> bytes);
std::vector<uint8_t> EncodeFrame(const Header& h, std::span<const uint8_t> payload = {});

struct Config {
  bool client = true;  // client streams have odd ids, server streams even ones
  // Our receive window per stream (at least kInitialWindow).
  uint32_t max_stream_window = kInitialWindow;
  size_t max_frame = 32768;
  size_t max_output = 256 * 1024;
  // Streams the peer opened that may wait to be accepted; more are reset.
  size_t accept_backlog = 256;
};

std::unique_ptr<Session> NewSession(const Config& config);

// A go-away we send ourselves (graceful end: no new streams either way).
void GoAway(Session& session);

}  // namespace tarvok::lib::mux::yamux
