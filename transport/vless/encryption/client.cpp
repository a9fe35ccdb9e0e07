#include "transport/vless/encryption/client.h"

#include <mutex>

#include <fmt/format.h>

#include "lib/crypto/kex.h"
#include "lib/crypto/mlkem.h"
#include "transport/vless/encryption/handshake_internal.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace asio = boost::asio;
namespace crypto = lib::crypto;
using crypto::MlKem768;
using detail::Join;
using detail::kClientKeys;
using detail::kServerKeys;
using detail::OpenLength;
using detail::SealLength;
using net::ReadFull;


}  // namespace

Status ClientInstance::Init(std::vector<std::vector<uint8_t>> keys, int xor_mode, int seconds,
                            std::string_view padding) {
  if (!keys_.empty()) return Fail("already initialized");
  auto parsed = detail::ParseRelayKeys(keys, ClientRelayKey, "empty nfsPKeysBytes");
  if (!parsed) return Fail(parsed.error());
  if (auto st = ParsePadding(detail::PaddingOrDefault(padding), padding_lens_, padding_gaps_); !st) {
    return st;
  }
  relays_length_ = encryption::RelaysLength(*parsed);
  keys_ = std::move(*parsed);
  xor_mode_ = xor_mode;
  seconds_ = seconds;
  return {};
}

bool ClientInstance::HasTicket() const {
  std::shared_lock lock(mu_);
  return Clock::now() < expire_;
}

void ClientInstance::DropTicket(std::span<const uint8_t> united_key) {
  std::unique_lock lock(mu_);
  if (pfs_key_.size() == 64 && united_key.size() >= 64 &&
      std::equal(pfs_key_.begin(), pfs_key_.end(), united_key.begin())) {
    expire_ = Clock::now();
  }
}

