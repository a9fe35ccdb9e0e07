// The Trojan wire format, bytes in and bytes out: the key a password
// becomes, the request a client sends first, and the frames that carry UDP
// datagrams over the stream (conn.h drives them over a connection).
//
// Request, client to server: key (56), CR LF, command, SOCKS address, CR LF;
// inside a multiplexed session a stream's request is the command and the
// address only. Frame, both ways: SOCKS address (the destination towards the
// server, the source towards the client), payload length (2, big endian),
// CR LF, payload of at most 8192 bytes. Receivers read the CR LF bytes but
// do not check them.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/codec.h"
#include "lib/runtime/error.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::trojan {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

inline constexpr size_t kKeyLength = 56;
// The payload limit of one frame: one datagram, never split.
inline constexpr size_t kMaxPacketSize = 8192;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
// A multiplexed session (smux) whose streams each carry one more request.
inline constexpr uint8_t kCommandMux = 0x7f;

// The lower-case hex text of the SHA-224 digest of the password's bytes.
// An unsalted digest: whoever reads the TLS stream can replay it.
std::string Key(std::string_view password);

// The whole request header in one piece; the payload follows it.
std::vector<uint8_t> EncodeRequest(std::string_view key, uint8_t command,
                                   const socks5::Addr& target);

// One frame. Fails with "packet too large" for a payload over
// kMaxPacketSize and "address is invalid" for an empty address.
Result<std::vector<uint8_t>> EncodeFrame(const socks5::Addr& addr,
                                         std::span<const uint8_t> payload);

struct FrameHeader {
  socks5::Addr addr;  // a view into the parsed bytes; IP or domain
  size_t length = 0;  // payload bytes that follow
  size_t size = 0;    // header bytes consumed
};

// The header at the front of bytes; nullopt while it is incomplete. Errors:
// "read addr error" (an unknown address type), "packet invalid" (a length
// over kMaxPacketSize).
Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const uint8_t> bytes);

struct Request {
  std::string key;  // empty for a stream of a multiplexed session
  uint8_t command = 0;
  socks5::Addr target;  // a view into the parsed bytes
  size_t size = 0;      // bytes consumed
};

// A request at the front of bytes: with_key for the one that opens a
// connection (key, CR LF, command, address, CR LF), without for a stream of
// a multiplexed session (command, address). nullopt while incomplete.
// Error: "read addr error" for an unknown address type. The command is
// returned as sent; the server decides which it serves.
Result<std::optional<Request>> ParseRequest(std::span<const uint8_t> bytes, bool with_key);

// A request as the server reads it, its target owned.
struct OwnedRequest {
  std::string key;
  uint8_t command = 0;
  socks5::Addr target;
};

// The server's reading of a request, driven by common::net::PumpCodec: each
// field is read exactly, so no payload byte is taken. with_key as for
// ParseRequest. known, when given, is asked about the key as soon as its 56
// bytes are in; a key it refuses ends the exchange ("unknown key") before
// anything more is read, so a wrong key learns nothing of the format. The
// opening request's two CR LF are checked ("missing CR LF"): the key alone
// must not be enough to get through. An unknown address type is "read addr
// error".
class RequestCodec final : public common::net::ReadingCodec {
 public:
  using KeyCheck = std::function<bool(std::string_view key)>;
  explicit RequestCodec(bool with_key, KeyCheck known = nullptr);

  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;

  // Valid once finished without error.
  OwnedRequest Take();

 private:
  enum class State { kKey, kHead, kDomainLen, kRest };
  void Step();
  void Expect(State s, size_t n);

  const bool with_key_;
  KeyCheck known_;
  State state_;
  std::array<uint8_t, kKeyLength + 3 + socks5::kMaxAddrLen + 2> in_{};
  size_t have_ = 0;  // bytes of in_ filled
  size_t need_ = 0;  // bytes of in_ the current state waits for
};

}  // namespace tarvok::transport::trojan
