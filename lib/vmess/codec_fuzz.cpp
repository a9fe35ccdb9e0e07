// Peer bytes into the server's request parsing and into the body reader:
// nothing may crash, a parsed header never claims more bytes than it was
// given, and every prefix of a complete header is incomplete rather than
// wrong. The first byte picks the target; the body targets take the
// second as the layout (security, options, transfer) and feed the rest in
// pieces whose sizes come from the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/vmess/vmess.h"

namespace vmess = tarvok::lib::vmess;

namespace {

void CheckPlain(std::span<const uint8_t> in) {
  auto r = vmess::ParseRequestHeader(in);
  if (!r || !*r) return;
  if ((*r)->size > in.size()) std::abort();
  auto shorter = vmess::ParseRequestHeader(in.first((*r)->size - 1));
  if (!shorter || *shorter) std::abort();
}

void CheckSealed(std::span<const uint8_t> in, bool legacy) {
  static const vmess::UserKey user(vmess::UserId("fuzz"));
  if (legacy) {
    auto r = vmess::OpenLegacyRequest(user.Cmd(), 1700000000, in);
    if (r && *r && (*r)->size > in.size()) std::abort();
    return;
  }
  if (in.size() < 16) return;
  std::span<const uint8_t, 16> auth(in.data(), 16);
  (void)user.DecodeAuthId(auth);
  auto r = vmess::OpenAeadRequest(user.Cmd(), auth, in.subspan(16));
  if (r && *r && (*r)->size > in.size() - 16) std::abort();
}

void CheckBody(std::span<const uint8_t> in) {
  if (in.size() < 2) return;
  static constexpr vmess::Security kSecurities[] = {vmess::Security::kNone, vmess::Security::kAes128Gcm,
                                                    vmess::Security::kChaCha20Poly1305,
                                                    vmess::Security::kAes128Cfb};
  vmess::BodyLayout l;
  l.security = kSecurities[in[0] >> 6];
  l.option = static_cast<uint8_t>(in[0] & 0x1d);
  if ((l.option & vmess::kOptionGlobalPadding) && !(l.option & vmess::kOptionChunkMasking)) {
    l.option &= static_cast<uint8_t>(~vmess::kOptionGlobalPadding);  // the header parser refuses it
  }
  l.transfer = (in[0] & 0x20) ? vmess::Transfer::kPacket : vmess::Transfer::kStream;
  uint8_t step = static_cast<uint8_t>(in[1] | 1);
  in = in.subspan(2);
  vmess::BodyOpener opener(l);
  bool done = false;
  while (!in.empty() && !done) {
    size_t n = std::min<size_t>(step, in.size());
    opener.Feed(in.first(n));
    in = in.subspan(n);
    for (;;) {
      auto piece = opener.Next();
      if (!piece) {
        done = true;
        break;
      }
      if (!*piece) break;
      if ((*piece)->data.size() > 65535) std::abort();
      if ((*piece)->end) {
        done = true;
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      CheckPlain(in);
      break;
    case 1:
      CheckSealed(in, false);
      break;
    case 2:
      CheckSealed(in, true);
      break;
    default:
      CheckBody(in);
      break;
  }
  return 0;
}
