// The v2ray-plugin mux frames as pure functions and a decoder fed bytes.
// The frames are those of VMess multiplexing; lib/vmess/mux.h encodes them,
// and this is the view of a client that opens one session: the frames it
// sends, and a reader that keeps only the payload it receives, in place.
//
// A frame is a 2-byte big-endian metadata length M, M bytes of metadata
// (session id, status, option and, for a new session, the target), and,
// when the option's data bit is set, a 2-byte length N and N data bytes.
// The client opens exactly one session and only ever needs the data of the
// frames the server sends for it.
//
//   std::vector<uint8_t> out = *NewSessionFrame(0, 0, "127.0.0.1", "");
//   AppendDataFrames(out, 0, payload);       // split at 65535 bytes
//
//   MuxDecoder d;
//   auto n = d.Decode(bytes);                // payload compacted to the front
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"
#include "lib/vmess/mux.h"

namespace tarvok::transport::v2rayplugin {

using lib::runtime::Result;

inline constexpr uint8_t kStatusNew = uint8_t(lib::vmess::mux::FrameStatus::kNew);
inline constexpr uint8_t kStatusKeep = uint8_t(lib::vmess::mux::FrameStatus::kKeep);
inline constexpr uint8_t kStatusEnd = uint8_t(lib::vmess::mux::FrameStatus::kEnd);
inline constexpr uint8_t kStatusKeepAlive = uint8_t(lib::vmess::mux::FrameStatus::kKeepAlive);
inline constexpr uint8_t kOptionData = lib::vmess::mux::kOptionData;

// The longest metadata a peer may announce.
inline constexpr size_t kMaxMetaLen = lib::vmess::mux::kMaxMetadataLength;
// The most data one frame carries (its length field has 16 bits).
inline constexpr size_t kMaxFrameData = 65535;
// Bytes a data frame adds in front of its data.
inline constexpr size_t kDataHeaderSize = 8;

// The new-session frame for id towards host:port. An IPv4 host (also in
// its IPv4-mapped form) is type 1 with 4 bytes, any other IP type 3 with 16
// bytes, a name type 2 with a length byte (fails past 255 bytes). The
// network byte is 2 (UDP) only for "udp", else 1 (TCP).
Result<std::vector<uint8_t>> NewSessionFrame(uint16_t id, uint16_t port, std::string_view host,
                                             std::string_view network);
// Data frames for data, appended to out: one per 65535 bytes, so no frame
// ever carries a cut length. Nothing for empty data.
void AppendDataFrames(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> data);
// 00 04, id, 03, 00.
std::vector<uint8_t> EndFrame(uint16_t id);

// The reading side. Every frame is consumed whole: metadata past the four
// fixed bytes is skipped, and so is the data of frames that carry nothing
// for the reader (keep-alive and unknown statuses). Data of new, keep and
// end frames is payload. After an end frame the session is over: Ended()
// holds and later bytes are ignored.
class MuxDecoder {
 public:
  // Decodes bytes in place: the payload they carry is moved to the front of
  // bytes and its length returned. "invalid metalen" for a metadata length
  // above kMaxMetaLen or below 4; the error is final.
  Result<size_t> Decode(std::span<uint8_t> bytes);
  bool Ended() const { return ended_; }

 private:
  enum class Phase { kMetaLen, kMeta, kDataLen, kData };
  Phase phase_ = Phase::kMetaLen;
  uint8_t scratch_[4] = {};
  size_t have_ = 0;     // bytes of the current fixed field gathered in scratch_
  size_t left_ = 0;     // metadata or data bytes of this frame still to come
  uint8_t status_ = 0;
  uint8_t option_ = 0;
  bool ended_ = false;
  lib::runtime::Error err_;
};

}  // namespace tarvok::transport::v2rayplugin
