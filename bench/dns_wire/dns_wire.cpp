// Serving a cached reply: decoded message (copy, age TTLs, pack) against its
// packed bytes (copy, age TTLs in place), the second with and without a
// layout kept from insertion time.
#include <benchmark/benchmark.h>

#include "lib/dns/message.h"
#include "lib/dns/wire.h"

namespace {

using namespace tarvok::lib::dns;

// Builds one reply of ten records, a CNAME, eight addresses and a name server, which the
// benchmarks use as a message or in packed form. The three serving functions leave the cached copy
// untouched and redo copying, ageing and setting the ID in each pass. Parsing, packing and copying
// are also timed alone, to show where the time of serving from a message goes.
Message CachedReply() {
  Message m = Message::NewQuery("www.example.com.", kTypeA, 1);
  m.SetResponse(true);
  m.SetRecursionAvailable(true);
  m.Answer().push_back(Record::CNAME("www.example.com.", 300, "edge.cdn.example.net.").value());
  for (int i = 0; i < 8; ++i) {
    // TTLs run from 60 to 67, above the 30 seconds of ageing applied below, so no address expires.
    m.Answer().push_back(
        Record::A("edge.cdn.example.net.", 60 + i,
                  tarvok::lib::netip::Addr::From4({192, 0, 2, static_cast<uint8_t>(i)}))
            .value());
  }
  m.Authority().push_back(Record::NS("cdn.example.net.", 3600, "ns1.cdn.example.net.").value());
  return m;
}

void BM_ServeFromMessage(benchmark::State& state) {
  const Message cached = CachedReply();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // Ageing and the new ID alter the message, so each pass needs its own copy.
    Message reply = cached;
    reply.AgeTtl(30);
    reply.SetId(0x4242);
    benchmark::DoNotOptimize(reply.PackTo(out));
  }
}
BENCHMARK(BM_ServeFromMessage);

void BM_ServeFromWire(benchmark::State& state) {
  const std::vector<uint8_t> cached = CachedReply().Pack().value();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // assign reuses the vector's capacity, so after the first pass the copy needs no allocation.
    out.assign(cached.begin(), cached.end());
    benchmark::DoNotOptimize(AgeWireTtl(out, 30));
    benchmark::DoNotOptimize(SetWireId(out, 0x4242));
  }
}
BENCHMARK(BM_ServeFromWire);

void BM_ServeFromWireLayout(benchmark::State& state) {
  const std::vector<uint8_t> cached = CachedReply().Pack().value();
  // Scanned once before timing; it stays valid for out, whose bytes have the same positions as the
  // cached ones.
  const WireLayout layout = WireLayout::Scan(cached).value();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.assign(cached.begin(), cached.end());
    layout.AgeTtl(out, 30);
    benchmark::DoNotOptimize(SetWireId(out, 0x4242));
  }
}
BENCHMARK(BM_ServeFromWireLayout);

void BM_Parse(benchmark::State& state) {
  const std::vector<uint8_t> wire = CachedReply().Pack().value();
  for (auto _ : state) benchmark::DoNotOptimize(Message::Parse(wire));
}
BENCHMARK(BM_Parse);

void BM_Pack(benchmark::State& state) {
  const Message m = CachedReply();
  std::vector<uint8_t> out;
  for (auto _ : state) benchmark::DoNotOptimize(m.PackTo(out));
}
BENCHMARK(BM_Pack);

void BM_Copy(benchmark::State& state) {
  const Message m = CachedReply();
  for (auto _ : state) {
    Message c = m;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Copy);

}  // namespace

BENCHMARK_MAIN();
