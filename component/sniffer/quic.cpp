#include "component/sniffer/quic.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "component/sniffer/parse.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/kdf.h"
#include "lib/runtime/context.h"

namespace tarvok::component::sniffer {
namespace {

using namespace std::chrono_literals;
using lib::runtime::Fail;

constexpr uint32_t kVersion1 = kQuicVersion1;
constexpr uint32_t kVersionDraft29 = kQuicVersionDraft29;
constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c,
                                                  0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0,
                                                  0x43, 0x90, 0xa8, 0x99};
constexpr auto kSniffWait = 3s;

const Error& ErrNotQuic() {
  static const Error& e = *new Error(Error::Sentinel("not QUIC"));
  return e;
}
const Error& ErrNotQuicInitial() {
  static const Error& e = *new Error(Error::Sentinel("not QUIC initial packet"));
  return e;
}

// Bounds-checked reads over one datagram or plaintext.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  size_t pos() const { return pos_; }
  size_t left() const { return d_.size() - pos_; }
  bool Byte(uint8_t* v) {
    if (left() < 1) return false;
    *v = d_[pos_++];
    return true;
  }
  bool Be32(uint32_t* v) {
    if (left() < 4) return false;
    *v = (uint32_t{d_[pos_]} << 24) | (uint32_t{d_[pos_ + 1]} << 16) | (uint32_t{d_[pos_ + 2]} << 8) |
         d_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool Skip(uint64_t n) {
    if (left() < n) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool Bytes(uint64_t n, std::span<const uint8_t>* out) {
    if (left() < n) return false;
    *out = d_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // Past every zero byte from here on.
  void SkipZeros() {
    while (pos_ < d_.size() && d_[pos_] == 0) ++pos_;
  }
  bool Varint(uint64_t* v) {
    uint8_t first;
    if (!Byte(&first)) return false;
    size_t extra = (size_t{1} << (first >> 6)) - 1;
    if (left() < extra) return false;
    uint64_t value = first & 0x3f;
    for (size_t i = 0; i < extra; ++i) value = (value << 8) | d_[pos_++];
    *v = value;
    return true;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

}  // namespace

QuicInitialKeys ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
  using lib::crypto::HashAlgorithm;
  std::span<const uint8_t> salt = version == kVersion1 ? std::span<const uint8_t>(kSaltV1)
                                                       : std::span<const uint8_t>(kSaltDraft29);
  auto initial = lib::crypto::HkdfExtract(HashAlgorithm::kSha256, salt, dcid);
  auto client = lib::crypto::HkdfExpandLabel(HashAlgorithm::kSha256, initial, "client in", {}, 32);
  return QuicInitialKeys{
      lib::crypto::HkdfExpandLabel(HashAlgorithm::kSha256, client, "quic key", {}, 16),
      lib::crypto::HkdfExpandLabel(HashAlgorithm::kSha256, client, "quic iv", {}, 12),
      lib::crypto::HkdfExpandLabel(HashAlgorithm::kSha256, client, "quic hp", {}, 16),
  };
}

Result<std::string> QuicSniffer::SniffData(std::span<const std::byte>) const {
  return Fail("unsupported sniffer");
}

std::shared_ptr<constant::PacketSender> QuicSniffer::WrapperSender(
    std::shared_ptr<constant::PacketSender> sender, constant::sniffer::ReplaceDomain replace) {
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

QuicPacketSender::QuicPacketSender(std::shared_ptr<constant::PacketSender> sender,
                                   constant::sniffer::ReplaceDomain replace)
    : sender_(std::move(sender)), replace_(std::move(replace)) {}

QuicPacketSender::~QuicPacketSender() { Finish(std::nullopt); }

void QuicPacketSender::AddMapping(const constant::Metadata& origin,
                                  const constant::Metadata& resolved) {
  sender_->AddMapping(origin, resolved);
}

void QuicPacketSender::Close() {
  sender_->Close();
  Finish(std::nullopt);
}

boost::asio::awaitable<void> QuicPacketSender::Process(
    std::shared_ptr<constant::PacketConn> conn, std::shared_ptr<constant::WriteBackProxy> proxy) {
  auto forwarded = sender_->Process(std::move(conn), std::move(proxy));
  co_await std::move(forwarded);
}

lib::netip::Addr QuicPacketSender::RestoreReadFrom(lib::netip::Addr ip) const {
  return sender_->RestoreReadFrom(std::move(ip));
}

boost::asio::awaitable<void> QuicPacketSender::Send(std::shared_ptr<constant::PacketAdapter> packet) {
  if (!Closed()) (void)Inspect(packet->Data());
  auto forwarded = sender_->Send(std::move(packet));
  co_await std::move(forwarded);
}

boost::asio::awaitable<Status> QuicPacketSender::DoSniff(std::shared_ptr<constant::Metadata> m) {
  auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context{}, kSniffWait);
  auto outcome = done_.Wait(ctx);
  Status waited = co_await std::move(outcome);
  cancel();
  if (!waited) {
    // No name in time: a name found later is not used.
    Finish(std::nullopt);
  } else if (auto name = Result()) {
    replace_(*m, *name);
  }
  auto inner = sender_->DoSniff(std::move(m));
  Status st = co_await std::move(inner);
  co_return st;
}

Status QuicPacketSender::Inspect(std::span<const std::byte> datagram) {
  Status st = ReadQuicData(datagram);
  if (!st) Finish(std::nullopt);
  return st;
}

std::optional<std::string> QuicPacketSender::Result() const {
  std::lock_guard lock(mu_);
  return result_;
}

bool QuicPacketSender::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void QuicPacketSender::Finish(std::optional<std::string> result) {
  common::pool::Bytes buffer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (result) result_ = std::move(result);
    closed_ = true;
    buffer = std::move(buffer_);
    buffer_ = {};
    ranges_.clear();
    length_ = 0;
  }
  if (buffer.size() > 0) (void)common::pool::Put(std::move(buffer));
  done_.Set();
}

Status QuicPacketSender::ReadQuicData(std::span<const std::byte> datagram) {
  std::span<const uint8_t> packet(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
  Reader r(packet);
  uint8_t first;
  if (!r.Byte(&first)) return Fail(ErrNotQuic());
  if ((first & 0xc0) != 0xc0) return Fail(ErrNotQuicInitial());
  uint32_t version;
  if (!r.Be32(&version) || (version != kVersion1 && version != kVersionDraft29)) return Fail(ErrNotQuic());
  uint8_t dcid_len;
  std::span<const uint8_t> dcid;
  if (!r.Byte(&dcid_len) || dcid_len == 0 || !r.Bytes(dcid_len, &dcid)) return Fail(ErrNotQuic());
  // Only Initial packets carry the ClientHello; others are let through.
  if (((first & 0x30) >> 4) != 0) return Status();
  uint8_t scid_len;
  if (!r.Byte(&scid_len) || !r.Skip(scid_len)) return Fail(ErrNotQuic());
  uint64_t token_len;
  if (!r.Varint(&token_len) || token_len > packet.size() || !r.Skip(token_len)) return Fail(ErrNotQuic());
  uint64_t length;
  if (!r.Varint(&length)) return Fail(ErrNotQuic());
  const size_t header_len = r.pos();

  QuicInitialKeys keys = ClientInitialKeys(version, dcid);
  auto hp = lib::crypto::BlockCipher::New(lib::crypto::BlockAlgorithm::kAes, keys.hp);
  if (!hp) return Fail(hp.error());

  if (packet.size() < header_len + 20) return Fail(ErrNotQuic());
  std::array<uint8_t, 5> mask{};
  lib::crypto::AesHeaderMask(*hp, std::span<const uint8_t, 16>(packet.data() + header_len + 4, 16),
                             mask);
  const uint8_t unprotected_first = first ^ (mask[0] & 0x0f);
  const size_t pn_len = (unprotected_first & 3) + 1;
  if (length < pn_len || packet.size() - header_len < length) return Fail(ErrNotQuic());

  // One scratch buffer for the unprotected header and the plaintext.
  const size_t total = header_len + static_cast<size_t>(length);
  common::pool::Bytes scratch = common::pool::Get(static_cast<int64_t>(total));
  struct PutBack {
    common::pool::Bytes& b;
    ~PutBack() { (void)common::pool::Put(std::move(b)); }
  } put_back{scratch};
  uint8_t* work = reinterpret_cast<uint8_t*>(scratch.data());
  std::memcpy(work, packet.data(), header_len + pn_len);
  work[0] = unprotected_first;
  for (size_t i = 0; i < pn_len; ++i) work[header_len + i] ^= mask[1 + i];

  std::array<uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), keys.iv.data(), 12);
  for (size_t i = 0; i < pn_len; ++i) nonce[12 - pn_len + i] ^= work[header_len + i];
  auto aead = lib::crypto::Aead::New(lib::crypto::AeadAlgorithm::kAes128Gcm, keys.key);
  if (!aead) return Fail(aead.error());
  const size_t payload_at = header_len + pn_len;
  std::span<const uint8_t> ciphertext = packet.subspan(payload_at, total - payload_at);
  if (ciphertext.size() < 16) return Fail(ErrNotQuic());
  std::span<uint8_t> plain(work + payload_at, total - payload_at);
  auto opened = aead->Open(plain, nonce, ciphertext, std::span<const uint8_t>(work, payload_at));
  if (!opened) return Fail(opened.error());

  Reader frames(std::span<const uint8_t>(plain.data(), *opened));
  const Error& eof = lib::runtime::ErrUnexpectedEOF();
  // A packet ends in about a kilobyte of padding: it is skipped as one run,
  // and whether sniffing has ended is asked once per packet (AddCrypto asks
  // again under its lock), not once per frame.
  if (Closed()) return Status();
  while (frames.left() > 0) {
    uint64_t type;
    if (!frames.Varint(&type)) return Fail(eof);
    switch (type) {
      case 0x00:  // PADDING
        frames.SkipZeros();
        break;
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        uint64_t largest, delay, count, first_range;
        if (!frames.Varint(&largest) || !frames.Varint(&delay) || !frames.Varint(&count) ||
            !frames.Varint(&first_range)) {
          return Fail(eof);
        }
        // Each range takes at least two bytes: a count past that is a lie.
        if (count > frames.left() / 2) return Fail(eof);
        for (uint64_t i = 0; i < count * 2; ++i) {
          uint64_t v;
          if (!frames.Varint(&v)) return Fail(eof);
        }
        if (type == 0x03) {
          for (int i = 0; i < 3; ++i) {
            uint64_t v;
            if (!frames.Varint(&v)) return Fail(eof);
          }
        }
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset, n;
        std::span<const uint8_t> data;
        if (!frames.Varint(&offset) || !frames.Varint(&n) || !frames.Bytes(n, &data)) return Fail(eof);
        if (offset > kQuicCryptoLimit || n > kQuicCryptoLimit - offset) {
          return Fail(lib::runtime::ErrShortBuffer());
        }
        if (auto st = AddCrypto(offset, data); !st) return st;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        uint64_t code, frame_type, reason;
        if (!frames.Varint(&code) || !frames.Varint(&frame_type) || !frames.Varint(&reason) ||
            !frames.Skip(reason)) {
          return Fail(eof);
        }
        break;
      }
      default:
        return Fail(ErrNotQuicInitial());
    }
  }
  return TryAssemble();
}

Status QuicPacketSender::AddCrypto(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_) return Status();
  if (buffer_.size() == 0) buffer_ = common::pool::Get(kQuicCryptoLimit);
  const size_t end = static_cast<size_t>(offset) + data.size();
  std::memcpy(buffer_.data() + offset, data.data(), data.size());
  length_ = std::max(length_, end);
  ranges_.push_back(Range{offset, end});
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> merged;
  for (const Range& range : ranges_) {
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  ranges_ = std::move(merged);
  return Status();
}

Status QuicPacketSender::TryAssemble() {
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Status();
    if (ranges_.size() != 1 || ranges_[0].start != 0 || ranges_[0].end != length_ || length_ <= 4) {
      return Status();
    }
    const auto* b = reinterpret_cast<const uint8_t*>(buffer_.data());
    uint16_t declared = static_cast<uint16_t>(((b[2] << 8) | b[3]) + 4);
    if (declared != length_) return Status();
    auto hello = ReadClientHello(std::span<const std::byte>(buffer_.data(), length_));
    if (!hello) return Fail(hello.error());
    name = std::move(*hello);
  }
  Finish(std::move(name));
  return Status();
}

}  // namespace tarvok::component::sniffer
