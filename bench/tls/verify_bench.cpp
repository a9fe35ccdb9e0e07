// The engine's certificate check (component/tls NewPoolVerifier) of one
// server chain, as a client's full handshake makes it, against the same
// check that parses the certificate afresh each time (what the check did
// before it kept parsed certificates), in the same run, on 1 and 8 threads:
// OpenSSL 3 decodes a certificate's public key through its decoder
// framework, whose cost and locks the fresh row shows.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>

#include "bench/tls/pki.h"
#include "component/ca/pool.h"
#include "component/tls/verifier.h"

namespace {

namespace ctls = tarvok::component::tls;
namespace ca = tarvok::component::ca;

const tarvok::bench::BenchPki& Pki() {
  static auto* pki = new tarvok::bench::BenchPki();
  return *pki;
}

std::shared_ptr<ca::CertPool> Pool() {
  static auto pool = [] {
    auto p = std::make_shared<ca::CertPool>();
    p->Add(Pki().cert);
    return p;
  }();
  return pool;
}

void BM_VerifyFresh(benchmark::State& state) {
  const auto& der = Pki().cert_der;
  X509_STORE* store = Pool()->Store();
  for (auto _ : state) {
    const unsigned char* p = der.data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "bench.test", 0);
    if (X509_verify_cert(ctx) != 1) state.SkipWithError("verify failed");
    X509_STORE_CTX_free(ctx);
    X509_free(leaf);
  }
}
BENCHMARK(BM_VerifyFresh)->Threads(1)->Threads(8)->UseRealTime();

void BM_VerifyEngine(benchmark::State& state) {
  static auto verifier = ctls::NewPoolVerifier(Pool(), true);
  const std::vector<tarvok::lib::tls::Bytes> chain{Pki().cert_der};
  for (auto _ : state) {
    if (!verifier->Verify(chain, "bench.test", std::chrono::system_clock::now())) {
      state.SkipWithError("verify failed");
    }
  }
}
BENCHMARK(BM_VerifyEngine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
