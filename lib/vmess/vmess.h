// The VMess protocol, bytes in and bytes out: user ids and their keys, the
// request header a client sends first (the AEAD form, and the legacy form
// of accounts with alternate ids), the response header, and the chunked
// body in each security. Nothing here reads a clock, draws from a socket or
// knows a connection: the caller passes the time and, where a test needs
// fixed output, the random source. The stream multiplexing carried by the
// mux command lives apart (lib/vmess/mux*).
//
// Client:
//   auto client = Client::New(id_text, "auto", alter_id, {...});
//   ClientSession s = client->NewSession(Command::kTcp, dest, now_unix);
//   send(s.RequestHeader()); s.RequestBody().Seal(payload, out); send(out);
//   s.FeedResponse(received); while (auto piece = s.NextResponse()) ...
// Server:
//   match the first 16 bytes with UserKey::DecodeAuthId (AEAD; the caller
//   keeps the replay set and the time window) or LegacyAuthHash (legacy),
//   then OpenAeadRequest / OpenLegacyRequest, then ServerSession.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/netip/netip.h"
#include "lib/runtime/error.h"
#include "lib/vmess/body.h"
#include "lib/vmess/kdf.h"

namespace tarvok::lib::vmess {

using Uuid = std::array<uint8_t, 16>;
using Key16 = std::array<uint8_t, 16>;

// Fills its argument with random bytes. The default draws from the
// system's cryptographic source; tests pass a fixed one for known answers.
using RandomFn = std::function<void(std::span<uint8_t>)>;
RandomFn SystemRandom();

// ---- user ids -------------------------------------------------------------

// The canonical 8-4-4-4-12 form, 32 bare hex digits, "{...}" and
// "urn:uuid:..." are UUIDs; anything else is not.
std::optional<Uuid> ParseUuid(std::string_view text);
// A user id text as deployed peers read it: a UUID, or else the name-based
// UUID (version 5, SHA-1) of the text in the namespace of the all-zero UUID.
Uuid UserId(std::string_view text);
std::string FormatUuid(const Uuid& id);
// The key a user id stands for: MD5(id ‖ "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Key16 CmdKey(const Uuid& id);
// The alternate ids of a legacy account, derived one from the other.
std::vector<Uuid> AlterIds(const Uuid& primary, int count);


// ---- header vocabulary ---------------------------------------------------

enum class Command : uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

// Request options.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

// What the configuration names; "auto" and "zero" become a wire security
// and options when the client is made.
enum class SecurityName { kAuto, kAes128Gcm, kChaCha20Poly1305, kAes128Cfb, kNone, kZero };
// Case-insensitive. Fails with "vmess: unsupported security type: <name>",
// the name lower-cased.
Result<SecurityName> ParseSecurity(std::string_view name);
// "auto" here: AES-128-GCM where the processor has AES instructions
// (x86-64 with AES-NI), ChaCha20-Poly1305 elsewhere, as peers choose.
Security AutoSecurity();

// A destination: a domain name or an IP address, and a port.
struct Address {
  std::string domain;  // set for a name; empty for an IP
  netip::Addr ip;
  uint16_t port = 0;

  bool IsDomain() const { return !domain.empty(); }
  // An IP literal becomes an IP, anything else a domain.
  static Address FromHost(std::string_view host, uint16_t port);
  std::string Host() const { return IsDomain() ? domain : ip.String(); }
};

struct RequestHeader {
  Key16 body_key{};
  Key16 body_iv{};
  uint8_t response_auth = 0;  // the V byte the response must echo
  uint8_t option = 0;
  Security security = Security::kNone;
  Command command = Command::kTcp;
  Address address;  // not sent for the mux command
};

// The plaintext header: version 1, iv, key, V, option, padding length and
// security, 0, command, port, address type (1 IPv4, 2 domain, 3 IPv6),
// address, padding, FNV-1a 32 of all before. Fails for a domain over 255
// bytes or an invalid IP.
Result<std::vector<uint8_t>> EncodeRequestHeader(const RequestHeader& h, const RandomFn& random);

// ---- AEAD request header ------------------------------------------------

// The auth id: AES-128 (key KDF16(cmd key, "AES Auth ID Encryption")) of
// time (8, big endian) ‖ random (4) ‖ CRC-32 of those 12.
std::array<uint8_t, 16> CreateAuthId(const Key16& cmd_key, int64_t unix_time, const RandomFn& random);

// Seals a plaintext header: auth id (16) ‖ sealed length (18) ‖ nonce (8)
// ‖ sealed header.
std::vector<uint8_t> SealAeadHeader(const Key16& cmd_key, std::span<const uint8_t> header, int64_t unix_time,
                                    const RandomFn& random);

// One user's keys on the server side.
class UserKey {
 public:
  explicit UserKey(const Uuid& id);
  const Uuid& Id() const { return id_; }
  const Key16& Cmd() const { return cmd_key_; }
  // The time inside an auth id when it was made with this user's key (its
  // checksum holds); nullopt otherwise. The caller checks the time against
  // its window (peers allow 120 s either way) and the auth id against its
  // replay set.
  std::optional<int64_t> DecodeAuthId(std::span<const uint8_t, 16> auth_id) const;

