// What a .dat loader offers: one named entry read out of a GeoSite or GeoIP
// file, given its bytes or its name in the home directory. The loaders of
// component/geodata/standard and component/geodata/memconservative implement
// it; component/geodata chooses one by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "component/geodata/router/config.pb.h"
#include "component/geodata/router/router.h"

namespace tarvok::component::geodata::router {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  // Codes and list names are compared without regard to case.
  virtual Result<CIDRList> LoadIPByBytes(std::string_view bytes, std::string_view code) = 0;
  // file is relative to the home directory.
  virtual Result<CIDRList> LoadIPByPath(std::string_view file, std::string_view code) = 0;
  virtual Result<DomainList> LoadSiteByBytes(std::string_view bytes, std::string_view list) = 0;
  virtual Result<DomainList> LoadSiteByPath(std::string_view file, std::string_view list) = 0;
};

}  // namespace tarvok::component::geodata::router
