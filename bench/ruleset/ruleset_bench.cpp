// Rule-set look-ups and loads at 1k, 100k and 1M entries. Baselines from the
// same run: the look-up rate of the 1k set (flatness), the DomainTrie the
// set is built from (memory, look-ups), and a plain line split of the same
// text file (load time).
#include <malloc.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "component/trie/testing.h"
#include "rules/provider/format.h"
#include "rules/provider/testing.h"

namespace tarvok {
namespace {

using component::trie::DomainTrie;
using component::trie::Empty;

// Different i give different names, since remainder and quotient by 997 together identify i: 1000
// becomes "h3.d1.net". One million entries spread over d0 to d1003.
std::string NameOf(uint64_t i) {
  // Spread over many second-level names and a handful of top-level ones.
  return fmt::format("h{}.d{}.{}", i % 997, i / 997, (i % 5) == 0 ? "net" : "com");
}

// The trie is kept next to the set built from it, so both look-up benchmarks run the same queries
// over the same entries.
struct DomainFixture {
  std::unique_ptr<DomainTrie<Empty>> trie;
  std::shared_ptr<component::trie::DomainSet> set;
  size_t trie_bytes = 0;
  size_t set_bytes = 0;
  std::vector<std::string> queries;  // half present, half absent
};

size_t HeapInUse() { return mallinfo2().uordblks; }

// Built on first use for each n and then kept, because the library may call a benchmark function
// several times while settling its iteration count. The returned reference stays valid: the cache
// never drops an entry.
const DomainFixture& Domains(size_t n) {
  static std::map<size_t, std::unique_ptr<DomainFixture>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<DomainFixture>();
  // Read after the fixture object is allocated, so the difference taken below covers the trie
  // alone.
  size_t before = HeapInUse();
  slot->trie = std::make_unique<DomainTrie<Empty>>();
  // Every tenth name, starting with 0, goes in with a "+." prefix: 100 of 1000 entries.
  for (uint64_t i = 0; i < n; ++i) (void)slot->trie->Insert(i % 10 == 0 ? "+." + NameOf(i) : NameOf(i), {});
  slot->trie->Optimize();
  // Measured after Optimize, so the figure is for the trie in the form that is searched.
  slot->trie_bytes = HeapInUse() - before;
  slot->set = component::trie::NewDomainSet(*slot->trie);
  slot->set_bytes = slot->set->MemoryBytes();
  // The fixed seed repeats the same queries from run to run.
  std::mt19937_64 rng(7);
  for (int q = 0; q < 4096; ++q) {
    uint64_t i = rng() % n;
    // Odd queries add a label in front and an "x" at the end, as in "miss.h3.d1.netx". The changed
    // last label keeps them absent even where the entry has the "+." form.
    slot->queries.push_back(q % 2 == 0 ? NameOf(i) : "miss." + NameOf(i) + "x");
  }
  return *slot;
}

void BM_DomainSetHas(benchmark::State& state) {
  const auto& f = Domains(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // 4096 queries is a power of two, so the mask wraps i back to 0 after 4095 without a division.
    // The query count and this mask must change together.
    benchmark::DoNotOptimize(f.set->Has(f.queries[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["set_bytes"] = static_cast<double>(f.set_bytes);
  state.counters["trie_bytes"] = static_cast<double>(f.trie_bytes);
}
BENCHMARK(BM_DomainSetHas)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_DomainTrieSearch(benchmark::State& state) {
  const auto& f = Domains(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.trie->Search(f.queries[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainTrieSearch)->Arg(1000)->Arg(100000)->Arg(1000000);

struct IpFixture {
  component::cidr::IpCidrSet set;
  std::vector<lib::netip::Addr> queries;
};

// Cached by size like Domains, with its own fixed seed.
const IpFixture& Ips(size_t n) {
  static std::map<size_t, std::unique_ptr<IpFixture>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<IpFixture>();
  std::mt19937 rng(11);
  for (size_t i = 0; i < n; ++i) {
    // Clearing the low octet leaves a /24 network: 0xC0A80A37 becomes 192.168.10.0. Draws may
    // repeat, so the set can cover fewer than n networks.
    uint32_t v = rng() & 0xffffff00u;
    (void)slot->set.AddIpCidr(lib::netip::Prefix(
        lib::netip::Addr::From4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), 0}), 24));
  }
  (void)slot->set.Merge();
  // Query addresses are random over the whole IPv4 space, so most miss: even 1,000,000 networks
  // cover under 6% of the 16,777,216 possible /24s.
  for (int q = 0; q < 4096; ++q) {
    uint32_t v = rng();
    slot->queries.push_back(lib::netip::Addr::From4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}));
  }
  return *slot;
}

void BM_IpCidrIsContain(benchmark::State& state) {
  const auto& f = Ips(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.set.IsContain(f.queries[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpCidrIsContain)->Arg(1000)->Arg(100000)->Arg(1000000);

// Built once and shared by the line split, the text load and the binary file, so all three start
// from the same million names.
const std::string& TextFile() {
  static const std::string text = [] {
    std::string t;
    for (uint64_t i = 0; i < 1000000; ++i) t += NameOf(i) + "\n";
    return t;
  }();
  return text;
}

// Makes the binary form by parsing the text and writing out the resulting set. The cast holds
// because ParseRules was handed a DomainStrategy, and s keeps that object alive while d is used.
const std::string& QvxFile() {
  static const std::string file = [] {
    auto s = rules::provider::ParseRules(TextFile(), std::make_shared<rules::provider::DomainStrategy>(),
                                         constant::provider::RuleFormat::kTextRule, 0);
    auto* d = static_cast<rules::provider::DomainStrategy*>(s->get());
    return rules::provider::testing::Qvx(0, 1000000, component::trie::testing::WriteDomainSetBin(*d->Set()));
  }();
  return file;
}

// Baseline: cut the file into lines and look at each.
void BM_LoadLineSplit1M(benchmark::State& state) {
  // Fetched before the loop so that building the text is not timed.
  const std::string& text = TextFile();
  for (auto _ : state) {
    size_t lines = 0, pos = 0, bytes = 0;
    while (pos < text.size()) {
      // TextFile ends each name with a newline, so find succeeds for every line and pos lands
      // exactly on the text's end.
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      bytes += line.size();
      ++lines;
      pos = nl + 1;
    }
    // Using both totals keeps the compiler from dropping the loop's work.
    benchmark::DoNotOptimize(lines + bytes);
  }
}
// The count is fixed at three passes instead of being left to the library, as one pass covers a
// million lines.
BENCHMARK(BM_LoadLineSplit1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadText1M(benchmark::State& state) {
  const std::string& text = TextFile();
  for (auto _ : state) {
    // Each pass gets a new strategy, so no load starts with entries from the one before.
    auto s = rules::provider::ParseRules(text, std::make_shared<rules::provider::DomainStrategy>(),
                                         constant::provider::RuleFormat::kTextRule, 0);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadText1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// The YAML reader parses one tiny document per item: its cost per entry,
// over 100k entries.
void BM_LoadYaml100k(benchmark::State& state) {
  static const std::string yaml = [] {
    std::string t = "payload:\n";
    for (uint64_t i = 0; i < 100000; ++i) t += "  - '" + NameOf(i) + "'\n";
    return t;
  }();
  for (auto _ : state) {
    auto s = rules::provider::ParseRules(yaml, std::make_shared<rules::provider::DomainStrategy>(),
                                         constant::provider::RuleFormat::kYamlRule, 0);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadYaml100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadQvx1M(benchmark::State& state) {
  // The first call parses the whole text to make the file; doing it here keeps that out of the
  // measured time.
  const std::string& file = QvxFile();
  for (auto _ : state) {
    auto s = rules::provider::ParseRules(file, std::make_shared<rules::provider::DomainStrategy>(),
                                         constant::provider::RuleFormat::kQvxRule, 0);
    benchmark::DoNotOptimize(s);
  }
  // Lets the file's size be set against set_bytes from the look-up benchmark.
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_LoadQvx1M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarvok

BENCHMARK_MAIN();
