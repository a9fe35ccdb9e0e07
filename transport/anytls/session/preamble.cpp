/*
 * Encodes and parses the preamble and builds the two settings texts. Decoding only splits the
 * digest off; comparing it with a known one is left to the caller.
 */
#include "transport/anytls/session/preamble.h"

#include <algorithm>

#include "constant/version.h"
#include "lib/crypto/hash.h"
#include "transport/anytls/util/string_map.h"

namespace tarvok::transport::anytls::session {

PasswordDigest DigestPassword(std::string_view password) {
  auto d = lib::crypto::Sha256(
      std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  PasswordDigest out;
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// The length goes high byte first: a first size of 300 gives 0x01 0x2C and 300 zeros, 334 bytes in
// all. An empty list or a negative first entry gives length 0.
std::vector<uint8_t> EncodePreamble(const PasswordDigest& digest,
                                    const padding::PaddingFactory& scheme) {
  auto sizes = scheme.GenerateRecordPayloadSizes(0);
  // The scheme's own check keeps the first entry a size that fits the record.
  size_t n = sizes.empty() || sizes.front() < 0
                 ? 0
                 : std::min<size_t>(static_cast<size_t>(sizes.front()),
                                    static_cast<size_t>(padding::kMaxPreamblePadding));
  std::vector<uint8_t> out(digest.begin(), digest.end());
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.resize(out.size() + n, 0);
  return out;
}

std::optional<Preamble> DecodePreamble(std::span<const uint8_t> in) {
  // The digest and both length bytes must be there before the length can be read.
  if (in.size() < kDigestSize + 2) return std::nullopt;
  Preamble p;
  std::copy_n(in.begin(), kDigestSize, p.digest.begin());
  size_t n = size_t(in[kDigestSize]) << 8 | in[kDigestSize + 1];
  // A filler that is cut short also counts as no preamble. The filler's content is not looked at.
  if (in.size() < kDigestSize + 2 + n) return std::nullopt;
  p.consumed = kDigestSize + 2 + n;
  return p;
}

std::string ClientSettingsText(std::string_view scheme_md5) {
  util::StringMap m{{"v", "2"},
                    {"client", "tarvok/" + std::string(constant::EngineVersion)},
                    {"padding-md5", std::string(scheme_md5)}};
  return util::ToBytes(m);
}

std::string ServerSettingsText() { return util::ToBytes({{"v", "2"}}); }

}  // namespace tarvok::transport::anytls::session
