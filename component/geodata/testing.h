// Test helpers shared by the geo data tests: a temporary home directory.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/testutil/peer.h"
#include "constant/path.h"

namespace tarvok::component::geodata::testing {

// Makes a fresh directory the engine's home for the test's duration; the
// data-file names found there are restored afterwards.
class Home {
 public:
  Home()
      : saved_(constant::EnginePath().HomeDir()),
        site_(constant::GeoSiteFileName().Load()),
        ip_(constant::GeoIPFileName().Load()),
        asn_(constant::ASNFileName().Load()) {
    constant::EnginePath().SetHomeDir(dir_.Path().string());
  }
  ~Home() {
    constant::EnginePath().SetHomeDir(saved_);
    constant::GeoSiteFileName().Store(site_);
    constant::GeoIPFileName().Store(ip_);
    constant::ASNFileName().Store(asn_);
  }
  void Write(std::string_view name, std::string_view bytes) const {
    std::ofstream(dir_.File(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Read(std::string_view name) const { return common::testutil::ReadFile(dir_.File(name)); }
  std::string Path(std::string_view name) const { return dir_.File(name).string(); }
  std::string Dir() const { return dir_.Path().string(); }

 private:
  common::testutil::TempDir dir_{"geo"};
  std::string saved_, site_, ip_, asn_;
};

}  // namespace tarvok::component::geodata::testing
