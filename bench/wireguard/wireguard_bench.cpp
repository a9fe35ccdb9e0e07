// Packet crypto of the WireGuard device on one core: sealing and opening
// 1420-byte inner packets through a device pair joined in memory, against
// ChaCha20-Poly1305 driven straight through EVP with a context keyed once
// (the one-core AEAD limit, same binary, same run).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "lib/crypto/kex.h"
#include "lib/wireguard/device.h"

namespace {

namespace wg = tarvok::lib::wireguard;
namespace netip = tarvok::lib::netip;
constexpr size_t kPacket = 1420;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// A linear congruential generator, so runs repeat the same bytes: seed 1 steps to 1103527590, and
// bits 16 to 23 give 0xC6 first. The state sits behind a shared_ptr, so copies of the function
// continue one sequence instead of restarting it.
std::function<void(std::span<uint8_t>)> Counting(uint32_t seed) {
  auto n = std::make_shared<uint32_t>(seed);
  return [n](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*n = *n * 1103515245u + 12345u) >> 16);
  };
}

std::vector<uint8_t> InnerPacket() {
  std::vector<uint8_t> p(kPacket, 0x5a);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

// a sends to b; the handshake is done before timing starts.
struct Pair {
  std::vector<uint8_t> ka = std::vector<uint8_t>(32, 0x11), kb = std::vector<uint8_t>(32, 0x22);
  netip::AddrPort addr_a = netip::MustParseAddrPort("192.0.2.2:40000");
  wg::Device a{wg::DeviceOptions{.random = Counting(1)}};
  wg::Device b{wg::DeviceOptions{.random = Counting(2)}};
  // The benchmarks pass this same instant to each call and never advance it, so no session ages
  // during a run.
  wg::Time now = wg::Time() + std::chrono::hours(1);
  Pair() {
    auto pa = *tarvok::lib::crypto::X25519PublicKey(ka);
    auto pb = *tarvok::lib::crypto::X25519PublicKey(kb);
    (void)a.Apply("private_key=" + Hex(ka) + "\npublic_key=" + Hex(pb) +
                  "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n");
    (void)b.Apply("private_key=" + Hex(kb) + "\npublic_key=" + Hex(pa) + "\nallowed_ip=10.0.0.2/32\n");
    // With no session yet, this packet sets off the handshake. The rounds below carry the
    // initiation to b, the response back to a and then data to b; four rounds leave some to spare.
    a.SendPacket(now, InnerPacket());
    for (int i = 0; i < 4; ++i) {
      for (auto& d : a.TakeOutgoing()) b.ReceiveDatagram(now, addr_a, d.bytes);
      for (auto& d : b.TakeOutgoing()) a.ReceiveDatagram(now, netip::MustParseAddrPort("192.0.2.1:51820"), d.bytes);
    }
    (void)b.TakeInbound();
  }
};

void DeviceSeal(benchmark::State& state) {
  Pair p;
  auto packet = InnerPacket();
  for (auto _ : state) {
    p.a.SendPacket(p.now, packet);
    auto out = p.a.TakeOutgoing();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void DeviceOpen(benchmark::State& state) {
  Pair p;
  auto packet = InnerPacket();
  std::vector<wg::Datagram> batch;
  size_t next = 0;
  for (auto _ : state) {
    // Opening needs fresh datagrams, because WireGuard's replay check rejects a counter it has
    // seen. They are sealed 4096 at a time with the clock paused; both sizes start at 0, so the
    // first iteration fills the batch.
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 4096; ++i) p.a.SendPacket(p.now, packet);
      batch = p.a.TakeOutgoing();
      next = 0;
      state.ResumeTiming();
    }
    p.b.ReceiveDatagram(p.now, p.addr_a, batch[next++].bytes);
    auto in = p.b.TakeInbound();
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

// The limit: one keyed EVP context, a fresh nonce per packet, no copies.
void EvpChaCha20Poly1305(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> key(32, 7), buf(kPacket + 16, 1), nonce(12, 0);
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  uint64_t seq = 0;
  for (auto _ : state) {
    // Bytes 0 to 3 stay zero and the 8-byte counter fills the rest of the 12-byte nonce, starting
    // at 1.
    std::memcpy(&nonce[4], &++seq, 8);
    int len = 0;
    // Passing just the nonce keeps the cipher and key set above, so the key setup is not paid per
    // packet.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(kPacket));
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    // The tag exists only after the final call; it goes into the 16 spare bytes behind the 1420
    // encrypted in place.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kPacket);
    benchmark::DoNotOptimize(buf.data());
  }
  // Counts the inner packet without its tag, as the device benchmarks do, so the rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

}  // namespace

BENCHMARK(EvpChaCha20Poly1305);
BENCHMARK(DeviceSeal);
BENCHMARK(DeviceOpen);
BENCHMARK_MAIN();
