#include "component/ca/fingerprint.h"

#include <array>
#include <cctype>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "component/ca/ossl.h"

namespace tarvok::component::ca {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::span<const unsigned char> data) {
  Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes like the platform's hexadecimal decoder, with its error texts.
Result<std::vector<unsigned char>> DecodeHex(std::string_view s) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (HexValue(s[i]) < 0) {
      return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} {:?}",
                              static_cast<unsigned char>(s[i]), s[i]));
    }
  }
  if (s.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  for (size_t i = 0; i < s.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(HexValue(s[i]) << 4 | HexValue(s[i + 1])));
  }
  return out;
}

bool IsBrowserName(std::string_view s) {
  for (std::string_view name : {"chrome", "firefox", "safari", "ios", "android", "edge", "360",
                                "qq", "random", "randomized"}) {
    if (s == name) return true;
  }
  return false;
}

// Verifies raw[0] against a root pool of raw[anchor] alone with raw[1..anchor]
// as intermediates, for server authentication, at the time of `time`.
Status VerifyUpTo(const RawCerts& raw, size_t anchor, const TimeSource& time) {
  std::vector<ossl::X509Ptr> certs;
  for (size_t i = 0; i <= anchor; ++i) {
    auto c = ossl::ParseDER(raw[i]);
    if (!c) return Fail("x509: malformed certificate");
    certs.push_back(std::move(c));
  }
  ossl::StorePtr roots(X509_STORE_new());
  X509_STORE_add_cert(roots.get(), certs[anchor].get());
  ossl::StackPtr intermediates(sk_X509_new_null());
  for (size_t i = 1; i <= anchor; ++i) {
    X509_up_ref(certs[i].get());
    sk_X509_push(intermediates.get(), certs[i].get());
  }
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.get(), certs[0].get(), intermediates.get()) != 1) {
    return Fail(ossl::TakeError("x509: verification set-up failed"));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // The pinned certificate is the trust anchor even when it is an
  // intermediate and not self-signed.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (time) {
    X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(time()));
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return Fail(fmt::format("x509: {}", X509_verify_cert_error_string(err)));
}

}  // namespace

std::string CalculateFingerprint(std::span<const unsigned char> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto d = Sha256(data);
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

Result<PeerCertificateVerifier> NewFingerprintVerifier(std::string_view fingerprint,
                                                       TimeSource time) {
  if (IsBrowserName(fingerprint)) {
    return Fail(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
        "fingerprint, use `client-fingerprint`");
  }
  std::string compact;
  for (char c : fingerprint) {
    if (c != ':') compact.push_back(c);
  }
  auto bytes = DecodeHex(TrimSpace(compact));
  if (!bytes) return Fail(Errorf("fingerprint string decode error: {}", bytes.error()));
  if (bytes->size() != SHA256_DIGEST_LENGTH) {
    return Fail("fingerprint string length error,need sha256 fingerprint");
  }
  Digest pinned;
  std::copy(bytes->begin(), bytes->end(), pinned.begin());
  return PeerCertificateVerifier([pinned, time = std::move(time)](const RawCerts& raw) -> Status {
    for (size_t i = 0; i < raw.size(); ++i) {
      if (Sha256(raw[i]) != pinned) continue;
      // The leaf itself is pinned: nothing else is asked of it.
      if (i == 0) return {};
      return VerifyUpTo(raw, i, time);
    }
    return Fail("certificate fingerprints do not match");
  });
}

}  // namespace tarvok::component::ca
