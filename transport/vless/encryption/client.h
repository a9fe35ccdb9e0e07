// The client of the VLESS encryption: one ClientInstance per outbound, built
// from its "encryption" setting, runs Handshake on every new connection
// before the VLESS request and keeps the last resumption ticket.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "transport/vless/encryption/record.h"
#include "transport/vless/encryption/relay.h"
#include "transport/vless/encryption/setting.h"

namespace tarvok::transport::vless::encryption {

class ClientInstance final : public TicketHolder,
                             public std::enable_shared_from_this<ClientInstance> {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails with "already initialized", "empty nfsPKeysBytes", an ML-KEM key
  // error, or a padding error.
  Status Init(std::vector<std::vector<uint8_t>> keys, int xor_mode, int seconds,
              std::string_view padding);

  // Runs the handshake on conn. A stored ticket that is still valid (with
  // "0rtt") makes it a resumption that returns at once: the hello then
  // rides in front of the first record written. Errors of the stream and
  // of the ciphers come unchanged; "uninitialized" without keys.
  boost::asio::awaitable<Result<std::shared_ptr<CommonConn>>> Handshake(
      std::shared_ptr<net::Conn> conn);

  void DropTicket(std::span<const uint8_t> united_key) override;

  size_t RelaysLength() const { return relays_length_; }
  int XorMode() const { return xor_mode_; }
  int Seconds() const { return seconds_; }
  const std::vector<PaddingItem>& PaddingLens() const { return padding_lens_; }
  const std::vector<PaddingItem>& PaddingGaps() const { return padding_gaps_; }
  // Whether a ticket is stored and not yet expired.
  bool HasTicket() const;
  // Tests: forces the cipher (the default follows the hardware).
  void SetUseAES(bool use_aes) { use_aes_ = use_aes; }

 private:
  std::vector<RelayKey> keys_;
  size_t relays_length_ = 0;
  int xor_mode_ = 0;
  int seconds_ = 0;
  bool use_aes_ = HasAESGCMHardware();
  std::vector<PaddingItem> padding_lens_;
  std::vector<PaddingItem> padding_gaps_;

  mutable std::shared_mutex mu_;
  Clock::time_point expire_{};
  SecretBytes pfs_key_;
  std::array<uint8_t, 16> ticket_{};
};

// nullptr for "" and "none". Errors: the setting's "invaild vless
// encryption value: %s", or "failed to use encryption: %w" around Init's.
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view setting);

}  // namespace tarvok::transport::vless::encryption
