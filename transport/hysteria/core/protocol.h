// The Hysteria (version 1) wire format, sans-I/O. All integers big-endian.
//
//   client hello     03 | send bps u64 | recv bps u64 | auth len u16 | auth
//   server hello     ok u8 | send bps u64 | recv bps u64 | msg len u16 | msg
//   client request   udp u8 | host len u16 | host | port u16
//   server response  ok u8 | udp session id u32 | msg len u16 | msg
//   UDP message      session u32 | host len u16 | host | port u16 |
//                    msg id u16 | frag id u8 | frag count u8 |
//                    data len u16 | data        (one QUIC datagram)
//
// The server hello and response are read in two steps: the fixed head
// (which gives the message length), then the message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::transport::hysteria::core {

using lib::runtime::Result;
using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kServerHelloHeadLen = 19;
inline constexpr size_t kServerResponseHeadLen = 7;
inline constexpr size_t kUdpMessageOverhead = 14;  // plus the host

// Fails when auth or host does not fit its 16-bit length.
Result<Bytes> EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, std::span<const uint8_t> auth);
Result<Bytes> EncodeClientRequest(bool udp, std::string_view host, uint16_t port);

struct ServerHello {
  bool OK = false;
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::string Message;
};
// From the 19-byte head; *msg_len is the length of the message that follows.
ServerHello ParseServerHelloHead(std::span<const uint8_t, kServerHelloHeadLen> head, uint16_t* msg_len);
Bytes EncodeServerHello(const ServerHello& h);

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};
ServerResponse ParseServerResponseHead(std::span<const uint8_t, kServerResponseHeadLen> head, uint16_t* msg_len);
Bytes EncodeServerResponse(const ServerResponse& r);

// A parsed client hello or request (for servers and tests); none when the
// bytes are not exactly one message.
struct ClientHello {
  uint64_t SendBPS = 0, RecvBPS = 0;
  Bytes Auth;
};
std::optional<ClientHello> ParseClientHello(std::span<const uint8_t> b);
struct ClientRequest {
  bool UDP = false;
  std::string Host;
  uint16_t Port = 0;
};
std::optional<ClientRequest> ParseClientRequest(std::span<const uint8_t> b);

struct UdpMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  Bytes Data;

  size_t Size() const { return Host.size() + Data.size() + kUdpMessageOverhead; }
  Bytes Pack() const;
  // Fails with "EOF" when cut and "invalid data length" when the bytes
  // after the length field are not exactly that many.
  static Result<UdpMessage> Unpack(std::span<const uint8_t> b);
};

// The message itself when it fits max_size, else fragments of at most
// max_size bytes sharing its MsgID. Fails (nothing to send) when the header
// alone does not fit, or more than 255 fragments would be needed.
Result<std::vector<UdpMessage>> FragUDPMessage(const UdpMessage& m, size_t max_size);

// Reassembles the fragments of one session: one message at a time; a new
// MsgID drops the partial one; repeats and fragments beyond the count are
// dropped.
class Defragger {
 public:
  std::optional<UdpMessage> Feed(UdpMessage m);

 private:
  uint16_t msg_id_ = 0;
  std::vector<std::optional<UdpMessage>> frags_;
  size_t count_ = 0;
};

}  // namespace tarvok::transport::hysteria::core
