// The 2022 header parsers on hostile bytes. The first byte picks the path:
// 0: raw wire bytes into the server's and the client's stream decoders (in
//    pieces of the size byte 1 gives); 1: the rest is the plaintext of a
//    request (type, timestamp offset, length, variable header) sealed with
//    the right key, so the parser behind the AEAD is reached; 2: raw
//    datagrams into both packet sides; 3: a sealed datagram body from the
//    rest. Nothing may crash, hang or yield more plaintext than came in.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "lib/crypto/cipher.h"
#include "transport/shadowsocks/ss2022/codec.h"

namespace ss = tarvok::transport::shadowsocks;
namespace s22 = ss::ss2022;
namespace crypto = tarvok::lib::crypto;

namespace {

constexpr int64_t kNow = 1700000000;
s22::Clock FixedClock() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
}

const std::shared_ptr<const s22::Method>& Method() {
  static auto* m = new std::shared_ptr<const s22::Method>(
      *s22::Method::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="));
  return *m;
}

std::shared_ptr<s22::ServerConfig> Config() {
  auto c = std::make_shared<s22::ServerConfig>();
  c->method = Method();
  c->clock = FixedClock();
  return c;
}

void Drive(ss::core::Decoder& d, const uint8_t* data, size_t size, size_t piece) {
  size_t total = 0;
  size_t off = 0;
  while (off < size) {
    auto space = d.Buffer();
    if (space.empty()) std::abort();
    size_t n = std::min({space.size(), size - off, piece});
    std::copy(data + off, data + off + n, space.begin());
    d.Commit(n);
    off += n;
    for (int i = 0; i < 100000; ++i) {
      auto out = d.Poll();
      if (!out) return;
      if (out->event == ss::core::Decoder::Event::kNeedMore) break;
      if (out->event == ss::core::Decoder::Event::kEnd) return;
      total += out->data.size();
      if (total > size) std::abort();
    }
  }
}

void Seal(crypto::Aead& aead, uint8_t nonce, std::vector<uint8_t> plain, std::vector<uint8_t>& out) {
  uint8_t n[12] = {nonce};
  std::vector<uint8_t> sealed(plain.size() + 16);
  if (!aead.Seal(sealed, n, plain)) std::abort();
  out.insert(out.end(), sealed.begin(), sealed.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 4;
  const size_t piece = data[1] == 0 ? 65536 : data[1];
  std::vector<uint8_t> input(data + 2, data + size);
  switch (mode) {
    case 0: {
      auto server = s22::NewServerDecoder(Config(), std::make_shared<s22::StreamSession>());
      Drive(*server, input.data(), input.size(), piece);
      auto session = std::make_shared<s22::StreamSession>();
      session->request_salt.assign(16, 0);
      auto client = s22::NewClientDecoder(Method(), FixedClock(), session);
      Drive(*client, input.data(), input.size(), piece);
      break;
    }
    case 1: {
      if (input.size() < 4) return 0;
      std::vector<uint8_t> salt(16, 7);
      auto aead = Method()->SessionAead(Method()->UserKey(), salt);
      const int64_t ts = kNow + int8_t(input[1]);
      const size_t len = size_t(input[2]) << 8 | input[3];
      std::vector<uint8_t> fixed{input[0]};
      for (int i = 7; i >= 0; --i) fixed.push_back(uint8_t(uint64_t(ts) >> (8 * i)));
      fixed.push_back(input[2]);
      fixed.push_back(input[3]);
      std::vector<uint8_t> variable(input.begin() + 4, input.end());
      variable.resize(len);
      std::vector<uint8_t> wire(salt);
      Seal(*aead, 0, fixed, wire);
      Seal(*aead, 1, variable, wire);
      auto server = s22::NewServerDecoder(Config(), std::make_shared<s22::StreamSession>());
      Drive(*server, wire.data(), wire.size(), piece);
      break;
    }
    case 2: {
      s22::ServerPackets server(Config());
      std::vector<uint8_t> a(input);
      auto got = server.Unpack(a);
      if (got && got->plaintext.size() > input.size()) std::abort();
      s22::ClientPackets client(Method(), FixedClock());
      std::vector<uint8_t> b(input);
      auto plain = client.Unpack(b);
      if (plain && plain->size() > input.size()) std::abort();
      break;
    }
    default: {
      // ids, then the fuzz bytes as the body, sealed as a client would.
      uint8_t ids[16] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
      auto aead = Method()->SessionAead(Method()->UserKey(), std::span<const uint8_t>(ids, 8));
      std::vector<uint8_t> packet(16 + input.size() + 16);
      std::copy(input.begin(), input.end(), packet.begin() + 16);
      if (!aead->Seal(std::span(packet).subspan(16), std::span<const uint8_t>(ids + 4, 12),
                      std::span(packet).subspan(16, input.size()))) {
        std::abort();
      }
      auto block = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, Method()->UserKey());
      block->Encrypt(std::span(packet).first(16), std::span<const uint8_t>(ids, 16));
      s22::ServerPackets server(Config());
      auto got = server.Unpack(packet);
      if (got && got->plaintext.size() > input.size()) std::abort();
    }
  }
  return 0;
}
