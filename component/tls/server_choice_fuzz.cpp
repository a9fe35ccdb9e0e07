// libFuzzer entry: the server's look at a client's first record, which
// decides between OpenSSL and the engine before either has seen a byte.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "component/tls/server_choice.h"
#include "lib/crypto/sign.h"

namespace {

const tarvok::lib::tls::Config& TheConfig() {
  static const auto* cfg = [] {
    auto* c = new tarvok::lib::tls::Config();
    auto key = tarvok::lib::crypto::PrivateKey::Generate(tarvok::lib::crypto::KeyType::kEcdsaP256);
    tarvok::lib::tls::Certificate cert;
    cert.chain.push_back({0x30, 0x00});
    if (key) cert.key = std::make_shared<const tarvok::lib::crypto::PrivateKey>(std::move(*key));
    c->certificates.push_back(std::move(cert));
    c->next_protos = {"h2", "http/1.1"};
    return c;
  }();
  return *cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tarvok::component::tls::detail::EngineAnswers(
      TheConfig(), std::as_bytes(std::span<const uint8_t>(data, size)));
  return 0;
}
