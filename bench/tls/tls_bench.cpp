// Handshakes per second and one-stream bulk throughput of the engine's own
// TLS (lib/tls) against an OpenSSL pair measured in the same run, all in
// memory: no sockets, so the figures are the TLS work alone. Every pair
// uses TLS 1.3 with X25519, AES-128-GCM and an ECDSA P-256 certificate;
// certificate checks are off on both clients.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "bench/tls/pki.h"
#include "lib/tls/client.h"
#include "lib/tls/server.h"

namespace {

using namespace tarvok::lib;
// A fixed instant handed to our engine's Start and Feed in place of the wall clock, so its notion
// of time is the same in every run and no clock read falls inside the timed loops.
const tls::TimePoint kNow = tls::TimePoint(std::chrono::seconds(1700000000));

// ThePki() in the engine's form.
const tls::Certificate& OurCert() {
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends and later calls do not parse the key again.
  static const tls::Certificate* c = [] {
    auto* out = new tls::Certificate();
    const auto& pki = tarvok::bench::ThePki();
    out->chain.push_back(tls::Bytes(pki.cert_der.begin(), pki.cert_der.end()));
    auto key = crypto::PrivateKey::FromDer(pki.key_der);
    out->key = std::make_shared<const crypto::PrivateKey>(std::move(*key));
    return out;
  }();
  return *c;
}

// Builds a new config per call. MakeClient calls it for each of our clients, so in BM_Handshake
// this cost falls inside the timed loop.
std::shared_ptr<tls::Config> OurClientCfg() {
  auto c = std::make_shared<tls::Config>();
  c->server_name = "bench.test";
  c->insecure_skip_verify = true;
  c->session_tickets_disabled = true;
  c->curve_preferences = {tls::kGroupX25519};
  return c;
}

std::shared_ptr<tls::Config> OurServerCfg() {
  auto c = std::make_shared<tls::Config>();
  c->certificates = {OurCert()};
  c->session_tickets_disabled = true;
  c->curve_preferences = {tls::kGroupX25519};
  return c;
}

using tarvok::bench::OpenSSLCtx;

// One end of a connection, ours or OpenSSL's, behind the same three calls.
class End {
 public:
  virtual ~End() = default;
  virtual void Feed(const tls::Bytes& in) = 0;
  // Hands over the bytes waiting to go to the peer and leaves none behind; the result is empty
  // when there is nothing to send.
  virtual tls::Bytes Take() = 0;
  virtual bool Done() const = 0;
  virtual void Write(const tls::Bytes& data) = 0;
  // Reads out the decrypted data and returns its length. buf is scratch space that each read
  // overwrites from the start, so only the count survives.
  virtual size_t Drain(std::vector<uint8_t>& buf) = 0;
};

class Ours final : public End {
 public:
  // client, when given, must point to the same object that e owns: it is there because Start is
  // called through ClientEngine while e_ holds the base type. A server passes none and stays
  // passive until its first Feed.
  explicit Ours(std::unique_ptr<tls::Engine> e, tls::ClientEngine* client = nullptr)
      : e_(std::move(e)) {
    if (client) (void)client->Start(kNow);
  }
  void Feed(const tls::Bytes& in) override {
    if (!in.empty()) (void)e_->Feed(in, kNow);
  }
  tls::Bytes Take() override { return e_->TakeOutput(); }
  bool Done() const override { return e_->HandshakeComplete(); }
  void Write(const tls::Bytes& data) override { (void)e_->WriteApp(data); }
  size_t Drain(std::vector<uint8_t>& buf) override {
    size_t total = 0;
    while (size_t n = e_->ReadApp(buf)) total += n;
    return total;
  }