asio::awaitable<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(
    std::shared_ptr<net::Conn> conn) {
  if (keys_.empty()) co_return Fail("uninitialized");
  auto c = std::make_shared<CommonConn>(conn, use_aes_);
  DrawnPadding pad = CreatPadding(padding_lens_, padding_gaps_);
  const size_t r = relays_length_;
  std::vector<uint8_t> hello(r + pad.total + 1266);
  auto iv = std::span<uint8_t, 16>(hello.data(), 16);
  if (auto st = crypto::RandomBytes(iv); !st) co_return Fail(st.error());
  auto nfs_key = BuildRelay(keys_, xor_mode_ > 0, iv, std::span(hello).subspan(16, r));
  if (!nfs_key) co_return Fail(nfs_key.error());
  auto nfs = AEAD::New(iv, *nfs_key, use_aes_);
  if (!nfs) co_return Fail(nfs.error());
  const size_t off = 16 + r;

  if (seconds_ == 1) {
    std::shared_lock lock(mu_);
    if (Clock::now() < expire_) {
      SecretBytes united = Join(pfs_key_, *nfs_key);
      std::array<uint8_t, 16> ticket = ticket_;
      lock.unlock();
      auto out = std::span(hello);
      if (auto st = SealLength(*nfs, out.subspan(off, 18), 32); !st) co_return Fail(st.error());
      auto sealed = nfs->Seal(out.subspan(off + 18, 32), ticket);
      if (!sealed) co_return Fail(sealed.error());
      auto send = AEAD::New(out.subspan(off + 18, 32), united, use_aes_);
      if (!send) co_return Fail(send.error());
      c->SetAEAD(std::move(*send));
      c->SetPreWrite(std::vector<uint8_t>(hello.begin(), hello.begin() + static_cast<ptrdiff_t>(r + 66)));
      c->SetClient(shared_from_this());
      if (xor_mode_ == 2) {
        auto ctr = NewCTR(united, iv);
        if (!ctr) co_return Fail(ctr.error());
        c->WrapXor(std::move(*ctr), std::nullopt, r + 66, 16);
      }
      c->SetUnitedKey(std::move(united));
      co_return c;
    }
  }

  // Full handshake: a fresh ML-KEM-768 key and X25519 key for forward secrecy.
  std::array<uint8_t, kClientKeys> pubs;
  SecretBytes dk(MlKem768::kDecapsulationKeySize);
  if (auto st = MlKem768::KeyGen(std::span<uint8_t, kMlKemEkSize>(pubs.data(), kMlKemEkSize),
                                 std::span<uint8_t, MlKem768::kDecapsulationKeySize>(dk.data(), dk.size()));
      !st) {
    co_return Fail(st.error());
  }
  auto xpair = crypto::X25519GenerateKey();
  if (!xpair) co_return Fail(xpair.error());
  std::copy(xpair->public_key.begin(), xpair->public_key.end(), pubs.begin() + kMlKemEkSize);

  auto out = std::span(hello);
  if (auto st = SealLength(*nfs, out.subspan(off, 18), kClientKeys + kTagSize); !st) co_return Fail(st.error());
  if (auto s = nfs->Seal(out.subspan(off + 18, kClientKeys + kTagSize), pubs); !s) co_return Fail(s.error());
  const size_t fixed = off + 18 + kClientKeys + kTagSize;  // R + 1266
  if (auto st = detail::SealPadding(*nfs, out.subspan(fixed, pad.total)); !st) co_return Fail(st.error());

  auto writing = detail::WritePadded(*conn, hello, fixed, pad);
  if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());

  std::array<uint8_t, kServerKeys + kTagSize> reply;
  auto reading = ReadFull(*conn, reply);
  if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());
  auto opened = nfs->OpenWith(AllOnesNonce(), reply, reply);
  if (!opened) co_return Fail(opened.error());
  auto server_keys = std::span<const uint8_t>(reply).first(kServerKeys);
  SecretBytes pfs(64);
  MlKem768::DecapsInternal(MlKem768::DecapsulationKey(dk.data(), dk.size()),
                           MlKem768::Ciphertext(server_keys.data(), kMlKemCtSize),
                           std::span<uint8_t, 32>(pfs.data(), 32));
  auto xs = crypto::X25519(xpair->private_key.span(), server_keys.subspan(kMlKemCtSize, kX25519Size));
  if (!xs) co_return Fail(xs.error());
  std::copy(xs->begin(), xs->end(), pfs.begin() + 32);
  SecretBytes united = Join(pfs, *nfs_key);
  auto send = AEAD::New(pubs, united, use_aes_);
  if (!send) co_return Fail(send.error());
  auto recv = AEAD::New(server_keys, united, use_aes_);
  if (!recv) co_return Fail(recv.error());

  std::array<uint8_t, 16 + kTagSize> sealed_ticket;
  auto reading_ticket = ReadFull(*conn, sealed_ticket);
  if (auto st = co_await std::move(reading_ticket); !st) co_return Fail(st.error());
  if (auto t = recv->Open(sealed_ticket, sealed_ticket); !t) co_return Fail(t.error());
  std::array<uint8_t, 16> ticket;
  std::copy_n(sealed_ticket.begin(), 16, ticket.begin());
  size_t lifetime = detail::GetU16(ticket);
  if (seconds_ == 1 && lifetime != 0) {
    std::unique_lock lock(mu_);
    expire_ = Clock::now() + std::chrono::seconds(lifetime);
    pfs_key_ = pfs;
    ticket_ = ticket;
  }

  std::array<uint8_t, 18> padlen;
  auto reading_padlen = ReadFull(*conn, padlen);
  if (auto st = co_await std::move(reading_padlen); !st) co_return Fail(st.error());
  auto peer_padding = OpenLength(*recv, padlen);
  if (!peer_padding) co_return Fail(peer_padding.error());

  c->SetPeerPadding(*peer_padding);
  c->SetAEAD(std::move(*send));
  c->SetPeerAEAD(std::move(*recv));
  if (xor_mode_ == 2) {
    auto st = detail::WrapXorBoth(*c, united, iv, ticket, 0, *peer_padding);
    if (!st) co_return Fail(st.error());
  }
  c->SetUnitedKey(std::move(united));
  co_return c;
}

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view setting) {
  auto parsed = ParseClientSetting(setting);
  if (!parsed) return Fail(parsed.error());
  if (!*parsed) return std::shared_ptr<ClientInstance>();
  auto c = std::make_shared<ClientInstance>();
  auto& s = **parsed;
  if (auto st = c->Init(std::move(s.keys), s.xor_mode, s.seconds, s.padding); !st) {
    return Fail(lib::runtime::Errorf("failed to use encryption: {}", st.error()));
  }
  return c;
}

}  // namespace tarvok::transport::vless::encryption
