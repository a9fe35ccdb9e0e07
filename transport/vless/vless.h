// The VLESS wire format, bytes in and bytes out (conn.h drives it over a
// connection).
//
// Request, client to server, sent with the first payload bytes:
//   version 0, user UUID (16), M, M bytes of add-ons (protocol buffers),
//   command (1 TCP, 2 UDP, 3 mux), then unless mux: port (2, big endian),
//   address type (1 IPv4, 2 domain, 3 IPv6), address (4; length byte and
//   name; 16).
// Response, server to client, in front of the first reply bytes:
//   version 0, N, N bytes of add-ons (the server here sends N = 0).
// UDP (command 2), both ways: each datagram is one frame of a 2-byte big
// endian length and the payload; frames carry no address.
//
// The address types differ from SOCKS (1, 3, 4), and the port comes first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/address.h"
#include "common/net/codec.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::vless {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

using UUID = std::array<uint8_t, 16>;

inline constexpr uint8_t kVersion = 0;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

inline constexpr uint8_t kAddrTypeIPv4 = 1;
inline constexpr uint8_t kAddrTypeDomain = 2;
inline constexpr uint8_t kAddrTypeIPv6 = 3;

// The one flow this system speaks.
inline constexpr std::string_view kFlowVision = "xtls-qmvt-vision";

// The largest datagram a frame's length can state.
inline constexpr size_t kMaxPacketSize = 65535;

struct Addons {
  std::string Flow;
  std::string Seed;  // carried; never set here and ignored on receipt
  friend bool operator==(const Addons&, const Addons&) = default;
};

// The protocol-buffers form, empty fields left out (so empty add-ons are no
// bytes). Fails with "vless: add-ons too long" past 255 bytes, which the
// one-byte length cannot state.
Result<std::vector<uint8_t>> EncodeAddons(const Addons& addons);
// Any protocol-buffers error is "vless: bad add-ons".
Result<Addons> DecodeAddons(std::span<const uint8_t> bytes);

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = 0;
  // As on the wire: 4 bytes; a length byte and the name; 16 bytes.
  std::vector<uint8_t> Addr;
  uint16_t Port = 0;
  // A multiplexed session: no port and address are sent. Wins over UDP.
  bool Mux = false;
  friend bool operator==(const DstAddr&, const DstAddr&) = default;
};

// The destination of an engine address (an IP, or a domain of at most 255
// bytes; "vless: domain name too long" past that, "vless: no address" for
// an empty one).
Result<DstAddr> DstAddrFrom(const common::net::Address& address, bool udp);
// The engine address of a destination, of network "tcp" or "udp"; empty
// for a mux destination or malformed bytes.
common::net::Address ToAddress(const DstAddr& dst, std::string network);

// The request header without payload. Errors: EncodeAddons's, and "vless:
// bad destination" when Addr does not match AddrType.
Result<std::vector<uint8_t>> EncodeRequest(const UUID& user, const std::optional<Addons>& addons,
                                           const DstAddr& dst);

struct Request {
  UUID User{};
  vless::Addons Addons;
  uint8_t Command = 0;
  // Port and address as sent; AddrType 0 for command 3 (none is sent).
  DstAddr Destination;
};

// The server side of the request, for a connection whose first byte has
// not been read. Asks for exactly the bytes of the field it reads next, so
// no payload byte is taken. Errors: "unknown version: <n>" (before the UUID
// is read), DecodeAddons's, "unknown address type: <n>". Unknown commands
// are the caller's to refuse (they carry a destination like 1 and 2). It
// sends nothing.
class RequestCodec final : public common::net::Codec {
 public:
  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;
  std::span<const uint8_t> Output() const override { return {}; }
  void Flushed() override {}
  bool Finished() const override { return state_ == State::kDone; }
  Status Outcome() const override { return err_ ? Status(lib::runtime::Fail(err_)) : Status(); }

  // Valid once finished without error.
  const Request& Value() const { return request_; }
  Request Take() { return std::move(request_); }

 private:
  enum class State { kVersion, kUser, kAddons, kCommand, kPortType, kDomainLen, kAddr, kDone };
  void Expect(State s, size_t n);
  void Fail(Error e);
  void Step();

  State state_ = State::kVersion;
  std::array<uint8_t, 256> in_{};
  size_t have_ = 0;
  size_t need_ = 1;
  Error err_;
  Request request_;
};

// The client side of the response: reads its two bytes and skips its
// add-ons. Error: "unexpected response version".
class ResponseCodec final : public common::net::Codec {
 public:
  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;
  std::span<const uint8_t> Output() const override { return {}; }
  void Flushed() override {}
  bool Finished() const override { return done_; }
  Status Outcome() const override { return err_ ? Status(lib::runtime::Fail(err_)) : Status(); }

 private:
  std::array<uint8_t, 255> in_{};
  size_t have_ = 0;
  size_t need_ = 2;
  bool head_ = true;
  bool done_ = false;
  Error err_;
};

// The response the server here sends: version 0, no add-ons.
inline constexpr std::array<uint8_t, 2> kResponse = {kVersion, 0};

// A datagram as one frame; "packet too large" past kMaxPacketSize.
Result<std::vector<std::byte>> EncodeFrame(std::span<const std::byte> payload);

}  // namespace tarvok::transport::vless