 private:
  std::unique_ptr<tls::Engine> e_;
};

class OpenSSLEnd final : public End {
 public:
  // SSL_set_bio passes ownership of both memory BIOs to ssl_, so rbio_ and wbio_ are borrowed
  // pointers and the destructor's SSL_free releases all three.
  OpenSSLEnd(SSL_CTX* ctx, bool server) : ssl_(SSL_new(ctx)) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
      SSL_set_tlsext_host_name(ssl_, "bench.test");
      // Puts the ClientHello into wbio_ right away, so the first Take in Shake has something to
      // deliver. The call cannot finish here, since rbio_ is still empty.
      SSL_do_handshake(ssl_);
    }
  }
  ~OpenSSLEnd() override { SSL_free(ssl_); }
  void Feed(const tls::Bytes& in) override {
    if (!in.empty()) BIO_write(rbio_, in.data(), static_cast<int>(in.size()));
    // Once the handshake is finished, input just waits in rbio_ until Drain decrypts it.
    if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
  }
  tls::Bytes Take() override {
    tls::Bytes out(static_cast<size_t>(BIO_ctrl_pending(wbio_)));
    if (!out.empty()) BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  bool Done() const override { return SSL_is_init_finished(ssl_); }
  void Write(const tls::Bytes& data) override {
    // The memory BIO grows as needed, so one call takes the whole buffer. TLS limits a record to
    // 16 KiB of plaintext, so BM_Bulk's 1 MiB becomes at least 64 records.
    SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  }
  size_t Drain(std::vector<uint8_t>& buf) override {
    size_t total = 0;
    for (;;) {
      // Returns at most one record's data per call, hence the loop. An empty rbio_ and a real
      // error both end it; BM_Bulk tells them apart by comparing the total.
      int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    return total;
  }

 private:
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
};

// The values double as benchmark arguments and are cast back from state.range, so kOurs must stay
// 0 and kOpenSSL 1 for the client_openssl and server_openssl labels to read correctly.
enum Side { kOurs, kOpenSSL };

std::unique_ptr<End> MakeClient(Side s) {
  static SSL_CTX* ctx = OpenSSLCtx(false);
  if (s == kOpenSSL) return std::make_unique<OpenSSLEnd>(ctx, false);
  auto e = *tls::ClientEngine::New(OurClientCfg(), {});
  // Taken before the move below empties e; the object itself stays where it is.
  auto* client = e.get();
  return std::make_unique<Ours>(std::move(e), client);
}

std::unique_ptr<End> MakeServer(Side s) {
  static SSL_CTX* ctx = OpenSSLCtx(true);
  if (s == kOpenSSL) return std::make_unique<OpenSSLEnd>(ctx, true);
  return std::make_unique<Ours>(*tls::ServerEngine::New(OurServerCfg()));
}

bool Shake(End& c, End& s) {
  // Usually two rounds do: the first carries the ClientHello over and the server's flight back,
  // the second brings the client's Finished to the server. The limit of 10 turns a stalled
  // handshake into a failure instead of an endless loop.
  for (int i = 0; i < 10 && !(c.Done() && s.Done()); ++i) {
    s.Feed(c.Take());
    c.Feed(s.Take());
  }
  s.Feed(c.Take());
  return c.Done() && s.Done();
}

void BM_Handshake(benchmark::State& state) {
  Side client = static_cast<Side>(state.range(0));
  Side server = static_cast<Side>(state.range(1));
  for (auto _ : state) {
    auto c = MakeClient(client);
    auto s = MakeServer(server);
    if (!Shake(*c, *s)) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)
    ->ArgNames({"client_openssl", "server_openssl"})
    ->Args({kOurs, kOurs})
    ->Args({kOurs, kOpenSSL})
    ->Args({kOpenSSL, kOurs})
    ->Args({kOpenSSL, kOpenSSL});

// One direction, client to server, 1 MiB per iteration in one write.
void BM_Bulk(benchmark::State& state) {
  Side client = static_cast<Side>(state.range(0));
  Side server = static_cast<Side>(state.range(1));
  auto c = MakeClient(client);
  auto s = MakeServer(server);
  if (!Shake(*c, *s)) {
    state.SkipWithError("handshake failed");
    return;
  }
  // Set-up and handshake are done before the loop, so the rows measure record work alone.
  tls::Bytes data(1 << 20, 0x5a);
  std::vector<uint8_t> buf(1 << 16);
  for (auto _ : state) {
    c->Write(data);
    s->Feed(c->Take());
    size_t got = s->Drain(buf);
    // Nothing is in flight between memory buffers, so the whole 1 MiB must come out in the same
    // iteration that wrote it.
    if (got != data.size()) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Bulk)
    ->ArgNames({"client_openssl", "server_openssl"})
    ->Args({kOurs, kOurs})
    ->Args({kOurs, kOpenSSL})
    ->Args({kOpenSSL, kOurs})
    ->Args({kOpenSSL, kOpenSSL});

}  // namespace

BENCHMARK_MAIN();
