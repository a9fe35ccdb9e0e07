// Reading a large config.yaml (10,000 proxies, 100,000 rules):
//   RawLoad      libfyaml builds its document tree and frees it (baseline);
//   Parse        lib::yaml::Parse: the same load plus the conversion into a
//                boost::json::value (anchors, merge keys, scalar typing);
//   DecodeProxies the tagged decoder fills 10,000 proxy records from the
//                parsed "proxies" list;
//   DecodeRawConfig config::UnmarshalRawConfig: Parse plus the whole-document
//                decoding over the defaults into RawConfig, the engine's real
//                path; DecodeRawConfigOverRawLoad alternates it with RawLoad
//                and reports time and peak memory as ratios to RawLoad.
// Compare Parse with RawLoad of the same run; ParseOverRawLoad alternates the
// two and reports the ratio directly.
//
//   bench_config --write-config=PATH   writes the generated file and exits.
#include <benchmark/benchmark.h>
#include <libfyaml.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include <atomic>
#include <cerrno>
#include <malloc.h>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/structure/decoder.h"
#include "config/raw_config.h"
#include "lib/yaml/yaml.h"

// Allocation accounting for the peak-memory figures: the bench binary's own
// malloc family forwards to glibc's and counts usable sizes. Left out under
// the sanitizers, which bring their own allocator (the figures read 0 there).
namespace {
// Generates one large configuration and measures how long libfyaml, the YAML conversion and the
// record decoders take on it. Config() builds the text once and the benchmarks share it, so their
// figures refer to the same bytes. The replaced malloc family keeps a running total and a
// high-water mark of heap use in two atomics, from which PeakKb derives the peak of one piece of
// work. The paired benchmarks time two paths alternately and publish ratios as counters. The
// program can also write the generated text to a file instead of measuring.
std::atomic<int64_t> heap_current{0};
std::atomic<int64_t> heap_peak{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
// glibc's underlying allocator entry points; calling plain malloc from the replacements below
// would recurse.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
// Counts the usable size, which can exceed the request, because HeapSub can learn only that size
// when the block is freed.
void HeapAdd(void* p) {
  if (!p) return;
  // fetch_add returns the total before the addition, so the size is added again to get the new
  // one. Relaxed order is enough, as the counters guard no other data.
  int64_t now = heap_current.fetch_add(static_cast<int64_t>(malloc_usable_size(p)),
                                       std::memory_order_relaxed) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = heap_peak.load(std::memory_order_relaxed);
  // Raises the peak without losing a higher value from another thread: a failed exchange reloads
  // peak, and the loop ends once it is at least now. With a peak of 1000 and a total going from
  // 900 to 1100, the peak becomes 1100.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void HeapSub(void* p) {
  if (p) heap_current.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  HeapAdd(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  HeapAdd(p);
  return p;
}
void* realloc(void* old, size_t n) {
  // The old block must be measured before the call, which may free it.
  HeapSub(old);
  void* p = __libc_realloc(old, n);
  // If a nonzero request fails, the old block is still allocated and is counted again; with a size
  // of zero a null result means it was freed, so nothing is added.
  HeapAdd(p ? p : (n == 0 ? nullptr : old));
  return p;
}
void free(void* p) {
  // Must come before the release, since the size can be read only from a live block.
  HeapSub(p);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  HeapAdd(p);
  return p;
}
// Goes through the memalign above, which does the counting, so the block is counted just once.
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  // Reports failure through the return value and leaves *out untouched, as POSIX callers expect.
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

namespace json = boost::json;
namespace structure = tarvok::common::structure;

constexpr int kProxies = 10'000;
constexpr int kRules = 100'000;

// A configuration shaped like real ones: general keys, proxies of several
// kinds (a shared anchor merged into some), groups and a long rule list.
std::string GenerateConfig() {
  std::string out;
  // 16 MiB up front, to spare the repeated copying of a growing string.
  out.reserve(16 << 20);
  out += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: true\n";
  out += "external-controller: 127.0.0.1:9090\nsecret: \"\"\n";
  out += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n";
  out += "  nameserver:\n    - https://doh.example/dns-query\n    - tls://192.0.2.1:853\n";
  // The anchor has to appear before the proxies that merge it, because a YAML alias can refer only
  // to an earlier anchor.
  out += "tls-common: &tls\n  tls: true\n  skip-cert-verify: false\n  alpn: [h2, http/1.1]\n";
  out += "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    // Four kinds in turn, 2,500 proxies of each. Names carry the index i, so ss proxies exist only
    // for multiples of 4, which the groups below depend on.
    switch (i % 4) {
      case 0:
        out += fmt::format(
            "  - name: ss-{0}\n    type: ss\n    server: ss{0}.example.net\n    port: {1}\n"
            "    cipher: aes-128-gcm\n    password: \"pw-{0}\"\n    udp: true\n",
            i, 10000 + i % 50000);
        break;
      case 1:
        out += fmt::format(
            "  - name: vmess-{0}\n    type: vmess\n    server: 203.0.113.{1}\n    port: 443\n"
            "    uuid: 2b1e6a1c-0d7e-4c57-9c6e-{0:012d}\n    alterId: 0\n    cipher: auto\n"
            "    <<: *tls\n    network: ws\n    ws-opts:\n      path: /ws/{0}\n"
            "      headers:\n        Host: cdn{0}.example.org\n",
            i, i % 250 + 1);
        break;
      case 2:
        // Written as a one-line flow mapping, so the parser meets both YAML styles; the doubled
        // braces are fmt's escape for literal ones.
        out += fmt::format(
            "  - {{name: trojan-{0}, type: trojan, server: tj{0}.example.com, port: 443, "
            "password: secret{0}, sni: tj{0}.example.com, udp: true}}\n",
            i);
        break;
      default:
        // The quotes keep the all-digit password a string. The index is written in hexadecimal in
        // the address: i = 4095 gives 2001:db8::fff.
        out += fmt::format(
            "  - name: hy2-{0}\n    type: hysteria2\n    server: \"2001:db8::{0:x}\"\n"
            "    port: 8443\n    password: '{0}'\n    up: 30 Mbps\n    down: 200 Mbps\n",
            i);
    }
  }
  out += "proxy-groups:\n";
  for (int g = 0; g < 100; ++g) {
    out += fmt::format("  - name: group-{}\n    type: url-test\n    url: https://probe.example/204\n"
                       "    interval: 300\n    proxies:\n",
                       g);
    // Multiplying by 4 hits only indexes that are ss proxies: g = 2 and k = 3 give 23 * 4 = 92,
    // hence ss-92. The largest is 999 * 4 = 3996, so every member exists.
    for (int k = 0; k < 10; ++k) out += fmt::format("      - ss-{}\n", (g * 10 + k) * 4 % kProxies);
  }
  out += "rules:\n";
  for (int i = 0; i < kRules; ++i) {
    switch (i % 5) {
      case 0: out += fmt::format("  - DOMAIN-SUFFIX,site{}.example,group-{}\n", i, i % 100); break;
      case 1: out += fmt::format("  - DOMAIN,www.host{}.example,DIRECT\n", i); break;
      case 2: out += fmt::format("  - DOMAIN-KEYWORD,kw{},group-{}\n", i, i % 100); break;
      case 3:
        out += fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", i / 256 % 256, i % 256);
        break;
      default: out += fmt::format("  - DST-PORT,{},REJECT\n", 1024 + i % 60000);
    }
  }
  out += "  - MATCH,group-0\n";
  return out;
}

// Built on the first call and kept until exit. Benchmarks fetch it before their loops, which keeps
// the generation out of the timings.
const std::string& Config() {
  static const std::string text = GenerateConfig();
  return text;
}

void BM_RawLoad(benchmark::State& state) {
  const std::string& text = Config();
  fy_parse_cfg cfg{};
  // Quiet suppresses libfyaml's own diagnostics, and JSON_NONE makes it read the text as YAML, not
  // JSON.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
  for (auto _ : state) {
    fy_document* doc = fy_document_build_from_string(&cfg, text.data(), text.size());
    if (!doc) state.SkipWithError("libfyaml failed to load the document");
    benchmark::DoNotOptimize(doc);
    // Freeing is part of the timed work, so the baseline covers the document's whole life.
    fy_document_destroy(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawLoad)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& text = Config();
  for (auto _ : state) {
    auto v = tarvok::lib::yaml::Parse(text);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Both loads alternate within each iteration, so that load from other
// processes on the machine hits them alike; "ratio" is Parse over RawLoad.
void BM_ParseOverRawLoad(benchmark::State& state) {
  const std::string& text = Config();
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, parse{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    fy_document* doc = fy_document_build_from_string(&cfg, text.data(), text.size());
    benchmark::DoNotOptimize(doc);
    fy_document_destroy(doc);
    auto t1 = Clock::now();
    auto v = tarvok::lib::yaml::Parse(text);
    benchmark::DoNotOptimize(v);
    // Drops the parsed value before the clock is read, so Parse pays for its teardown just as the
    // raw load pays for fy_document_destroy.
    v = {};
    auto t2 = Clock::now();
    raw += t1 - t0;
    parse += t2 - t1;
  }
  // Average per iteration: 500 ms summed over 10 iterations gives 50.
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["raw_ms"] = ms(raw);
  state.counters["parse_ms"] = ms(parse);
  // The iteration count cancels out, so 50 ms against 20 ms gives 2.5 however long the run was.
  state.counters["ratio"] = ms(parse) / ms(raw);
}
BENCHMARK(BM_ParseOverRawLoad)->Unit(benchmark::kMillisecond);

// Holds the fields of all four generated proxy kinds together; those a kind lacks keep their
// defaults.
struct ProxyRecord {
  std::string Name;
  std::string Type;
  std::string Server;
  uint16_t Port = 0;
  std::string Password;
  std::string Cipher;
  std::string UUID;
  int64_t AlterID = 0;
  bool UDP = false;
  bool TLS = false;
  bool SkipCertVerify = false;
  std::vector<std::string> ALPN;
  std::string SNI;
  std::string Network;
  json::object WSOpts;
  std::string Up;
  std::string Down;
};
// Ties each member to its key in the configuration, so a renamed or added member needs its entry
// here too.
TARVOK_RECORD(ProxyRecord,
              (Name, "name"),
              (Type, "type"),
              (Server, "server"),
              (Port, "port"),
              (Password, "password,omitempty"),
              (Cipher, "cipher,omitempty"),
              (UUID, "uuid,omitempty"),
              (AlterID, "alterId,omitempty"),
              (UDP, "udp,omitempty"),
              (TLS, "tls,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (ALPN, "alpn,omitempty"),
              (SNI, "sni,omitempty"),
              (Network, "network,omitempty"),
              (WSOpts, "ws-opts,omitempty"),
              (Up, "up,omitempty"),
              (Down, "down,omitempty"))

void BM_DecodeProxies(benchmark::State& state) {
  // Parsed once outside the loop, so only the decoding is timed. The list below is a reference
  // into doc, which must outlive it.
  auto doc = tarvok::lib::yaml::Parse(Config());
  if (!doc) {
    state.SkipWithError(doc.error().Message().c_str());
    return;
  }
  const json::array& proxies = doc->at("proxies").as_array();
  auto decoder = structure::NewDecoder(
      {.TagKey = "proxy", .WeaklyTyped = true, .KeyReplacer = &structure::DefaultKeyReplacer()});
  for (auto _ : state) {
    for (const auto& entry : proxies) {
      // A fresh record for each entry, so no value carries over from the previous proxy; its
      // construction and destruction are timed as well.
      ProxyRecord p;
      if (auto st = decoder.Decode(entry.as_object(), &p); !st) {
        state.SkipWithError(st.error().Message().c_str());
        return;
      }
      benchmark::DoNotOptimize(p);
    }
  }
  // Counts proxies and not passes, so the reported rate is records per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * proxies.size()));
}
BENCHMARK(BM_DecodeProxies)->Unit(benchmark::kMillisecond);


void BM_DecodeRawConfig(benchmark::State& state) {
  const std::string& text = Config();
  for (auto _ : state) {
    auto raw = tarvok::config::UnmarshalRawConfig(text);
    if (!raw) state.SkipWithError(raw.error().Message().c_str());
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRawConfig)->Unit(benchmark::kMillisecond);

// Peak heap bytes that work adds, in kB, counted at the C allocator (which
// both libfyaml and operator new reach), so that reused free memory counts
// as well as fresh pages.
long PeakKb(const std::function<void()>& work) {
  int64_t start = heap_current.load(std::memory_order_relaxed);
  heap_peak.store(start, std::memory_order_relaxed);
  work();
  return static_cast<long>((heap_peak.load(std::memory_order_relaxed) - start) / 1024);
}

void BM_DecodeRawConfigOverRawLoad(benchmark::State& state) {
  const std::string& text = Config();
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
  // Both peaks are taken before the timed loop, once per call of this function. The text already
  // exists by then, so its own memory is in neither figure.
  long raw_kb = PeakKb([&] {
    fy_document* doc = fy_document_build_from_string(&cfg, text.data(), text.size());
    benchmark::DoNotOptimize(doc);
    fy_document_destroy(doc);
  });
  long decode_kb = PeakKb([&] {
    auto raw = tarvok::config::UnmarshalRawConfig(text);
    benchmark::DoNotOptimize(raw);
  });
  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, decode{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    fy_document* doc = fy_document_build_from_string(&cfg, text.data(), text.size());
    benchmark::DoNotOptimize(doc);
    fy_document_destroy(doc);
    auto t1 = Clock::now();
    {
      auto v = tarvok::config::UnmarshalRawConfig(text);
      if (!v) state.SkipWithError(v.error().Message().c_str());
      benchmark::DoNotOptimize(v);
    }
    auto t2 = Clock::now();
    raw += t1 - t0;
    decode += t2 - t1;
  }
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["raw_ms"] = ms(raw);
  state.counters["decode_ms"] = ms(decode);
  state.counters["time_ratio"] = ms(decode) / ms(raw);
  state.counters["raw_peak_MB"] = static_cast<double>(raw_kb) / 1024;
  state.counters["decode_peak_MB"] = static_cast<double>(decode_kb) / 1024;
  state.counters["mem_ratio"] = static_cast<double>(decode_kb) / static_cast<double>(raw_kb);
}
BENCHMARK(BM_DecodeRawConfigOverRawLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-config=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Handled before the benchmark library sees the arguments, because it would report this option
    // as unrecognized.
    if (arg.starts_with(kWrite)) {
      std::string path(arg.substr(kWrite.size()));
      // The temporary stream is closed at the end of this statement, so the file has been written
      // out before the message appears.
      std::ofstream(path, std::ios::binary) << Config();
      std::printf("wrote %s (%zu bytes)\n", path.c_str(), Config().size());
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the options it knows from argv; whatever remains is reported and ends the
  // run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
