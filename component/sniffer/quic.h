// The QUIC sniffer: removes the Initial packets' protection (keys derived
// from the destination connection ID), reassembles their CRYPTO frames and
// reads the ClientHello's server name. It needs several datagrams, so it
// wraps the flow's sender and watches each packet until the name is found,
// parsing fails or 3 s pass.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/pool/pool.h"
#include "component/sniffer/sniffer.h"
#include "constant/dispatch.h"
#include "lib/crypto/secret.h"
#include "lib/quic/packet.h"
#include "lib/runtime/sync.h"

namespace tarvok::component::sniffer {

inline constexpr size_t kQuicCryptoLimit = 16384;
inline constexpr uint32_t kQuicVersion1 = lib::quic::kVersion1;
inline constexpr uint32_t kQuicVersionDraft29 = lib::quic::kVersionDraft29;

// The client's Initial packet protection keys for a destination connection
// ID, under the version's salt (1 or draft 29).
struct QuicInitialKeys {
  lib::crypto::SecretBytes key;  // AES-128-GCM
  lib::crypto::SecretBytes iv;
  lib::crypto::SecretBytes hp;  // AES-128 header protection
};
QuicInitialKeys ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid);

class QuicSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  explicit QuicSniffer(Ports ports) : BaseSniffer(std::move(ports), NetWork::kUDP) {}
  std::string Protocol() const override { return "quic"; }
  // Single packets are not sniffed: "unsupported sniffer".
  Result<std::string> SniffData(std::span<const std::byte> data) const override;
  std::shared_ptr<constant::PacketSender> WrapperSender(
      std::shared_ptr<constant::PacketSender> sender,
      constant::sniffer::ReplaceDomain replace) override;
};

// The sending side of one sniffed flow. Every packet goes on to the wrapped
// sender unchanged; the wrapper keeps only CRYPTO bytes, in a pooled buffer
// it returns as soon as sniffing ends.
class QuicPacketSender final : public constant::PacketSender {
 public:
  QuicPacketSender(std::shared_ptr<constant::PacketSender> sender,
                   constant::sniffer::ReplaceDomain replace);
  ~QuicPacketSender() override;

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& resolved) override;
  void Close() override;
  boost::asio::awaitable<Status> DoSniff(std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<void> Process(std::shared_ptr<constant::PacketConn> conn,
                                       std::shared_ptr<constant::WriteBackProxy> proxy) override;
  lib::netip::Addr RestoreReadFrom(lib::netip::Addr ip) const override;
  boost::asio::awaitable<void> Send(std::shared_ptr<constant::PacketAdapter> packet) override;

  // One datagram through the inspection, without forwarding (for tests).
  Status Inspect(std::span<const std::byte> datagram);
  std::optional<std::string> Result() const;
  bool Closed() const;

 private:
  struct Range {
    uint64_t start;
    uint64_t end;
  };
  Status ReadQuicData(std::span<const std::byte> datagram);
  Status AddCrypto(uint64_t offset, std::span<const uint8_t> data);
  Status TryAssemble();
  void Finish(std::optional<std::string> result);

  std::shared_ptr<constant::PacketSender> sender_;
  constant::sniffer::ReplaceDomain replace_;
  mutable std::mutex mu_;
  std::vector<Range> ranges_;
  common::pool::Bytes buffer_;
  size_t length_ = 0;
  std::optional<std::string> result_;
  bool closed_ = false;
  lib::runtime::Event done_;
};

}  // namespace tarvok::component::sniffer
