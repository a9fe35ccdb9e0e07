// libFuzzer entry: packet headers, the client Initial opener, the frame
// parser, transport parameters and the reassembly buffer on arbitrary
// bytes. The first byte picks how the rest is used:
//   0: a raw datagram (headers, Initial opening, stateless reset checks);
//   1: frames, also sealed into a client Initial and opened again, so the
//      opener's frame walk sees every input;
//   2: transport parameters from either side;
//   3: STREAM-like pieces (offset, length, fin) into one RecvBuffer.
#include <cstdint>

#include "lib/quic/frames.h"
#include "lib/quic/protection.h"
#include "lib/quic/stream_buffer.h"
#include "lib/quic/transport_params.h"

namespace {

using namespace tarvok::lib::quic;

void Frames(ByteView b) {
  Reader r(b);
  while (!r.Empty()) {
    uint64_t type = 0;
    auto f = ParseFrame(r, &type);
    if (!f) return;
    (void)FrameAllowedIn(type, PacketType::kInitial);
    Bytes again;
    WriteFrame(again, *f);
  }
}

void SealedInitial(ByteView frames) {
  static const ConnectionID dcid(ByteView(reinterpret_cast<const uint8_t*>("\x83\x94\xc8\xf0\x3e\x51\x57\x08"), 8));
  static auto keys = DeriveInitialKeys(kVersion1, dcid);
  if (!keys || frames.size() > 1100) return;
  LongHeaderFields f;
  f.dcid = dcid;
  Bytes p;
  const size_t pn_at = WriteLongHeader(p, f, 0, 2);
  p.insert(p.end(), frames.begin(), frames.end());
  if (p.size() < pn_at + 4) p.resize(pn_at + 4, 0);
  if (!PatchLength(p, pn_at, kAeadTagSize)) return;
  p.resize(p.size() + kAeadTagSize);
  if (!ProtectPacket(p, pn_at, 2, 0, keys->client)) return;
  Bytes scratch;
  auto opened = OpenClientInitial(p, scratch);
  if (opened) Frames(opened->payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      for (size_t len : {0, 4, 8, 20}) {
        auto h = ParseHeader(in, len);
        ConnectionID id;
        (void)PeekDestinationID(in, len, &id);
        if (h && h->type == PacketType::kRetry) (void)VerifyRetry(in, *h, id);
      }
      Bytes scratch;
      (void)OpenClientInitial(in, scratch);
      break;
    }
    case 1:
      Frames(in);
      SealedInitial(in);
      break;
    case 2:
      for (bool server : {false, true}) {
        auto p = DecodeTransportParameters(in, server);
        if (p) (void)EncodeTransportParameters(*p);
      }
      break;
    default: {
      RecvBuffer buf;
      Reader r(in);
      uint64_t off, len;
      uint8_t fin;
      while (r.Varint(&off) && r.Varint(&len) && r.U8(&fin)) {
        off %= 1 << 20;
        len %= 2000;
        Bytes piece(len, 0x5a);
        if (!buf.Insert(off, piece, fin & 1)) break;
        uint8_t out[512];
        if (fin & 2) (void)buf.Read(out);
      }
      break;
    }
  }
  return 0;
}
