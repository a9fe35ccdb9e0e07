/*
 * Watches the datagrams a flow sends for the server name while passing them on. As long as
 * sniffing is open, Send gives each datagram to Inspect; ReadQuicData opens Initial packets,
 * AddCrypto stores their CRYPTO bytes and TryAssemble reads the hello once it is whole. DoSniff
 * waits on done_ and applies the name. Both sides meet in Finish, which closes the shared state
 * once and sets the event. That state is guarded by mu_, which must not be held when Finish is
 * called, because Finish locks it itself.
 */
#include "component/sniffer/quic.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "component/sniffer/parse.h"
#include "lib/quic/frames.h"
#include "lib/quic/protection.h"
#include "lib/runtime/context.h"

namespace tarvok::component::sniffer {
namespace {

using namespace std::chrono_literals;
using lib::runtime::Fail;

constexpr uint32_t kVersion1 = kQuicVersion1;
constexpr uint32_t kVersionDraft29 = kQuicVersionDraft29;
// Counted from the call of DoSniff, not from the first packet.
constexpr auto kSniffWait = 3s;

const Error& ErrNotQuic() {
  static const Error& e = *new Error(Error::Sentinel("not QUIC"));
  return e;
}
const Error& ErrNotQuicInitial() {
  static const Error& e = *new Error(Error::Sentinel("not QUIC initial packet"));
  return e;
}

// One scratch buffer per thread for opened packets: inspection runs on
// the flow's worker and never awaits while it holds the bytes.
lib::quic::Bytes& Scratch() {
  thread_local lib::quic::Bytes scratch;
  return scratch;
}

}  // namespace

// The inspection below opens packets through OpenClientInitial and does not call this; the test
// fixture seals its packets with these keys.
QuicInitialKeys ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
  auto m = lib::quic::InitialKeyMaterialOf(version, dcid, true);
  return QuicInitialKeys{std::move(m.key), std::move(m.iv), std::move(m.hp)};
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

// Gives back the pooled buffer of a flow that ends before its sniffing does. After an earlier
// Finish this changes nothing.
QuicPacketSender::~QuicPacketSender() { Finish(std::nullopt); }

void QuicPacketSender::AddMapping(const constant::Metadata& origin,
                                  const constant::Metadata& resolved) {
  sender_->AddMapping(origin, resolved);
}

void QuicPacketSender::Close() {
  sender_->Close();
  // Wakes a DoSniff that is still waiting, which then goes on without a name instead of sitting
  // out the 3 s.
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
  // Has to come before packet is moved away below. The status is dropped because a datagram that
  // ends sniffing is still forwarded.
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
    // Runs before m is moved into the wrapped DoSniff, which therefore sees the metadata after the
    // replacement.
    replace_(*m, *name);
  }
  auto inner = sender_->DoSniff(std::move(m));
  Status st = co_await std::move(inner);
  co_return st;
}

Status QuicPacketSender::Inspect(std::span<const std::byte> datagram) {
  Status st = ReadQuicData(datagram);
  // One failing datagram ends sniffing for good. Success does not mean a name was found, only that
  // nothing was wrong so far.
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

// The first call decides: a later one, from a timeout, Close or the destructor, leaves the result
// as it is.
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
  // Set after the state is written, so that a woken DoSniff finds result_ in place.
  done_.Set();
}

Status QuicPacketSender::ReadQuicData(std::span<const std::byte> datagram) {
  std::span<const uint8_t> packet(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
  // Cheap checks first: most datagrams of a flow are not Initials, and only
  // Initials carry the ClientHello; other QUIC packets are let through.
  if (packet.empty()) return Fail(ErrNotQuic());
  // The top two bits are the long header bit and the fixed bit. A short header such as 0x40 fails
  // here without any decryption.
  if ((packet[0] & 0xc0) != 0xc0) return Fail(ErrNotQuicInitial());
  auto header = lib::quic::ParseHeader(packet, 0);
  if (!header || (header->version != kVersion1 && header->version != kVersionDraft29) ||
      header->dcid.empty()) {
    return Fail(ErrNotQuic());
  }
  // Success keeps sniffing open, since 0-RTT or Handshake packets may arrive between two Initials.
  if (header->type != lib::quic::PacketType::kInitial) return Status();
  lib::quic::Bytes& scratch = Scratch();
  auto opened = lib::quic::OpenClientInitial(packet, scratch);
  if (!opened) {
    if (Is(opened.error(), lib::quic::ErrMalformedPacket())) return Fail(ErrNotQuic());
    return Fail(opened.error());
  }
  std::span<const uint8_t> plain = opened->payload;

  lib::quic::Reader frames(plain);
  // Whether sniffing has ended is asked once per packet (AddCrypto asks
  // again under its lock), not once per frame.
  if (Closed()) return Status();
  while (!frames.Empty()) {
    uint64_t type = 0;
    auto frame = lib::quic::ParseFrame(frames, &type);
    if (!frame) return Fail(lib::runtime::ErrUnexpectedEOF());
    if (!lib::quic::FrameAllowedIn(type, lib::quic::PacketType::kInitial)) return Fail(ErrNotQuicInitial());
    const auto* crypto = std::get_if<lib::quic::CryptoFrame>(&*frame);
    if (!crypto) continue;
    // Testing the offset first keeps the subtraction from wrapping. Offset 16000 leaves room for
    // 384 bytes, so a 500-byte frame is refused.
    if (crypto->offset > kQuicCryptoLimit || crypto->data.size() > kQuicCryptoLimit - crypto->offset) {
      return Fail(lib::runtime::ErrShortBuffer());
    }
    if (auto st = AddCrypto(crypto->offset, crypto->data); !st) return st;
  }
  return TryAssemble();
}

Status QuicPacketSender::AddCrypto(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_) return Status();
  // Taken with the first CRYPTO frame, so a flow without any never uses the pool. The copy below
  // relies on the caller's check against kQuicCryptoLimit.
  if (buffer_.size() == 0) buffer_ = common::pool::Get(kQuicCryptoLimit);
  const size_t end = static_cast<size_t>(offset) + data.size();
  std::memcpy(buffer_.data() + offset, data.data(), data.size());
  length_ = std::max(length_, end);
  ranges_.push_back(Range{offset, end});
  // Ranges are half-open; once sorted by start, a single pass joins those that overlap or touch.
  // [0,1000) and [1001,2000) stay apart, and adding [1000,1001) leaves just [0,2000).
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
    // Only a single range starting at 0 has no holes, and the handshake header alone takes four
    // bytes.
    if (ranges_.size() != 1 || ranges_[0].start != 0 || ranges_[0].end != length_ || length_ <= 4) {
      return Status();
    }
    const auto* b = reinterpret_cast<const uint8_t*>(buffer_.data());
    // The body's length plus the four header bytes, for example 102 + 4 = 106. Until this equals
    // what has been gathered, further packets are awaited.
    uint16_t declared = static_cast<uint16_t>(((b[2] << 8) | b[3]) + 4);
    if (declared != length_) return Status();
    auto hello = ReadClientHello(std::span<const std::byte>(buffer_.data(), length_));
    if (!hello) return Fail(hello.error());
    name = std::move(*hello);
  }
  // Outside the block above, as mu_ is not recursive.
  Finish(std::move(name));
  return Status();
}

}  // namespace tarvok::component::sniffer
