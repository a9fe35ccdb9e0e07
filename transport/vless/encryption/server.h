// The server of the VLESS encryption: one ServerInstance per listener, built
// from its "decryption" setting, runs Handshake on every accepted connection
// and keeps the sessions of the tickets it issued.
//
// Sessions are swept by their own expiry (the ticket's lifetime plus a
// minute of grace, on the steady clock) and a session found past it is
// treated as gone, so neither a late sweep nor a wall-clock step keeps a
// ticket usable beyond its time.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/context.h"
#include "transport/vless/encryption/record.h"
#include "transport/vless/encryption/relay.h"
#include "transport/vless/encryption/setting.h"

namespace tarvok::transport::vless::encryption {

using Ticket = std::array<uint8_t, 16>;

class ServerInstance final : public std::enable_shared_from_this<ServerInstance> {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a session outlives its ticket's stated lifetime: clients count
  // the lifetime from when the ticket reached them.
  static constexpr std::chrono::seconds kSessionGrace{60};
  static constexpr std::chrono::seconds kSweepInterval{60};

  ~ServerInstance();

  // Fails with "already initialized", "empty nfsSKeysBytes", a key error
  // or a padding error. With a positive lifetime bound, starts the sweeper
  // on ex (the calling worker, else one of the default runtime's).
  Status Init(std::vector<std::vector<uint8_t>> keys, int xor_mode, int64_t seconds_from,
              int64_t seconds_to, std::string_view padding,
              std::optional<boost::asio::any_io_executor> ex = std::nullopt);

  // Runs the handshake on conn. recorded, when given, receives the bytes
  // read until the first authenticated block (for a fallback), and is
  // emptied once that block opens. Errors: "uninitialized", the relay
  // errors, "0-RTT is not allowed", "expired ticket" (after random bytes
  // went back), "replay detected", "too short length", and those of the
  // stream and ciphers unchanged. Closing conn is the caller's.
  boost::asio::awaitable<Result<std::shared_ptr<CommonConn>>> Handshake(
      std::shared_ptr<net::Conn> conn, std::vector<uint8_t>* recorded = nullptr);

  // Stops the sweeper.
  void Close();

  // Drops every session whose time is up at now; returns how many.
  size_t Sweep(Clock::time_point now);
  size_t SessionCount() const;
  bool ResumptionOn() const { return resumption_; }
  size_t RelaysLength() const { return relays_length_; }
  // The public key bytes the client's setting must carry, in order.
  std::vector<std::vector<uint8_t>> PublicKeys() const;
  // Tests: the clock the handshake files sessions with.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // The reading of the client's first message (server_codec.h).
  class FirstMessageCodec;

 private:
  struct Session {
    SecretBytes pfs_key;
    Clock::time_point expire;
    std::mutex mu;
    std::set<std::array<uint8_t, 32>> nfs_keys;  // used with this ticket
  };

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  int64_t DrawLifetime() const;
  static boost::asio::awaitable<void> RunSweeper(std::weak_ptr<ServerInstance> self,
                                                 lib::runtime::Context ctx);

  std::vector<RelayKey> keys_;
  size_t relays_length_ = 0;
  int xor_mode_ = 0;
  int64_t seconds_from_ = 0;
  int64_t seconds_to_ = 0;
  std::vector<PaddingItem> padding_lens_;
  std::vector<PaddingItem> padding_gaps_;
  bool resumption_ = false;
  std::function<Clock::time_point()> now_;

  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<Clock::time_point, Ticket>> tickets_;  // oldest first
  std::map<Ticket, std::shared_ptr<Session>> sessions_;
  lib::runtime::CancelFunc stop_sweeper_;
};

// nullptr for "" and "none". Errors: "invaild vless decryption value: %s",
// or "failed to use decryption: %w" around Init's.
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view setting);

}  // namespace tarvok::transport::vless::encryption
