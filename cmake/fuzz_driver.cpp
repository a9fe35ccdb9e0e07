// A small fuzzing driver for targets written against the libFuzzer entry
// point (LLVMFuzzerTestOneInput), built with g++ under the sanitizers: the
// compiler here cannot build the code base with clang, so libFuzzer itself
// is out of reach.
//
//   <target> [corpus dirs or files...] [-max_total_time=S] [-runs=N] [-seed=N] [-max_len=N]
//
// Runs every seed, then mutates inputs (bit flips, interesting bytes,
// inserts, deletes, copies, splices) until the time or run budget is spent;
// TARVOK_FUZZ_SECONDS overrides the time. Coverage guides it when the
// target's code is built with -fsanitize-coverage=trace-pc: an input that
// reaches new edges joins the pool. A sanitizer report, an uncaught
// exception or a run stuck for 10 s writes the input to crash-<hash> in the
// working directory (or TARVOK_FUZZ_ARTIFACTS) and ends with a failure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;
using Input = std::vector<uint8_t>;

constexpr size_t kMapSize = 1 << 16;
uint8_t run_map[kMapSize];
uint8_t seen_map[kMapSize];
uintptr_t prev_loc = 0;
bool coverage_seen = false;

const Input* current = nullptr;
std::atomic<int64_t> run_started_ns{0};

}  // namespace

// Every instrumented edge lands here: the pair (previous, this) location,
// hashed into a hit-count map.
extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  auto idx = (pc ^ prev_loc) & (kMapSize - 1);
  prev_loc = pc >> 1;
  if (run_map[idx] != 255) ++run_map[idx];
  coverage_seen = true;
}

namespace {

uint8_t Bucket(uint8_t hits) {
  if (hits <= 3) return hits;
  if (hits <= 7) return 4;
  if (hits <= 15) return 8;
  if (hits <= 31) return 16;
  if (hits <= 127) return 32;
  return 64;
}

// Runs one input; true when it reached something new.
bool RunOne(const Input& in) {
  std::memset(run_map, 0, sizeof(run_map));
  prev_loc = 0;
  current = &in;
  run_started_ns.store(Clock::now().time_since_epoch().count());
  LLVMFuzzerTestOneInput(in.data(), in.size());
  run_started_ns.store(0);
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; ++i) {
    if (!run_map[i]) continue;
    uint8_t b = Bucket(run_map[i]);
    if ((seen_map[i] & b) == 0) {
      seen_map[i] |= b;
      fresh = true;
    }
  }
  return fresh;
}

void SaveCurrent(const char* why) {
  static std::atomic<bool> saved{false};
  if (!current || saved.exchange(true)) return;
  const Input& in = *current;
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : in) h = (h ^ b) * 1099511628211ull;
  const char* dir = std::getenv("TARVOK_FUZZ_ARTIFACTS");
  std::string path = std::string(dir ? dir : ".") + "/crash-" + std::to_string(h);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "fuzz: %s; input (%zu bytes) written to %s\n", why, in.size(), path.c_str());
  size_t show = std::min<size_t>(in.size(), 256);
  for (size_t i = 0; i < show; ++i) std::fprintf(stderr, "%02x%s", in[i], (i + 1) % 32 ? "" : "\n");
  std::fprintf(stderr, "\n");
}

void OnDeath() { SaveCurrent("sanitizer report"); }

