// The chunk and packet decoders of the cipher core on hostile bytes: the
// first byte picks the decoder (0: AEAD stream, fed in pieces of the size
// byte 1 gives; 1: AEAD packet; 2: stream-cipher stream and packet), the
// rest is the wire input. Nothing may crash, hang or return more plaintext
// than came in.
#include <cstdlib>
#include <vector>

#include "transport/shadowsocks/core/cipher.h"

namespace ss = tarvok::transport::shadowsocks::core;

namespace {
const std::shared_ptr<const ss::AeadMethod>& Aead() {
  static auto* m = new std::shared_ptr<const ss::AeadMethod>(
      *ss::AeadMethod::New(tarvok::lib::crypto::AeadAlgorithm::kAes128Gcm, ss::Kdf("password", 16)));
  return *m;
}
const std::shared_ptr<const ss::StreamMethod>& Stream() {
  static auto* m = new std::shared_ptr<const ss::StreamMethod>(
      *ss::StreamMethod::New(ss::StreamMethod::Kind::kAesCfb, ss::Kdf("password", 16)));
  return *m;
}

void Drive(ss::Decoder& d, const uint8_t* data, size_t size, size_t piece) {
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
      if (out->event == ss::Decoder::Event::kNeedMore) break;
      if (out->event == ss::Decoder::Event::kEnd) return;
      total += out->data.size();
      if (total > size) std::abort();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 3;
  const size_t piece = data[1] == 0 ? 65536 : data[1];
  std::vector<uint8_t> input(data + 1, data + size);
  switch (mode) {
    case 0: {
      auto d = ss::NewAeadDecoder(Aead(), ss::ZeroChunk::kMarker);
      Drive(*d, input.data() + 1, input.size() - 1, piece);
      break;
    }
    case 1: {
      auto plain = ss::UnpackAead(*Aead(), input);
      if (plain && plain->size() > input.size()) std::abort();
      break;
    }
    default: {
      auto d = ss::NewStreamDecoder(Stream());
      Drive(*d, input.data(), input.size(), piece);
      auto plain = ss::UnpackStream(*Stream(), input);
      if (plain && plain->size() > input.size()) std::abort();
    }
  }
  return 0;
}
