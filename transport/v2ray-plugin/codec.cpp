/*
 * Builds outgoing mux frames through the VMess encoder and strips the framing from incoming bytes
 * with a state machine. A frame moves from metadata length to metadata and, if its data bit is
 * set, on to data length and data; frame_done then returns to the start. Phase and partial fields
 * live in the decoder, so a frame may be cut at any byte, but Decode must be fed in stream order.
 */
#include "transport/v2ray-plugin/codec.h"

#include <algorithm>
#include <cstring>

#include "lib/netip/netip.h"
#include "lib/vmess/mux.h"

namespace tarvok::transport::v2rayplugin {

namespace {

namespace vm = lib::vmess::mux;
using lib::runtime::Fail;

}  // namespace

Result<std::vector<uint8_t>> NewSessionFrame(uint16_t id, uint16_t port, std::string_view host,
                                             std::string_view network) {
  vm::FrameMeta meta;
  meta.session_id = id;
  meta.status = vm::FrameStatus::kNew;
  meta.network = network == "udp" ? vm::Network::kUDP : vm::Network::kTCP;
  if (auto ip = lib::netip::ParseAddr(host); ip && ip->Unmap().Is4()) {
    auto b = ip->Unmap().As4();
    meta.target.type = vm::SocksAddr::kIPv4;
    std::copy(b.begin(), b.end(), meta.target.ip.begin());
  } else if (ip) {
    meta.target.type = vm::SocksAddr::kIPv6;
    meta.target.ip = ip->As16();
  } else {
    meta.target = vm::SocksAddr::Domain(std::string(host), port);
  }
  meta.target.port = port;
  std::vector<uint8_t> out;
  if (auto st = vm::AppendFrame(out, meta); !st) return Fail(st.error());
  return out;
}

void AppendDataFrames(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> data) {
  // The quotient plus one is an upper bound on the frames: 131071 bytes give 2 + 1 = 3 headers, 24
  // bytes.
  out.reserve(out.size() + data.size() + (data.size() / kMaxFrameData + 1) * kDataHeaderSize);
  vm::FrameMeta meta;
  meta.session_id = id;
  meta.status = vm::FrameStatus::kKeep;
  meta.option = vm::kOptionData;
  while (!data.empty()) {
    auto piece = data.first(std::min(data.size(), kMaxFrameData));
    data = data.subspan(piece.size());
    // A keep frame without a target never fails to encode.
    (void)vm::AppendFrame(out, meta, piece);
  }
}

std::vector<uint8_t> EndFrame(uint16_t id) {
  vm::FrameMeta meta;
  meta.session_id = id;
  meta.status = vm::FrameStatus::kEnd;
  std::vector<uint8_t> out;
  (void)vm::AppendFrame(out, meta);
  return out;
}

Result<size_t> MuxDecoder::Decode(std::span<uint8_t> bytes) {
  if (err_) return Fail(err_);
  size_t r = 0;
  size_t w = 0;
  // False means the input ran out. The bytes gathered so far stay in scratch_, and the next call
  // continues at have_.
  auto gather = [&](size_t want) {
    size_t take = std::min(want - have_, bytes.size() - r);
    std::memcpy(scratch_ + have_, bytes.data() + r, take);
    have_ += take;
    r += take;
    return have_ == want;
  };
  auto frame_done = [&] {
    if (status_ == kStatusEnd) ended_ = true;
    phase_ = Phase::kMetaLen;
    have_ = 0;
  };
  while (r < bytes.size() && !ended_) {
    switch (phase_) {
      case Phase::kMetaLen: {
        if (!gather(2)) break;
        left_ = size_t(scratch_[0]) << 8 | scratch_[1];
        // Four bytes (session id, status, option) are the least a frame has.
        if (left_ > kMaxMetaLen || left_ < 4) {
          err_ = lib::runtime::Error::New("invalid metalen");
          return Fail(err_);
        }
        have_ = 0;
        phase_ = Phase::kMeta;
        break;
      }
      case Phase::kMeta: {
        size_t take = std::min(left_, bytes.size() - r);
        // The fixed part lands in scratch_; target addresses and other
        // metadata are passed over.
        for (size_t i = 0; i < take && have_ < 4; ++i) scratch_[have_++] = bytes[r + i];
        r += take;
        left_ -= take;
        if (left_ > 0) break;
        status_ = scratch_[2];
        option_ = scratch_[3];
        have_ = 0;
        if (option_ & kOptionData) {
          phase_ = Phase::kDataLen;
        } else {
          frame_done();
        }
        break;
      }
      case Phase::kDataLen: {
        if (!gather(2)) break;
        left_ = size_t(scratch_[0]) << 8 | scratch_[1];
        have_ = 0;
        if (left_ == 0) {
          frame_done();
        } else {
          phase_ = Phase::kData;
        }
        break;
      }
      case Phase::kData: {
        size_t take = std::min(left_, bytes.size() - r);
        if (status_ == kStatusNew || status_ == kStatusKeep || status_ == kStatusEnd) {
          // The ranges may overlap, hence memmove. w stays behind r because header bytes are
          // consumed but not copied, so no unread input is overwritten.
          std::memmove(bytes.data() + w, bytes.data() + r, take);
          w += take;
        }
        r += take;
        left_ -= take;
        if (left_ == 0) frame_done();
        break;
      }
    }
  }
  return w;
}

}  // namespace tarvok::transport::v2rayplugin
