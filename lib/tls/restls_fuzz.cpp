// libFuzzer entry: the Restls record opener, the session-ID check and the
// script parser on arbitrary bytes.
#include <string_view>

#include "lib/tls/restls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tls = tarvok::lib::tls;
  static const tls::RestlsKey key = tls::RestlsTrafficKey("password");
  tls::ByteView in(data, size);
  tls::Random sr{};
  (void)tls::RestlsOpen(key, sr, tls::RestlsDirection::kClientToServer, 0, in);
  (void)tls::CheckRestlsSessionID(key, in);
  (void)tls::ParseRestlsScript(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
