/*
 * Drives the protocol codecs over real connections and builds the identity fields they send. On a
 * stream, a write is encoded whole and sent as one buffer, while a read collects raw bytes until
 * the codec yields payload, then hands it out in the sizes the caller asks for. Datagrams are
 * encoded or decoded one by one, with no state kept between them here. The free functions below
 * supply what a first packet needs: connection numbers, the time stamp, the split of the first
 * write, and the user id and key.
 */
#include "transport/ssr/protocol/framed.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/clock/clock.h"
#include "common/net/wrapper.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/secret.h"
#include "log/log.h"
#include "transport/shadowsocks/core/cipher.h"

namespace tarvok::transport::ssr::protocol {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

constexpr size_t kReadBuffer = 32 * 1024;

// Bytes move from inner_ to under_, through the codec to decoded_, and from there to the caller.
// Reads and writes use separate buffers but share codec_.
class FramedConn final : public net::ConnWrapper {
 public:
  FramedConn(std::shared_ptr<net::Conn> conn, std::unique_ptr<Codec> codec)
      : ConnWrapper(std::move(conn)), codec_(std::move(codec)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Without this an empty buffer could wait on the network for payload it has no room for.
    if (buf.empty()) co_return size_t(0);
    // Loops because a network read may end inside a frame, or complete only frames with no
    // payload; returning 0 bytes for those would not be a real result.
    while (decoded_.size() == off_) {
      decoded_.clear();
      off_ = 0;
      std::vector<std::byte> in(kReadBuffer);
      auto reading = inner_->Read(in);
      auto got = co_await std::move(reading);
      if (!got) {
        // Bytes left in under_ belong to a frame that can no longer be completed, so a cut stream
        // is told apart from an orderly end.
        if (Is(got.error(), lib::runtime::ErrEOF()) && !under_.empty()) {
          co_return Fail(lib::runtime::ErrUnexpectedEOF());
        }
        co_return Fail(got.error());
      }
      auto bytes = reinterpret_cast<const uint8_t*>(in.data());
      under_.insert(under_.end(), bytes, bytes + *got);
      if (auto st = codec_->Decode(decoded_, under_); !st) co_return Fail(st.error());
    }
    // Payload that does not fit in buf stays in decoded_ and is served by later calls without
    // touching the network: 8100 decoded bytes read in 4096-byte pieces come out as 4096 and 4004.
    const size_t n = std::min(buf.size(), decoded_.size() - off_);
    std::memcpy(buf.data(), decoded_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  // Reports the size of buf, not of the longer encoded form, since callers count application
  // bytes. out lives in the coroutine frame, so it stays valid until the inner write finishes.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::vector<uint8_t> out;
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    if (auto st = codec_->Encode(out, bytes); !st) co_return Fail(st.error());
    auto writing = inner_->Write(std::as_bytes(std::span(out)));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    co_return buf.size();
  }

  // The buffer operations go through Read and Write above.
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return net::Conn::ReadBuffer(buf);
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return net::Conn::WriteBuffer(std::move(buf));
  }

 private:
  std::unique_ptr<Codec> codec_;
  std::vector<uint8_t> decoded_;
  // Start of the undelivered part of decoded_; equal to its size when all has been handed out.
  size_t off_ = 0;
  // Raw bytes received but not yet consumed by the codec, at most an incomplete frame after a
  // successful Decode.
  std::vector<uint8_t> under_;
};

class FramedPacketConn final : public net::PacketConnWrapper {
 public:
  FramedPacketConn(std::shared_ptr<net::PacketConn> pc, PacketCodec codec)
      : PacketConnWrapper(std::move(pc)), codec_(std::move(codec)) {}

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    std::vector<uint8_t> out;
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    if (auto st = codec_.encode(out, bytes); !st) co_return Fail(st.error());
    auto writing = inner_->WriteTo(std::as_bytes(std::span(out)), std::move(to));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    co_return buf.size();
  }

  // Decoding happens in place: the datagram is received into the caller's buf, the codec leaves
  // the payload at its front, and only the size is corrected. buf therefore needs room for the
  // framing as well as the payload.
  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto reading = inner_->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    auto payload = codec_.decode(std::span(reinterpret_cast<uint8_t*>(buf.data()), got->size));
    if (!payload) co_return Fail(payload.error());
    got->size = *payload;
    co_return got;
  }
  // The buffer operations go through WriteTo and ReadFrom above.
  asio::awaitable<Result<net::Address>> ReadPacket(common::buf::Buffer* buf) override {
    return net::PacketConn::ReadPacket(buf);
  }
  asio::awaitable<Status> WritePacket(common::buf::Buffer buf, net::Address to) override {
    return net::PacketConn::WritePacket(std::move(buf), std::move(to));
  }

 private:
  PacketCodec codec_;
};

