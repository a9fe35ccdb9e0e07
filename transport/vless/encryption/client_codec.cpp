/*
 * Builds the client's hello and decodes the server's answer. The hello is one buffer: a random IV,
 * the relay part that yields nfs_key, then either a sealed ticket or fresh sealed public keys with
 * padding. The answer is read in three stages, keys, ticket and padding length, where the first
 * yields the keys that open the other two. The private keys made for the hello must be kept until
 * then.
 */
#include "transport/vless/encryption/client_codec.h"

#include <algorithm>

#include "lib/crypto/kex.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/secret.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace crypto = lib::crypto;
using crypto::MlKem768;
using detail::Join;
using detail::kClientKeys;
using detail::kServerKeys;
using detail::SealLength;

}  // namespace

// The calls that seal with f.nfs use its counter, so their order is part of the format: length,
// then body, then padding.
Result<ClientFlight> BuildClientFlight(const std::vector<RelayKey>& keys, size_t relays_length, bool xor_relays,
                                       bool use_aes, DrawnPadding pad, const StoredTicket* resume) {
  ClientFlight f;
  const size_t r = relays_length;
  const size_t off = 16 + r;
  // Sized once, because the spans taken below point into the buffer and a later resize would
  // invalidate them. The 18 is a two-byte length plus its tag. With r = 32, a resumption takes 48
  // + 18 + 32 = 98 bytes.
  f.wire.resize(resume ? off + 18 + 16 + kTagSize : off + 18 + kClientKeys + kTagSize + pad.total);
  auto out = std::span(f.wire);
  auto iv = std::span<uint8_t, 16>(f.wire.data(), 16);
  if (auto st = crypto::RandomBytes(iv); !st) return Fail(st.error());
  auto nfs_key = BuildRelay(keys, xor_relays, iv, out.subspan(16, r));
  if (!nfs_key) return Fail(nfs_key.error());
  f.nfs_key = std::move(*nfs_key);
  auto nfs = AEAD::New(iv, f.nfs_key, use_aes);
  if (!nfs) return Fail(nfs.error());
  f.nfs.emplace(std::move(*nfs));

  if (resume) {
    // The length announced counts the tag as well: 16 + 16 = 32.
    if (auto st = SealLength(*f.nfs, out.subspan(off, 18), 16 + kTagSize); !st) return Fail(st.error());
    auto sealed_ticket = out.subspan(off + 18, 16 + kTagSize);
    if (auto s = f.nfs->Seal(sealed_ticket, resume->ticket); !s) return Fail(s.error());
    f.resumed_united = Join(resume->pfs_key, f.nfs_key);
    // The sealed ticket is the key context, so it must be sealed first. As its bytes depend on the
    // new IV, reusing a ticket still gives each connection its own sending key.
    auto send = AEAD::New(sealed_ticket, f.resumed_united, use_aes);
    if (!send) return Fail(send.error());
    f.resumed_send.emplace(std::move(*send));
    f.fixed = f.wire.size();
    return f;
  }

  // A fresh ML-KEM-768 key and X25519 key for forward secrecy.
  PendingKeys& k = f.full.emplace();
  k.mlkem_dk = SecretBytes(MlKem768::kDecapsulationKeySize);
  if (auto st = MlKem768::KeyGen(std::span<uint8_t, kMlKemEkSize>(k.pubs.data(), kMlKemEkSize),
                                 std::span<uint8_t, MlKem768::kDecapsulationKeySize>(k.mlkem_dk.data(),
                                                                                     k.mlkem_dk.size()));
      !st) {
    return Fail(st.error());
  }
  auto xpair = crypto::X25519GenerateKey();
  if (!xpair) return Fail(xpair.error());
  // The X25519 key follows the ML-KEM key; the whole of pubs is sealed in this order and later
  // serves as a key context.
  std::copy(xpair->public_key.begin(), xpair->public_key.end(), k.pubs.begin() + kMlKemEkSize);
  k.x25519_private = std::move(xpair->private_key);

  if (auto st = SealLength(*f.nfs, out.subspan(off, 18), kClientKeys + kTagSize); !st) return Fail(st.error());
  // Seals into the wire and leaves k.pubs in plain form, which OpenKeys needs to derive the
  // sending key.
  if (auto s = f.nfs->Seal(out.subspan(off + 18, kClientKeys + kTagSize), k.pubs); !s) return Fail(s.error());
  f.fixed = off + 18 + kClientKeys + kTagSize;  // R + 1266
  if (auto st = detail::SealPadding(*f.nfs, out.subspan(f.fixed, pad.total)); !st) return Fail(st.error());
  f.pad = std::move(pad);
  return f;
}