// A library's failed assertion aborts without a sanitizer report; the input
// that reached it is what makes it worth anything.
void OnAbort(int) {
  SaveCurrent("abort");
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

void OnTerminate() {
  SaveCurrent("uncaught exception");
  std::abort();
}

std::vector<Input> LoadSeeds(const std::vector<std::string>& paths) {
  std::vector<Input> out;
  auto load = [&](const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  for (const auto& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) load(f);
    } else if (std::filesystem::is_regular_file(p, ec)) {
      load(p);
    } else {
      std::fprintf(stderr, "fuzz: no corpus at %s\n", p.c_str());
    }
  }
  return out;
}

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  Input Mutate(const Input& base, const std::vector<Input>& pool) {
    Input in = base;
    int rounds = 1 + static_cast<int>(Below(4));
    for (int r = 0; r < rounds; ++r) Once(in, pool);
    if (in.size() > max_len_) in.resize(max_len_);
    return in;
  }
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  void Once(Input& in, const std::vector<Input>& pool) {
    static const uint8_t kInteresting[] = {0, 1, 2, 3, 4, 5, 0x7f, 0x80, 0xfe, 0xff, 0x20, '\r', '\n',
                                           ':', ',', '(', ')', '0', '9', '[', ']', '%', '/', '@'};
    switch (Below(8)) {
      case 0:  // flip a bit
        if (!in.empty()) in[Below(in.size())] ^= uint8_t(1u << Below(8));
        return;
      case 1:  // random byte
        if (!in.empty()) in[Below(in.size())] = uint8_t(Below(256));
        return;
      case 2:  // interesting byte
        if (!in.empty()) in[Below(in.size())] = kInteresting[Below(sizeof(kInteresting))];
        return;
      case 3: {  // insert random bytes
        size_t n = 1 + Below(8);
        size_t at = Below(in.size() + 1);
        Input add(n);
        for (auto& b : add) b = uint8_t(Below(256));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
        return;
      }
      case 4: {  // delete a range
        if (in.empty()) return;
        size_t at = Below(in.size());
        size_t n = 1 + Below(std::min<size_t>(16, in.size() - at));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
        return;
      }
      case 5: {  // copy a range within
        if (in.size() < 2) return;
        size_t from = Below(in.size());
        size_t n = 1 + Below(std::min<size_t>(32, in.size() - from));
        Input chunk(in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(from + n));
        size_t at = Below(in.size() + 1);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
        return;
      }
      case 6: {  // splice: this input's head, another's tail
        if (pool.empty()) return;
        const Input& other = pool[Below(pool.size())];
        size_t cut = Below(in.size() + 1);
        size_t from = Below(other.size() + 1);
        in.resize(cut);
        in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        return;
      }
      default: {  // a piece of another input, inserted (a dictionary of sorts)
        if (pool.empty()) return;
        const Input& other = pool[Below(pool.size())];
        if (other.empty()) return;
        size_t from = Below(other.size());
        size_t n = 1 + Below(std::min<size_t>(24, other.size() - from));
        size_t at = Below(in.size() + 1);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                  other.begin() + static_cast<std::ptrdiff_t>(from + n));
        return;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

// A run that takes this long is a hang.
constexpr std::chrono::seconds kStuck{10};

void Watchdog() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int64_t started = run_started_ns.load();
    if (started == 0) continue;
    auto ran = Clock::now().time_since_epoch() - Clock::duration(started);
    if (ran > kStuck) {
      SaveCurrent("run stuck for 10 s");
      std::_Exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t runs = 0;  // 0: until the time is spent
  uint64_t seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  size_t max_len = 0;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? a.c_str() + n : nullptr;
    };
    if (auto v = value("-max_total_time=")) seconds = std::atof(v);
    else if (auto v = value("-runs=")) runs = std::strtoull(v, nullptr, 10);
    else if (auto v = value("-seed=")) seed = std::strtoull(v, nullptr, 10);
    else if (auto v = value("-max_len=")) max_len = std::strtoull(v, nullptr, 10);
    else if (a.starts_with("-")) std::fprintf(stderr, "fuzz: ignoring %s\n", a.c_str());
    else paths.push_back(a);
  }
  if (const char* env = std::getenv("TARVOK_FUZZ_SECONDS")) seconds = std::atof(env);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnDeath);
  std::set_terminate(OnTerminate);
  std::signal(SIGABRT, OnAbort);
  std::thread(Watchdog).detach();

  std::vector<Input> pool = LoadSeeds(paths);
  if (pool.empty()) pool.push_back({});
  size_t longest = 0;
  for (const auto& in : pool) longest = std::max(longest, in.size());
  if (max_len == 0) max_len = std::min<size_t>(std::max<size_t>(4096, 2 * longest), 1 << 20);
  for (const auto& in : pool) RunOne(in);
  const size_t seeds = pool.size();

  Mutator mutator(seed, max_len);
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t done = 0;
  for (;;) {
    if (runs ? done >= runs : (done % 64 == 0 && Clock::now() >= deadline)) break;
    const Input& base = pool[mutator.Below(pool.size())];
    Input in = mutator.Mutate(base, pool);
    if (RunOne(in)) pool.push_back(std::move(in));
    ++done;
  }
  size_t edges = 0;
  for (uint8_t b : seen_map) edges += b != 0;
  std::fprintf(stderr, "fuzz: %llu runs after %zu seeds (seed %llu); pool %zu; %s %zu\n",
               static_cast<unsigned long long>(done), seeds, static_cast<unsigned long long>(seed),
               pool.size(), coverage_seen ? "edges" : "no coverage feedback, edges", edges);
  current = nullptr;
  return 0;
}
