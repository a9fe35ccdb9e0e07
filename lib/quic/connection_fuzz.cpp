// libFuzzer entry: a server connection fed client packets whose frames come
// from the input. The input is cut into pieces at 0xff 0xff; each piece
// becomes the frames of one client Initial (protected with the keys every
// client derives), the first one starting the connection. Frame handling,
// the TLS server reading CRYPTO data and the packets the server answers
// with all run on hostile content.
#include <cstdint>

#include "lib/crypto/sign.h"
#include "lib/quic/connection.h"

namespace {

using namespace tarvok::lib;
using namespace tarvok::lib::quic;

// DER with a definite length of up to 64 KiB.
Bytes Der(uint8_t tag, ByteView body) {
  Bytes out{tag};
  if (body.size() >= 256) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
  } else if (body.size() >= 128) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(body.size())});
  } else {
    out.push_back(static_cast<uint8_t>(body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::shared_ptr<const Config> ServerConfig() {
  static const std::shared_ptr<const Config> cfg = [] {
    auto key = std::make_shared<const crypto::PrivateKey>(*crypto::PrivateKey::Generate(crypto::KeyType::kEcdsaP256));
    // Only the subject key of the certificate is read by the engine.
    Bytes tbs;
    for (const Bytes& part : {Der(0x02, Bytes{1}), Der(0x30, {}), Der(0x30, {}), Der(0x30, {}), Der(0x30, {}),
                              *key->Public().SpkiDer()}) {
      tbs.insert(tbs.end(), part.begin(), part.end());
    }
    auto t = std::make_shared<tls::Config>();
    t->certificates = {tls::Certificate{{Der(0x30, Der(0x30, tbs))}, key, {}, {}, {}}};
    t->next_protos = {"fuzz"};
    auto c = std::make_shared<Config>();
    c->tls = t;
    c->datagrams = true;
    return c;
  }();
  return cfg;
}

Bytes ClientInitial(const ConnectionID& dcid, ByteView frames, uint64_t pn) {
  auto keys = DeriveInitialKeys(kVersion1, dcid);
  LongHeaderFields f;
  f.dcid = dcid;
  f.scid = dcid;
  Bytes p;
  const size_t pn_at = WriteLongHeader(p, f, pn, 2);
  p.insert(p.end(), frames.begin(), frames.end());
  if (p.size() < kMinInitialDatagram - kAeadTagSize) p.resize(kMinInitialDatagram - kAeadTagSize, 0);
  if (!keys || !PatchLength(p, pn_at, kAeadTagSize)) return {};
  p.resize(p.size() + kAeadTagSize);
  if (!ProtectPacket(p, pn_at, 2, pn, keys->client)) return {};
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ConnectionID dcid(ByteView(reinterpret_cast<const uint8_t*>("\x83\x94\xc8\xf0\x3e\x51\x57\x08"), 8));
  std::vector<ByteView> pieces;
  size_t start = 0;
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == 0xff && data[i + 1] == 0xff) {
      pieces.emplace_back(data + start, i - start);
      start = i + 2;
      ++i;
    }
  }
  pieces.emplace_back(data + start, size - start);
  if (pieces.size() > 8) pieces.resize(8);
  const Path path{netip::MustParseAddrPort("127.0.0.1:1000"), netip::MustParseAddrPort("127.0.0.1:2000")};
  Time now = kSecond;
  std::unique_ptr<Connection> conn;
  uint64_t pn = 0;
  for (ByteView piece : pieces) {
    if (piece.size() > 1100) piece = piece.first(1100);
    Bytes d = ClientInitial(dcid, piece, pn++);
    if (d.empty()) continue;
    if (!conn) {
      auto c = Connection::Server(ServerConfig(), d, path, now, std::chrono::system_clock::time_point{});
      if (!c) return 0;
      conn = std::move(*c);
    } else {
      conn->Receive(d, path, now);
    }
    for (int i = 0; i < 16 && conn->Send(now); ++i) {
    }
    while (conn->PollEvent()) {
    }
    now += 10 * kMillisecond;
    conn->OnTimer(now);
  }
  return 0;
}