ServerHelloCodec::ServerHelloCodec(AEAD& nfs, const PendingKeys& keys, std::span<const uint8_t> nfs_key,
                                   bool use_aes)
    : nfs_(nfs), keys_(keys), nfs_key_(nfs_key), use_aes_(use_aes) {}

// Offers only what is missing from the current stage, so a read can't run into the next stage or
// past the padding length into bytes that belong to the connection.
std::span<uint8_t> ServerHelloCodec::Buffer() {
  if (Finished()) return {};
  const size_t end = have_ < kKeysEnd ? kKeysEnd : have_ < kTicketEnd ? kTicketEnd : kSize;
  return std::span(in_).subspan(have_, end - have_);
}

// Buffer stops at each stage's end, so testing for equality is enough; a short read only advances
// have_. n must not exceed the span last offered.
void ServerHelloCodec::Commit(size_t n) {
  have_ += n;
  if (have_ == kKeysEnd) return OpenKeys();
  if (have_ == kTicketEnd) return OpenTicket();
  if (have_ == kSize) return OpenPaddingLength();
}

void ServerHelloCodec::OpenKeys() {
  auto block = std::span(in_).first(kKeysEnd);
  // The explicit nonce leaves the counter of nfs_ alone. Opening in place puts the plain server
  // keys at the start of in_, where the steps below read them.
  if (auto opened = nfs_.OpenWith(AllOnesNonce(), block, block); !opened) return Fail(opened.error());
  auto server_keys = std::span<const uint8_t>(in_).first(kServerKeys);
  pfs_ = SecretBytes(64);
  // ML-KEM reports no error for a bad ciphertext but yields a different secret, so a mismatch
  // shows only when the ticket fails to open.
  MlKem768::DecapsInternal(MlKem768::DecapsulationKey(keys_.mlkem_dk.data(), keys_.mlkem_dk.size()),
                           MlKem768::Ciphertext(server_keys.data(), kMlKemCtSize),
                           std::span<uint8_t, 32>(pfs_.data(), 32));
  auto xs = crypto::X25519(keys_.x25519_private.span(), server_keys.subspan(kMlKemCtSize, kX25519Size));
  if (!xs) return Fail(xs.error());
  // pfs_ holds the ML-KEM secret in bytes 0 to 31 and the X25519 secret in 32 to 63.
  std::copy(xs->begin(), xs->end(), pfs_.begin() + 32);
  united_ = Join(pfs_, nfs_key_);
  // Both directions share united_; the contexts, client keys for sending and server keys for
  // receiving, make their keys differ.
  auto send = AEAD::New(keys_.pubs, united_, use_aes_);
  if (!send) return Fail(send.error());
  auto recv = AEAD::New(server_keys, united_, use_aes_);
  if (!recv) return Fail(recv.error());
  send_.emplace(std::move(*send));
  recv_.emplace(std::move(*recv));
}

void ServerHelloCodec::OpenTicket() {
  auto sealed = std::span(in_).subspan(kKeysEnd, 16 + kTagSize);
  // First use of recv_, and so the first check that both sides derived the same keys.
  if (auto opened = recv_->Open(sealed, sealed); !opened) return Fail(opened.error());
  std::copy_n(sealed.begin(), 16, ticket_.begin());
}

void ServerHelloCodec::OpenPaddingLength() {
  auto length = detail::OpenLength(*recv_, std::span(in_).subspan(kTicketEnd, 2 + kTagSize));
  if (!length) return Fail(length.error());
  // Records only the size; the padding stays on the stream for the connection to deal with.
  peer_padding_ = *length;
  Finish();
}

}  // namespace tarvok::transport::vless::encryption
