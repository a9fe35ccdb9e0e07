#include "transport/v2ray-plugin/codec.h"

#include <algorithm>
#include <cstring>

#include "lib/netip/netip.h"

namespace tarvok::transport::v2rayplugin {

namespace {

using lib::runtime::Fail;

void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

Result<std::vector<uint8_t>> NewSessionFrame(uint16_t id, uint16_t port, std::string_view host,
                                             std::string_view network) {
  std::vector<uint8_t> addr;
  if (auto ip = lib::netip::ParseAddr(host); ip && ip->Unmap().Is4()) {
    auto b = ip->Unmap().As4();
    addr.push_back(1);
    addr.insert(addr.end(), b.begin(), b.end());
  } else if (ip) {
    auto b = ip->As16();
    addr.push_back(3);
    addr.insert(addr.end(), b.begin(), b.end());
  } else {
    if (host.size() > 255) return Fail("mux: domain too long");
    addr.push_back(2);
    addr.push_back(uint8_t(host.size()));
    addr.insert(addr.end(), host.begin(), host.end());
  }
  std::vector<uint8_t> out;
  Put16(out, 2 + 1 + 1 + 1 + 2 + addr.size());
  Put16(out, id);
  out.push_back(kStatusNew);
  out.push_back(0);
  out.push_back(network == "udp" ? 2 : 1);
  Put16(out, port);
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

void AppendDataFrames(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> data) {
  out.reserve(out.size() + data.size() + (data.size() / kMaxFrameData + 1) * kDataHeaderSize);
  while (!data.empty()) {
    auto piece = data.first(std::min(data.size(), kMaxFrameData));
    data = data.subspan(piece.size());
    Put16(out, 4);
    Put16(out, id);
    out.push_back(kStatusKeep);
    out.push_back(kOptionData);
    Put16(out, piece.size());
    out.insert(out.end(), piece.begin(), piece.end());
  }
}

std::vector<uint8_t> EndFrame(uint16_t id) {
  return {0, 4, uint8_t(id >> 8), uint8_t(id), kStatusEnd, 0};
}

Result<size_t> MuxDecoder::Decode(std::span<uint8_t> bytes) {
  if (err_) return Fail(err_);
  size_t r = 0;
  size_t w = 0;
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
