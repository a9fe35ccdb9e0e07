// A sans-I/O SSH client connection (RFC 4253, 4252, 4254): bytes from the
// server go in through Receive, bytes for the server come out of
// TakeOutput, and the state (handshake, channels, the end) is read back.
// It does the version exchange, key exchange (also when either side
// re-keys), user authentication and any number of "direct-tcpip" channels
// with flow control in both directions. Not thread-safe: one owner drives
// it.
//
//   Client c(options);
//   c.Start();                       // our version line and KEXINIT
//   send(c.TakeOutput()); c.Receive(bytes_from_server); ...
//   if (c.Ready()) id = c.OpenDirectTcpip("example.com", 443);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/kex.h"
#include "lib/crypto/ssh_private_key.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/packet.h"
#include "lib/ssh/wire.h"

namespace tarvok::lib::ssh {

// Given the server's host key (its key type name and SSH wire encoding); an
// error ends the handshake with that error.
using HostKeyCheck = std::function<Status(std::string_view type, std::span<const uint8_t> blob)>;

struct ClientOptions {
  // The identification line without its line end ("SSH-2.0-...").
  std::string version = "SSH-2.0-OpenSSH_9.0";
  std::string user;
  std::optional<crypto::SshSigningKey> key;  // tried first
  std::string password;                      // tried after the key when not empty
  HostKeyCheck host_key_check;
  std::vector<std::string> host_key_algorithms;  // empty: the defaults
  std::vector<std::string> ciphers;              // empty: the defaults
  // We re-key after this many bytes either way or this many packets.
  uint64_t rekey_bytes = uint64_t{1} << 30;
  uint64_t rekey_packets = uint64_t{1} << 28;
  // Receive window and largest data packet we offer on each channel.
  uint32_t window = 2u << 20;
  uint32_t max_packet = 32768;
};

enum class ChannelState { kOpening, kOpen, kFailed, kClosed };

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues our version line and first KEXINIT.
  void Start();
  // Takes bytes from the server. Once the connection has failed, input is
  // ignored and Failed() tells why (a DISCONNECT may be left to send).
  void Receive(std::span<const uint8_t> bytes);
  // One message from the server as the packet layer hands it over once it
  // is opened, for tests and fuzzing: after the key exchange no outside
  // input can make packets the client opens, and the packet layer's own
  // checks are tested apart. Ignored before the server's version line.
  void ReceivePayload(std::span<const uint8_t> payload);
  std::vector<uint8_t> TakeOutput();
  // The same into a buffer of the caller's, whose room the engine reuses.
  void TakeOutput(std::vector<uint8_t>& into);
  size_t OutputSize() const { return out_.size(); }

  // Logged in: channels may be opened.
  bool Ready() const { return phase_ == Phase::kReady; }
  const std::optional<Error>& Failed() const { return failed_; }
  // The server's host key blob (after the first key exchange).
  std::span<const uint8_t> HostKey() const { return host_key_; }
  // Key exchanges completed, the first one included.
  uint32_t KeyExchanges() const { return key_exchanges_; }
  // Sends DISCONNECT (by application) and ends the connection.
  void Disconnect(std::string_view why);

  // ---- channels, by our channel number
  uint32_t OpenDirectTcpip(std::string_view host, uint16_t port, std::string_view origin = "0.0.0.0",
                           uint16_t origin_port = 0);
  ChannelState State(uint32_t id) const;
  // Why the open failed or the channel ended abnormally.
  std::string ChannelError(uint32_t id) const;
  // Bytes ready to read; Read takes them and opens our window again.
  size_t Readable(uint32_t id) const;
  size_t Read(uint32_t id, std::span<uint8_t> out);
  // The server sent EOF or CLOSE (after the readable bytes).
  bool ReadEnded(uint32_t id) const;
  // How many bytes Write takes now: the server's window while the channel is
  // open, zero while a key exchange runs.
  size_t Writable(uint32_t id) const;
  // Sends what fits (at most Writable) and returns the count.
  size_t Write(uint32_t id, std::span<const uint8_t> data);
  void SendEof(uint32_t id);
  // Our side is done with the channel: CLOSE is sent (at once, or once an
  // open in flight is answered) and its state is dropped when both CLOSEs
  // are through.
  void Close(uint32_t id);
  size_t ChannelCount() const { return channels_.size(); }

