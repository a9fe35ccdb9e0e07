// The sniffers' parsers on any bytes: the TLS record and ClientHello walk,
// the HTTP Host search and the QUIC Initial inspection may fail, never crash
// or read past their input.
#include <cstdint>
#include <cstdlib>

#include "component/sniffer/parse.h"
#include "component/sniffer/quic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sn = tarvok::component::sniffer;
  auto bytes = std::as_bytes(std::span<const uint8_t>(data, size));
  auto tls = sn::SniffTLS(bytes);
  if (!tls && Is(tls.error(), sn::ErrNeedAtLeastData()) && sn::NeededLength(bytes) <= size) {
    std::abort();  // asked for bytes it already had
  }
  (void)sn::ReadClientHello(bytes);
  (void)sn::SniffHTTP(bytes);
  sn::QuicPacketSender quic(nullptr, [](tarvok::constant::Metadata&, std::string) {});
  (void)quic.Inspect(bytes);
  return 0;
}
