// The 2022 stream and packet codecs of both sides.
//
// Stream: the client's encoder puts salt, identity headers, the sealed fixed
// header (type, timestamp, length) and the sealed variable header (address,
// padding, initial data) in front of its first data; its decoder checks the
// server's header (type, timestamp, the request's salt). The server's
// decoder delivers the request's SOCKS address followed by the initial data
// as its first plaintext, so a server reads the destination as from any
// Shadowsocks stream.
//
// Packet: the plaintext handed in and out is a SOCKS address followed by the
// payload; the codecs add and check the session, packet id, type, timestamp
// and padding around it.
#pragma once

#include <memory>
#include <unordered_map>

#include "transport/shadowsocks/core/codec.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

namespace tarvok::transport::shadowsocks::ss2022 {

// Ties the two directions of one stream: the request salt the response
// must echo, and (server side) the user key the request named.
struct StreamSession {
  std::vector<uint8_t> request_salt;
  std::vector<uint8_t> user_key;
};

// destination: SOCKS address bytes.
std::unique_ptr<core::Encoder> NewClientEncoder(std::shared_ptr<const Method> method,
                                                std::vector<uint8_t> destination, Clock clock,
                                                std::shared_ptr<StreamSession> session);
std::unique_ptr<core::Decoder> NewClientDecoder(std::shared_ptr<const Method> method, Clock clock,
                                                std::shared_ptr<StreamSession> session);
std::unique_ptr<core::Decoder> NewServerDecoder(std::shared_ptr<const ServerConfig> config,
                                                std::shared_ptr<StreamSession> session);
// Fails ("bad header") when the request has not been read yet.
Result<std::unique_ptr<core::Encoder>> NewServerEncoder(std::shared_ptr<const ServerConfig> config,
                                                        std::shared_ptr<StreamSession> session);

// The largest plaintext (address and payload) a packet may carry.
size_t MaxPacketPlaintext(const Method& m);

// A client's packet side: one session id for its life, packet ids counting
// up. Thread-safe.
class ClientPackets {
 public:
  ClientPackets(std::shared_ptr<const Method> method, Clock clock);
  // Returns the packet as a prefix of out ("short buffer" when it does not
  // fit). plaintext must not overlap out.
  Result<std::span<uint8_t>> Pack(std::span<uint8_t> out, std::span<const uint8_t> plaintext);
  // The plaintext, a view into packet (decrypted in place). Fails for a
  // forged, stale, replayed or foreign packet.
  Result<std::span<uint8_t>> Unpack(std::span<uint8_t> packet);
  uint64_t SessionId() const { return session_id_; }

 private:
  std::shared_ptr<const Method> method_;
  Clock clock_;
  std::mutex mu_;
  uint64_t session_id_;
  uint64_t packet_id_ = 0;
  std::unique_ptr<lib::crypto::Aead> seal_;
  // The server's current and previous sessions (it may restart).
  struct Remote {
    bool valid = false;
    uint64_t id = 0;
    std::unique_ptr<lib::crypto::Aead> aead;  // AES methods: the session's subkey
    ReplayWindow window;
  };
  Remote current_;
  Remote previous_;
};

// A server's packet side: one session of its own per client session, each
// with its replay window. At most max_sessions are kept (the least recently
// used goes). Thread-safe.
class ServerPackets {
 public:
  explicit ServerPackets(std::shared_ptr<const ServerConfig> config, size_t max_sessions = 4096);
  struct Received {
    uint64_t client_session = 0;
    std::span<uint8_t> plaintext;
  };
  Result<Received> Unpack(std::span<uint8_t> packet);
  // A reply into the client session a packet came from; fails when that
  // session is no longer known.
  Result<std::span<uint8_t>> Pack(std::span<uint8_t> out, uint64_t client_session,
                                  std::span<const uint8_t> plaintext);

 private:
  struct Session {
    std::vector<uint8_t> user_key;
    std::unique_ptr<lib::crypto::Aead> open;
    std::unique_ptr<lib::crypto::Aead> seal;
    uint64_t server_id = 0;
    uint64_t next_packet = 0;
    ReplayWindow window;
    uint64_t used = 0;
  };
  std::shared_ptr<const ServerConfig> config_;
  size_t max_sessions_;
  std::mutex mu_;
  uint64_t tick_ = 0;
  std::unordered_map<uint64_t, Session> sessions_;
};

}  // namespace tarvok::transport::shadowsocks::ss2022