 private:
  enum class Phase { kVersion, kKex, kService, kAuth, kReady, kEnded };
  struct Channel {
    uint32_t remote = 0;
    ChannelState state = ChannelState::kOpening;
    uint32_t peer_window = 0;
    uint32_t peer_max = 0;
    uint32_t our_window = 0;  // what the server may still send
    uint32_t unacked = 0;     // read by the application, not yet granted again
    std::vector<uint8_t> in;
    size_t in_pos = 0;
    bool eof_in = false, close_in = false, eof_out = false, close_out = false, closed_by_app = false;
    std::string error;
  };

  void Fail(DisconnectReason reason, Error why);
  void Send(std::vector<uint8_t> payload);
  void SendNow(std::span<const uint8_t> payload);
  void ProcessInput();
  bool ReadVersion();
  // One opened packet: counted towards re-keying, then handled.
  void OnPacket(std::span<const uint8_t> payload);
  void Dispatch(std::span<const uint8_t> payload);
  // Key exchange.
  void StartKex();
  // Starts a key exchange once our byte or packet limit is reached.
  void MaybeRekey();
  void OnKexInit(std::span<const uint8_t> payload);
  void OnEcdhReply(std::span<const uint8_t> payload);
  void OnNewKeys();
  // Authentication.
  void OnExtInfo(std::span<const uint8_t> payload);
  void NextAuth();
  void OnAuthFailure(std::span<const uint8_t> payload);
  // Connection.
  void OnChannelMessage(uint8_t type, std::span<const uint8_t> payload);
  void OnGlobalRequest(std::span<const uint8_t> payload);
  void OnServerChannelOpen(std::span<const uint8_t> payload);
  void SendClose(uint32_t id, Channel& ch);
  void MaybeForget(uint32_t id);
  Channel* Find(uint32_t id);
  const Channel* Find(uint32_t id) const;

  ClientOptions opt_;
  Phase phase_ = Phase::kVersion;
  std::optional<Error> failed_;
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0;
  std::vector<uint8_t> out_;
  Sealer sealer_;
  Opener opener_;
  std::string server_version_;
  size_t version_lines_ = 0;

  // Key exchange state.
  bool kexing_ = false;        // between our KEXINIT and the server's NEWKEYS
  bool sent_kexinit_ = false;  // ours of the running exchange
  bool first_kex_ = true;
  bool strict_ = false;
  bool skip_guess_ = false;
  std::vector<uint8_t> our_kexinit_, their_kexinit_;
  std::optional<KexInit> our_kex_;
  Algorithms algs_;
  std::optional<crypto::KeyShare> share_;
  std::optional<NewKeys> pending_keys_;
  bool newkeys_sent_ = false;
  std::vector<uint8_t> session_id_;
  std::vector<uint8_t> host_key_;
  std::deque<std::vector<uint8_t>> deferred_;  // messages held back during a key exchange
  std::vector<uint8_t> scratch_;               // channel data messages are built here
  uint64_t bytes_since_kex_ = 0, packets_since_kex_ = 0;
  uint32_t key_exchanges_ = 0;

  // Authentication state.
  std::vector<std::string> server_sig_algs_;
  bool have_sig_algs_ = false;
  std::vector<std::string> methods_;  // still to try, in order
  std::vector<std::string> tried_;
  std::string current_method_;

  uint32_t next_channel_ = 0;
  std::map<uint32_t, Channel> channels_;
};

}  // namespace tarvok::lib::ssh
