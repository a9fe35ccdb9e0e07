// QUIC sniffing cost: one client Initial packet (a ClientHello naming
// bench.test, padded to 1200 bytes) inspected by a fresh flow wrapper, as
// each new UDP flow to port 443 is, against AES-128-GCM opening the same
// packet's payload with lib/crypto in the same run. The inspection also
// derives the Initial keys from the connection ID, removes header
// protection and reassembles the CRYPTO frames, so the ratio shows what
// that work costs over the decryption alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/support.h"
#include "component/sniffer/hello_fixture.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/quic_fixture.h"

namespace {

namespace sn = tarvok::component::sniffer;
namespace crypto = tarvok::lib::crypto;

class NullSender : public tarvok::constant::PacketSender {
 public:
  void AddMapping(const tarvok::constant::Metadata&, const tarvok::constant::Metadata&) override {}
  void Close() override {}
  boost::asio::awaitable<tarvok::Status> DoSniff(std::shared_ptr<tarvok::constant::Metadata>) override {
    co_return tarvok::Status();
  }
  boost::asio::awaitable<void> Process(std::shared_ptr<tarvok::constant::PacketConn>,
                                       std::shared_ptr<tarvok::constant::WriteBackProxy>) override {
    co_return;
  }
  tarvok::lib::netip::Addr RestoreReadFrom(tarvok::lib::netip::Addr ip) const override { return ip; }
  boost::asio::awaitable<void> Send(std::shared_ptr<tarvok::constant::PacketAdapter>) override {
    co_return;
  }
};

const std::vector<uint8_t>& Packet() {
  static const std::vector<uint8_t> p = [] {
    sn::testing::HelloOptions o;
    o.names = {{0, "bench.test"}};
    auto hello = sn::testing::ClientHelloMessage(o);
    return sn::testing::Initial(sn::testing::Crypto(0, hello));
  }();
  return p;
}

void BM_QuicInspect(benchmark::State& state) {
  const auto& packet = Packet();
  auto inner = std::make_shared<NullSender>();
  for (auto _ : state) {
    std::string found;
    sn::QuicPacketSender sender(inner, [&](tarvok::constant::Metadata&, std::string host) {
      found = std::move(host);
    });
    (void)sender.Inspect(std::as_bytes(std::span<const uint8_t>(packet)));
    auto r = sender.Result();
    if (!r || *r != "bench.test") {
      state.SkipWithError("no server name found");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * packet.size()));
}

// The same payload opened with the Initial key, the header taken as it is
// once protection is off: the floor of any inspection.
void BM_AesGcmOpenBaseline(benchmark::State& state) {
  sn::testing::HelloOptions o;
  o.names = {{0, "bench.test"}};
  std::vector<uint8_t> frames = sn::testing::Crypto(0, sn::testing::ClientHelloMessage(o));
  frames.resize(1200 - 40, 0);
  std::vector<uint8_t> header(26, 0xc1);
  auto keys = sn::ClientInitialKeys(sn::kQuicVersion1, sn::testing::kDcid);
  std::array<uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), keys.iv.data(), 12);
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kAes128Gcm, keys.key);
  auto sealed = aead->SealToVector(nonce, frames, header);
  std::vector<uint8_t> out(sealed->size());
  for (auto _ : state) {
    auto n = aead->Open(out, nonce, *sealed, header);
    if (!n) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * (sealed->size() + header.size())));
}

BENCHMARK(BM_QuicInspect);
BENCHMARK(BM_AesGcmOpenBaseline);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name != "" && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto a = rates_.find("BM_QuicInspect");
    auto b = rates_.find("BM_AesGcmOpenBaseline");
    if (a != rates_.end() && b != rates_.end() && b->second > 0) {
      std::printf("\nQUIC Initial inspections / AES-128-GCM opens of the same bytes: %.2f\n",
                  a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) { return tarvok::bench::RunBenchmarks<RatioReporter>(argc, argv); }
