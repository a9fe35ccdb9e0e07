/*
 * Stacks error correction and encryption under the KCP packets. On the way out a packet gets its
 * FEC header and perhaps parity companions, then each datagram gets a nonce, a checksum and
 * encipherment; on the way in the steps run backwards. No datagram states the cipher or the shard
 * counts, so both ends must be built with the same ones.
 */
#include "lib/kcp/datagram.h"

#include <cstring>

#include <fmt/format.h>

#include "lib/crypto/secret.h"

namespace tarvok::lib::kcp {

using lib::runtime::Fail;
using lib::runtime::Result;

Result<DatagramLink> DatagramLink::New(std::shared_ptr<DatagramCipher> cipher, size_t data, size_t parity) {
  size_t offset = cipher ? kCryptHeaderSize : 0;
  std::optional<FecEncoder> enc;
  std::optional<FecDecoder> dec;
  // Adds up the bytes kept free in front: 28 with cipher and FEC, 20 with the cipher alone, 8 with
  // FEC alone, 0 with neither.
  size_t header = offset;
  if (data > 0 && parity > 0) {
    enc = FecEncoder::New(data, parity, offset);
    dec = FecDecoder::New(data, parity);
    if (!enc || !dec) return Fail(fmt::format("kcp: no erasure code for {} data and {} parity shards", data, parity));
    header += kFecHeaderSizePlus2;
  }
  return DatagramLink(std::move(cipher), std::move(enc), std::move(dec), header);
}

DatagramLink::DatagramLink(std::shared_ptr<DatagramCipher> cipher, std::optional<FecEncoder> enc,
                           std::optional<FecDecoder> dec, size_t header)
    : cipher_(std::move(cipher)), encoder_(std::move(enc)), decoder_(std::move(dec)), header_(header) {}

void DatagramLink::Finish(std::vector<uint8_t>& d) {
  if (!cipher_) return;
  (void)lib::crypto::RandomBytes(std::span<uint8_t>(d.data(), kNonceSize));
  // The checksum must be taken over plaintext, so it precedes Encrypt. It skips the first 20
  // bytes, its own field included.
  uint32_t crc = Crc32(std::span<const uint8_t>(d).subspan(kCryptHeaderSize));
  for (int i = 0; i < 4; ++i) d[kNonceSize + i] = static_cast<uint8_t>(crc >> (8 * i));
  cipher_->Encrypt(d);
}

void DatagramLink::Seal(std::vector<uint8_t> packet, std::vector<std::vector<uint8_t>>& out) {
  std::vector<std::vector<uint8_t>> parity;
  // Encode comes before Finish because it writes the FEC header that the checksum covers and
  // builds parity from plaintext.
  if (encoder_) parity = encoder_->Encode(packet);
  Finish(packet);
  out.push_back(std::move(packet));
  for (auto& p : parity) {
    Finish(p);
    out.push_back(std::move(p));
  }
}

std::vector<DatagramLink::Packet> DatagramLink::Open(std::span<uint8_t> d) {
  std::vector<Packet> out;
  if (cipher_) {
    if (d.size() < kCryptHeaderSize) return out;
    cipher_->Decrypt(d);
    uint32_t want = uint32_t(d[16]) | uint32_t(d[17]) << 8 | uint32_t(d[18]) << 16 | uint32_t(d[19]) << 24;
    d = d.subspan(kCryptHeaderSize);
    // A wrong key or a changed payload normally shows up here, before the FEC decoder can store
    // the shard.
    if (Crc32(d) != want) return out;
  }
  if (!decoder_) {
    out.push_back({std::vector<uint8_t>(d.begin(), d.end()), true});
    return out;
  }
  if (d.size() < kFecHeaderSizePlus2) return out;
  auto h = DecodeFecHeader(d);
  if (h->flag == kFecTypeData) {
    // The size counts its own two bytes: 39 means 37 KCP bytes. A size that does not fit leaves
    // the body uncut.
    size_t sz = d[6] | d[7] << 8;
    auto body = d.subspan(kFecHeaderSizePlus2);
    if (sz >= 2 && sz - 2 <= body.size()) body = body.subspan(0, sz - 2);
    out.push_back({std::vector<uint8_t>(body.begin(), body.end()), true});
  }
  // Data shards go to the decoder as well, since they help rebuild lost neighbours; their own
  // packet is already in out.
  for (auto& r : decoder_->Decode(d)) out.push_back({std::move(r), false});
  return out;
}

}  // namespace tarvok::lib::kcp