void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::shared_ptr<net::Conn> NewFramedConn(std::shared_ptr<net::Conn> conn,
                                         std::unique_ptr<Codec> codec) {
  return std::make_shared<FramedConn>(std::move(conn), std::move(codec));
}

std::shared_ptr<net::PacketConn> NewFramedPacketConn(std::shared_ptr<net::PacketConn> pc,
                                                     PacketCodec codec) {
  return std::make_shared<FramedPacketConn>(std::move(pc), std::move(codec));
}

// Hands out consecutive numbers under one client id. At the start, or once the number has passed
// 0xFF000000, it draws a new client id and a 24-bit number, which leaves a long way to count
// before the next change. The lock keeps concurrent connections from getting the same number.
AuthData::Copy AuthData::Next() {
  std::lock_guard lock(mu_);
  if (state_.connection_id == 0 || state_.connection_id > 0xFF000000u) {
    (void)lib::crypto::RandomBytes(state_.client_id);
    state_.connection_id = uint32_t(rand_(uint64_t(1) << 32)) & 0xFFFFFF;
  }
  ++state_.connection_id;
  return state_;
}

// Appends exactly 12 bytes; the packet length in auth_sha1_v4 and the single AES block in
// PutEncryptedData both count on that.
void PutAuthData(std::vector<uint8_t>& out, const AuthData::Copy& a) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       common::clock::Now().time_since_epoch())
                       .count();
  PutLE32(out, uint32_t(now));
  out.insert(out.end(), a.client_id.begin(), a.client_id.end());
  PutLE32(out, a.connection_id);
}

// Estimates the length of the target address at the front of b from its type and adds 0 to 31
// bytes, so the first packet's size varies. The result never exceeds b.size().
size_t GetDataLength(std::span<const uint8_t> b, const Random& rand) {
  size_t head = 30;
  if (b.size() >= 2) {
    switch (b[0] & 7) {
      // IPv4: 1 type byte, 4 of address and 2 of port.
      case 1:
        head = 7;
        break;
      // IPv6: 1 type byte, 16 of address and 2 of port.
      case 4:
        head = 19;
        break;
      // Domain name: type, length byte, the name and 2 bytes of port, so a 10-byte name gives 14.
      case 3:
        head = 4 + b[1];
        break;
      default:
        break;
    }
  }
  return std::min(b.size(), head + size_t(rand(32)));
}

UserData InitUserData(const Base& base, std::string_view name,
                      const std::function<std::vector<uint8_t>(std::span<const uint8_t>)>& key_of) {
  UserData u;
  std::vector<std::string> pieces;
  // Splits at each colon: "7:k" gives "7" and "k", and an empty parameter gives one empty piece.
  // Pieces after the second are not used.
  for (size_t at = 0;;) {
    const size_t next = base.Param.find(':', at);
    pieces.push_back(base.Param.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  if (pieces.size() >= 2) {
    uint32_t id = 0;
    const auto& digits = pieces[0];
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole piece has to parse: "12a" stops before the end, and a number above 32 bits sets
    // ec.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", name);
    } else {
      // Little-endian, so id 258 is stored as 2, 1, 0, 0.
      for (int i = 0; i < 4; ++i) u.id[i] = uint8_t(id >> (8 * i));
      u.key = key_of(std::span(reinterpret_cast<const uint8_t*>(pieces[1].data()), pieces[1].size()));
    }
  }
  // Also reached when the id was good but key_of returned nothing; the random id then replaces the
  // parsed one.
  if (u.key.empty()) {
    u.key = base.Key;
    (void)lib::crypto::RandomBytes(u.id);
  }
  return u;
}

std::string Base64Std(std::span<const uint8_t> in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Takes three bytes as 24 bits and writes four characters; missing bytes count as zero and show
  // as '='. The single byte 0x4D gives "TQ==".
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? a[v & 63] : '=';
  }
  return out;
}

// The 12 identity bytes and two 16-bit values fill one 16-byte AES block exactly. out is untouched
// if the cipher cannot be created.
Status PutEncryptedData(std::vector<uint8_t>& out, const AuthData::Copy& a,
                        std::span<const uint8_t> user_key, std::string_view salt, uint16_t first,
                        uint16_t second) {
  std::vector<uint8_t> block;
  PutAuthData(block, a);
  block.insert(block.end(), {uint8_t(first), uint8_t(first >> 8), uint8_t(second),
                             uint8_t(second >> 8)});
  const auto aes_key = shadowsocks::core::Kdf(Base64Std(user_key) + std::string(salt), 16);
  auto aes = lib::crypto::BlockCipher::New(lib::crypto::BlockAlgorithm::kAes, aes_key);
  if (!aes) return Fail(aes.error());
  // CBC with a zero IV over one block is the block cipher itself.
  aes->Encrypt(block, block);
  out.insert(out.end(), block.begin(), block.end());
  return Status();
}

}  // namespace tarvok::transport::ssr::protocol
