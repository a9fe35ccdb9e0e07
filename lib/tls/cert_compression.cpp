#include "lib/tls/cert_compression.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "lib/tls/types.h"

namespace tarvok::lib::tls {

runtime::Result<Bytes> DecompressCertificate(uint16_t algorithm, ByteView data, size_t length,
                                             size_t limit) {
  auto bad = [] {
    return runtime::Fail(runtime::Error::New("tls: bad compressed certificate"));
  };
  if (length == 0 || length > limit) return bad();
  Bytes out(length);
  switch (algorithm) {
    case kCertCompressionZlib: {
      uLongf n = static_cast<uLongf>(length);
      if (uncompress(out.data(), &n, data.data(), static_cast<uLong>(data.size())) != Z_OK ||
          n != length) {
        return bad();
      }
      return out;
    }
    case kCertCompressionBrotli: {
      size_t n = length;
      if (BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) !=
              BROTLI_DECODER_RESULT_SUCCESS ||
          n != length) {
        return bad();
      }
      return out;
    }
    case kCertCompressionZstd: {
      size_t n = ZSTD_decompress(out.data(), length, data.data(), data.size());
      if (ZSTD_isError(n) || n != length) return bad();
      return out;
    }
    default: return bad();
  }
}

}  // namespace tarvok::lib::tls
