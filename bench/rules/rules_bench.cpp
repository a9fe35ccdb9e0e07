// Rule walks over 1,000 and 100,000 mixed classical rules, first match wins,
// for a host that only the final MATCH takes (the whole list is tested) and
// one that the first rule takes. The baseline walks the same number of plain
// string comparisons (the cheapest rule imaginable) in the same run.
// Heap allocations during the walks are counted and reported per walk; they
// must be 0.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rules/common/payload.h"
#include "rules/parser.h"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

// The replacements pair malloc with free, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using tarvok::constant::Metadata;
using tarvok::constant::RuleMatchHelper;
using tarvok::rules::RulePtr;

// Seven kinds in turn; none matches the probe hosts except rule 0 for the
// "first" host and the final MATCH.
std::vector<RulePtr> MakeRules(size_t n) {
  std::vector<RulePtr> rules;
  rules.reserve(n);
  for (size_t i = 0; rules.size() + 1 < n; ++i) {
    std::string line;
    switch (i % 7) {
      case 0:
        line = fmt::format("DOMAIN,d{}.example.com,Proxy", i);
        break;
      case 1:
        line = fmt::format("DOMAIN-SUFFIX,s{}.example.org,Proxy", i);
        break;
      case 2:
        line = fmt::format("DOMAIN-KEYWORD,kw{}x,REJECT", i);
        break;
      case 3:
        line = fmt::format("DST-PORT,{}-{},DIRECT", 10000 + i % 40000, 10001 + i % 40000);
        break;
      case 4:
        line = "NETWORK,udp,DIRECT";
        break;
      case 5:
        line = fmt::format("AND,((DOMAIN-SUFFIX,a{}.example.net),(NETWORK,tcp)),Proxy", i);
        break;
      default:
        line = fmt::format("OR,((DOMAIN,o{}.example.net),(DST-PORT,{})),Proxy", i, 2000 + i % 1000);
        break;
    }
    auto cut = tarvok::rules::common::ParseRulePayload(line, true);
    auto r = tarvok::rules::ParseRule(cut.type, cut.payload, cut.target, cut.params, nullptr);
    if (!r) std::abort();
    rules.push_back(*r);
  }
  auto cut = tarvok::rules::common::ParseRulePayload("MATCH,DIRECT", true);
  rules.push_back(*tarvok::rules::ParseRule(cut.type, cut.payload, cut.target, cut.params, nullptr));
  return rules;
}

const std::vector<RulePtr>& Rules(size_t n) {
  static std::vector<RulePtr> small = MakeRules(1'000);
  static std::vector<RulePtr> large = MakeRules(100'000);
  return n == 1'000 ? small : large;
}

Metadata Probe(bool first) {
  Metadata m;
  m.Host = first ? "D0.Example.com" : "www.Unlisted-Host.example.com";
  m.DstPort = 443;
  m.NetWork = tarvok::constant::NetWork::kTCP;
  return m;
}

void BM_RuleWalk(benchmark::State& state) {
  const auto& rules = Rules(static_cast<size_t>(state.range(0)));
  const bool first = state.range(1) != 0;
  Metadata m = Probe(first);
  RuleMatchHelper helper;
  size_t tested = 0;
  allocations = 0;
  counting = true;
  for (auto _ : state) {
    for (const auto& r : rules) {
      ++tested;
      auto res = r->Match(m, helper);
      if (res.matched) {
        benchmark::DoNotOptimize(res);
        break;
      }
    }
  }
  counting = false;
  // The probe must reach the end of the list (or stop at rule 0).
  if (tested != state.iterations() * (first ? 1 : rules.size())) state.SkipWithError("probe hit");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["rule_tests/s"] = benchmark::Counter(static_cast<double>(tested),
                                                      benchmark::Counter::kIsRate);
  state.counters["allocs/walk"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The same number of plain std::string comparisons against the host.
void BM_BaselineStringCompares(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back(fmt::format("d{}.example.com", i));
  Metadata m = Probe(false);
  for (auto _ : state) {
    for (const auto& s : names) {
      bool eq = s == m.Host;
      benchmark::DoNotOptimize(eq);
      if (eq) break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_RuleWalk)
    ->ArgNames({"rules", "first"})
    ->Args({1'000, 0})
    ->Args({1'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1});
BENCHMARK(BM_BaselineStringCompares)->ArgName("rules")->Arg(1'000)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
