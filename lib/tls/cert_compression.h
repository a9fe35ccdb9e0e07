// Certificate decompression (RFC 8879) with zlib, brotli and zstd.
#pragma once

#include "lib/runtime/error.h"
#include "lib/tls/wire.h"

namespace tarvok::lib::tls {

// Certificates larger than this are refused before anything is inflated.
inline constexpr size_t kMaxCertificateSize = 1 << 18;

// The Certificate message body; the result must be exactly `length` bytes
// (at most `limit`), else the message is refused.
runtime::Result<Bytes> DecompressCertificate(uint16_t algorithm, ByteView data, size_t length,
                                             size_t limit);

}  // namespace tarvok::lib::tls