 private:
  Uuid id_;
  Key16 cmd_key_;
  Key16 auth_key_;  // KDF16(cmd key, "AES Auth ID Encryption")
};

struct OpenedRequest {
  RequestHeader header;
  size_t size = 0;  // bytes of the input the header took
};

// Opens the AEAD header that follows a matched auth id (bytes start right
// after the 16-byte auth id). nullopt while more bytes are needed. Errors:
// "vmess: header authentication failed", "vmess: header too long",
// and the plaintext checks of ParseRequestHeader.
Result<std::optional<OpenedRequest>> OpenAeadRequest(const Key16& cmd_key, std::span<const uint8_t, 16> auth_id,
                                                     std::span<const uint8_t> bytes);

// Checks and parses a plaintext header. nullopt while it is incomplete.
// Errors: "vmess: invalid version <n>", "vmess: invalid security <n>",
// "vmess: invalid command <n>", "vmess: invalid address type <n>",
// "vmess: global padding without chunk masking", "vmess: invalid header
// checksum".
Result<std::optional<OpenedRequest>> ParseRequestHeader(std::span<const uint8_t> plain);

// ---- legacy request header ---------------------------------------------

// The 16 bytes a legacy request starts with: HMAC-MD5 keyed by the id
// (the primary or an alternate one) of the time (8, big endian). A server
// computes them for every id and every second of its window.
std::array<uint8_t, 16> LegacyAuthHash(const Uuid& id, int64_t unix_time);
// Opens the AES-128-CFB header (key: the primary id's cmd key; iv: MD5 of
// the time four times) that follows a matched legacy auth hash. nullopt
// while more bytes are needed.
Result<std::optional<OpenedRequest>> OpenLegacyRequest(const Key16& cmd_key, int64_t unix_time,
                                                       std::span<const uint8_t> bytes);
// The client's side: LegacyAuthHash(auth_id, time) ‖ the header under
// AES-128-CFB. auth_id is the primary id or one of its alternates.
std::vector<uint8_t> SealLegacyHeader(const Key16& cmd_key, const Uuid& auth_id, std::span<const uint8_t> header,
                                      int64_t unix_time);

// ---- sessions -------------------------------------------------------------

struct ClientOptions {
  bool global_padding = false;
  bool authenticated_length = false;
};

class ClientSession;

// A client for one user; immutable and shared by every connection.
class Client {
 public:
  // Fails with ParseSecurity's error. alter_id > 0 selects the legacy
  // header.
  static Result<Client> New(std::string_view id_text, std::string_view security, int alter_id,
                            ClientOptions options = {});

  // A request for one connection; the header is sealed at once for the
  // given time. A domain over 255 bytes fails.
  Result<ClientSession> NewSession(Command command, const Address& destination, int64_t unix_time,
                                   const RandomFn& random = SystemRandom()) const;

  Security WireSecurity() const { return security_; }
  bool Legacy() const { return !alter_ids_.empty(); }

 private:
  Client() = default;
  Uuid id_{};
  Key16 cmd_key_{};
  std::vector<Uuid> alter_ids_;
  Security security_ = Security::kNone;
  bool zero_ = false;  // "zero": no chunks on streams
  ClientOptions options_;
};

class ClientSession {
 public:
  ClientSession(ClientSession&&) noexcept;
  ClientSession& operator=(ClientSession&&) noexcept;
  ~ClientSession();

  // The header to send first (ahead of, or together with, the first body
  // bytes).
  const std::vector<uint8_t>& RequestHeaderBytes() const { return header_bytes_; }
  const RequestHeader& Header() const { return header_; }
  BodySealer& RequestBody() { return *request_body_; }

  // The response: the header, then the body. FeedResponse takes bytes as
  // they arrive; NextResponse returns the next body piece, nullopt while
  // more bytes are needed. Errors: "vmess: response header authentication
  // failed", "vmess: unexpected response header", and the body's.
  void FeedResponse(std::span<const uint8_t> bytes);
  // FeedResponse without a copy, as BodyOpener::Prepare and Commit.
  std::span<uint8_t> PrepareResponse(size_t n);
  void CommitResponse(size_t k);
  Result<std::optional<BodyPiece>> NextResponse();
  bool ResponseHeaderDone() const { return response_body_ != nullptr; }

 private:
  friend class Client;
  ClientSession();
  Result<bool> ReadResponseHeader();

  RequestHeader header_;
  bool legacy_ = false;
  std::vector<uint8_t> header_bytes_;
  std::unique_ptr<BodySealer> request_body_;
  std::unique_ptr<BodyOpener> response_body_;
  BodyLayout response_layout_;
  std::vector<uint8_t> pending_;  // response bytes before the header is done
  size_t pending_off_ = 0;  // where the room PrepareResponse gave starts
  // The legacy response's CFB stream, carried on into a legacy body.
  std::unique_ptr<crypto::StreamCipher> response_cfb_;
  size_t legacy_decrypted_ = 0;  // bytes of pending_ already decrypted
};

// The server's side of one request it has opened.
class ServerSession {
 public:
  // legacy: the request came with a legacy header.
  ServerSession(const RequestHeader& request, bool legacy);
  ServerSession(ServerSession&&) noexcept;
  ServerSession& operator=(ServerSession&&) noexcept;
  ~ServerSession();

  const RequestHeader& Request() const { return request_; }
  BodyOpener& RequestBody() { return *request_body_; }
  // The response header (V, option, no command) to send before the first
  // response body bytes.
  std::vector<uint8_t> SealResponseHeader(uint8_t option = 0);
  // Valid after SealResponseHeader.
  BodySealer& ResponseBody() { return *response_body_; }

 private:
  RequestHeader request_;
  bool legacy_ = false;
  std::unique_ptr<BodyOpener> request_body_;
  std::unique_ptr<BodySealer> response_body_;
};

// Response keys of the AEAD era: the first 16 bytes of SHA-256 of the
// request's; MD5 of them in the legacy form.
Key16 ResponseKey(const Key16& request_key, bool legacy);

}  // namespace tarvok::lib::vmess
