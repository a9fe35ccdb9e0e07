// The control channel's per-connection "request" event: the line written
// straight from the tracker's fields, against the line built through a JSON
// value (the tracker's object, copied into the event object, serialized),
// as it was built before; one connection's record of the usual size.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "common/utils/json_text.h"
#include "tunnel/statistic/tracker.h"

namespace {

using namespace tarvok;
namespace json = boost::json;

tunnel::statistic::TrackerInfo& Info() {
  static tunnel::statistic::TrackerInfo* info = [] {
    auto* i = new tunnel::statistic::TrackerInfo;
    i->UUID = common::utils::NewUUIDV4();
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::kSOCKS5;
    m->SrcIP = lib::netip::MustParseAddr("192.168.1.20");
    m->DstIP = lib::netip::MustParseAddr("93.184.216.34");
    m->SrcPort = 51234;
    m->DstPort = 443;
    m->InIP = lib::netip::MustParseAddr("127.0.0.1");
    m->InPort = 7890;
    m->InName = "DEFAULT-MIXED";
    m->Host = "www.example.com";
    m->Process = "curl";
    m->ProcessPath = "/usr/bin/curl";
    m->RemoteDst = "93.184.216.34";
    i->Metadata = m;
    i->Start = std::chrono::system_clock::now();
    i->Chain = constant::Chain{"DIRECT"};
    i->Rule = "Match";
    return i;
  }();
  return *info;
}

// The line as the control channel built it from a JSON value.
void BM_RequestEventThroughJSONValue(benchmark::State& state) {
  const auto& info = Info();
  size_t bytes = 0;
  for (auto _ : state) {
    json::value tracker = info.ToJSON();
    json::object data;
    data.reserve(2);
    data.emplace("type", "request");
    data.emplace("data", tracker);
    json::object obj;
    obj.reserve(4);
    obj.emplace("id", "");
    obj.emplace("method", "message");
    obj.emplace("data", data);
    obj.emplace("code", 0);
    std::string line = json::serialize(obj);
    line.push_back('\n');
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["line_bytes"] = double(bytes);
}

// The line written straight from the fields (core's EncodeEventLine).
void BM_RequestEventWrittenStraight(benchmark::State& state) {
  const auto& info = Info();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line;
    line.reserve(1024);
    line.append(R"({"id":"","method":"message","data":{"type":"request","data":)");
    info.AppendJSON(line);
    line.append(R"(},"code":0})");
    line.push_back('\n');
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["line_bytes"] = double(bytes);
}

BENCHMARK(BM_RequestEventThroughJSONValue);
BENCHMARK(BM_RequestEventWrittenStraight);

}  // namespace

BENCHMARK_MAIN();
