// ClientHello shapes and the builder that turns a shape into a hello.
//
// A shape fixes what a browser's hello looks like: the suites, the
// extensions and their order (or that they are shuffled), where GREASE
// goes, the groups and which of them get a key share, the signature
// algorithms, padding, certificate compression, ALPS and PSK modes. The
// builder fills in what changes per connection: the random, the session
// ID, the GREASE values, the key shares, the server name and the ALPN list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypto/secret.h"
#include "lib/tls/messages.h"

namespace tarvok::lib::crypto {
class KeyShare;
}

namespace tarvok::lib::tls {

// Stands for a GREASE value in a shape's lists; the builder draws the real
// value per hello (two GREASE extensions get two different values).
inline constexpr uint16_t kGrease = 0x0a0a;

enum class Padding : uint8_t {
  kNone,
  // Pads hellos of 256-511 bytes to 512, as BoringSSL does (some middle
  // boxes hang on hellos of that size).
  kBoringSSL,
};

struct HelloShape {
  std::vector<uint16_t> cipher_suites;
  // Extension types in order; kGrease for a GREASE extension. Extensions
  // that have nothing to say for a connection (server_name without a name,
  // padding that is not needed, pre_shared_key without a session) are left
  // out.
  std::vector<uint16_t> extensions;
  // Shuffle the extensions per hello, except GREASE, padding and
  // pre_shared_key, which keep their places.
  bool shuffle_extensions = false;
  std::vector<uint16_t> groups;
  // The groups that get a key share, in order; kGrease gets a 1-byte share.
  std::vector<uint16_t> key_shares;
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> signature_algorithms_cert;
  std::vector<uint16_t> versions;
  std::vector<uint8_t> psk_modes{kPSKModeDHE};
  std::vector<uint16_t> cert_compression;
  std::vector<uint16_t> delegated_credentials;
  std::vector<uint8_t> point_formats{0};
  uint16_t record_size_limit = 0x4001;
  // Used when the configuration gives no ALPN list.
  std::vector<std::string> alpn;
  // The protocols ALPS offers settings for.
  std::vector<std::string> alps;
  Padding padding = Padding::kNone;
  bool operator==(const HelloShape&) const = default;
};

// How "randomized" shapes are drawn; each weight is a probability.
struct RandomizationWeights {
  double use_grease = 0.5;
  double tls_max_13 = 0.4;  // else the hello offers TLS 1.2 only
  double first_key_share_p256 = 0.25;
  double shuffle_extensions = 0.5;
  double remove_random_suites = 0.4;
  double alpn_h2 = 0.7;
  double padding = 0.5;
  double status_request = 0.7;
  double sct = 0.5;
  double session_ticket = 0.6;
  double cert_compression = 0.5;
  double x25519_mlkem = 0.3;
  bool operator==(const RandomizationWeights&) const = default;
};
RandomizationWeights DefaultRandomizationWeights();

// The name of one hello shape. The empty identity means "no fingerprint".
struct HelloID {
  std::string client;
  std::string version;
  std::optional<std::array<uint8_t, 32>> seed{};
  std::optional<RandomizationWeights> weights{};
  bool Empty() const { return client.empty() && version.empty() && !seed && !weights; }
  bool operator==(const HelloID&) const = default;
};

// The shape of a named identity; fails for a name the library does not
// know. "Randomized" needs a seed; the same seed and weights always give
// the same shape.
Result<HelloShape> ShapeFor(const HelloID& id);
// The shape of the plain, non-imitating client: the configuration's suites
// and groups (or sensible defaults) in a hello like any modern client's.
HelloShape DefaultShape(const std::vector<uint16_t>& suites, const std::vector<uint16_t>& groups,
                        uint16_t min_version, uint16_t max_version);
// Cuts a shape's offered versions to [min_version, max_version], 0 leaving
// that end open; GREASE entries stay beside what is left. A shape without
// a supported_versions list offers TLS 1.2 alone. Fails when neither
// TLS 1.2 nor TLS 1.3 is left, since nothing else can be spoken.
Status LimitVersions(HelloShape* shape, uint16_t min_version, uint16_t max_version);
// Every named identity (for tests and listings).
std::vector<HelloID> KnownHelloIDs();

// The private half of one key share of a built hello.
struct KeyShareKey {
  uint16_t group = 0;
  // In crypto::KeyShare::FromPrivateKey's form for the group (hybrid
  // shares: the ML-KEM seed, then the X25519 scalar).
  crypto::SecretBytes private_key;
  // The share as it was made, when it was made here: agreeing through it
  // does not compute the public half again from private_key, which costs
  // a fixed-base scalar product (and for a hybrid share the ML-KEM key
  // expansion) on every handshake. Null for a key set from outside.
  std::shared_ptr<const crypto::KeyShare> share;
  // The X25519 scalar inside it: the whole key for X25519, the classical
  // half of a hybrid share; empty for other groups.
  ByteView X25519Private() const;
};

using RandFunc = std::function<void(std::span<uint8_t>)>;
// Makes one key share for a group: the public bytes that go on the wire
// and the private key kept.
using KeyShareMaker = std::function<Result<KeyShareEntry>(uint16_t group, KeyShareKey* key)>;

struct HelloParams {
  std::string server_name;  // SNI (empty or an IP address: no server_name)
  std::vector<std::string> alpn;
  RandFunc rand;
  KeyShareMaker make_key_share;
  // A resumption offer: pre_shared_key is added (last) with zeroed binders
  // of these sizes, to be filled by the caller.
  std::optional<OfferedPSKs> psk;
  bool early_data = false;
  // QUIC forbids the legacy session ID.
  bool empty_session_id = false;
  // The hello is the inner one of an ECH offer: its encrypted_client_hello
  // says "inner" (added when the shape has none) instead of GREASE.
  bool ech_inner = false;
  // Extra extensions (QUIC transport parameters), appended before padding.
  std::vector<Extension> extra;
};

// The built hello and what was chosen for it.
struct BuiltHello {
  ClientHello msg;
  Bytes raw;  // the whole handshake message, as it will be sent
  std::vector<KeyShareKey> keys;
  Padding padding = Padding::kNone;

  // Marshals msg into raw again after msg was changed: the extension list,
  // the lengths and the padding are recomputed; random, session ID and key
  // shares stay.
  Status Rebuild();

 private:
  friend Result<BuiltHello> BuildHello(const HelloShape&, const HelloParams&);
  // Where padding goes among the other extensions while it is not needed.
  std::optional<size_t> padding_slot_;
};

Result<BuiltHello> BuildHello(const HelloShape& shape, const HelloParams& params);

// The offset of the session ID in a hello message with its header.
inline constexpr size_t kHelloSessionIDOffset = 39;

}  // namespace tarvok::lib::tls
