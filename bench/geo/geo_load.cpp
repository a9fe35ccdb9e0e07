// The .dat loaders' memory, one process per measurement so that each peak
// is its own:
//
//   bench_geo_load write FILE LISTS DOMAINS   a GeoSite file of LISTS lists
//                                             ("list0".."listN-1") of
//                                             DOMAINS root domains each,
//                                             and "cn" of one
//   bench_geo_load load LOADER FILE LIST      reads LIST out of FILE with
//                                             the "standard" or
//                                             "memconservative" loader and
//                                             prints the peak resident set
//                                             before and after, in KiB
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "component/geodata/memconservative/memconservative.h"
#include "component/geodata/router/config.pb.h"
#include "component/geodata/standard/standard.h"
#include "constant/path.h"

namespace {

namespace geodata = tarvok::component::geodata;
namespace router = geodata::router;

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int Write(const char* file, int lists, int domains) {
  router::GeoSiteList all;
  // The engine accepts a GeoSite file only when "cn" loads from it.
  auto* cn = all.add_entry();
  cn->set_country_code("CN");
  auto* only = cn->add_domain();
  only->set_type(router::Domain::RootDomain);
  only->set_value("cn.example");
  for (int i = 0; i < lists; ++i) {
    auto* site = all.add_entry();
    site->set_country_code(fmt::format("LIST{}", i));
    for (int j = 0; j < domains; ++j) {
      auto* d = site->add_domain();
      d->set_type(router::Domain::RootDomain);
      d->set_value(fmt::format("host{}.site{}.example", j, i));
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!all.SerializeToOstream(&out)) return 1;
  out.close();
  std::printf("%s: %d lists of %d domains, %ju bytes\n", file, lists, domains,
              static_cast<uintmax_t>(std::filesystem::file_size(file)));
  return 0;
}

int Load(std::string_view loader_name, const char* file, const char* list) {
  auto path = std::filesystem::absolute(file);
  tarvok::constant::EnginePath().SetHomeDir(path.parent_path().string());
  auto loader = loader_name == "standard" ? geodata::standard::New() : geodata::memconservative::New();
  long before = PeakKiB();
  auto domains = loader->LoadSiteByPath(path.filename().string(), list);
  long after = PeakKiB();
  if (!domains) {
    std::fprintf(stderr, "%s\n", domains.error().Message().c_str());
    return 1;
  }
  std::printf("%s: %d domains, peak %ld KiB before, %ld KiB after\n", std::string(loader_name).c_str(),
              domains->size(), before, after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 5) return Write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "load" && argc == 5) return Load(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: bench_geo_load write FILE LISTS DOMAINS | load LOADER FILE LIST\n");
  return 2;
}
