// The sans-I/O parts of the Vision flow: the padding frames that wrap the
// payload while the inner TLS handshake runs, the cut of long writes at
// inner record starts, and the inspection of the inner handshake that
// decides when frames end and whether direct mode may start.
//
// Frame: [16-byte UUID, first frame of a direction only] command (0
// continue, 1 end, 2 direct), content length u16, padding length u16,
// content, padding.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::transport::vless::vision {

using UUID = std::array<uint8_t, 16>;

inline constexpr uint8_t kCommandContinue = 0;
inline constexpr uint8_t kCommandEnd = 1;
inline constexpr uint8_t kCommandDirect = 2;
inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kHeaderWithUUIDSize = 21;
// Long writes are cut below this so that a framed piece fits its buffer.
inline constexpr size_t kReshapeLimit = 8171;
inline constexpr size_t kReshapeFallback = 4096;
// Content of 900 bytes or more is framed without padding.
inline constexpr size_t kLongPaddingTarget = 900;

// The inner suites by number; empty for any other.
std::string_view CipherSuiteName(uint16_t suite);

struct FrameHeader {
  uint8_t command = 0;
  uint16_t content = 0;
  uint16_t padding = 0;
};
// The five bytes after the UUID.
FrameHeader ParseFrameHeader(std::span<const uint8_t, kHeaderSize> b);

// The padding a frame of `content` bytes gets: none from 900 bytes on; else
// with long padding 900..1399 bytes in all, without it 0..255.
uint16_t DrawPaddingLength(size_t content, bool long_padding);

// A whole frame: UUID when given, header, content, then padding zero bytes
// (padding never carries memory of other data).
std::vector<uint8_t> BuildFrame(std::span<const uint8_t> content, uint8_t command,
                                const UUID* uuid, uint16_t padding);

// Where a long write is cut: piece lengths in order (the last one is the
// rest). A buffer under 8171 bytes stays whole.
std::vector<size_t> ReshapeLengths(std::span<const uint8_t> b);

// What both directions learn about the inner traffic. Thread-safe: the
// reader and the writer inspect through one lock.
class Inspector {
 public:
  struct View {
    int packets_to_filter = 8;
    bool is_tls = false;
    bool is_tls12_or_above = false;
    bool enable_xtls = false;
    uint16_t cipher = 0;
    uint16_t remaining_server_hello = 0;
  };

  // Inspects one buffer of payload (written while framed, or frame content
  // read).
  void Filter(std::span<const uint8_t> b);
  View Snapshot() const;

 private:
  mutable std::mutex mu_;
  View v_;
};

}  // namespace tarvok::transport::vless::vision
