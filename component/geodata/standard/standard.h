// The "standard" .dat loader: reads and decodes the whole file on every
// call, and also takes the file's bytes directly (the updater checks a
// download with it before writing it).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "component/geodata/router/loader.h"

namespace tarvok::component::geodata::standard {

std::unique_ptr<router::LoaderImplementation> New();

// The whole file at path. Fails with the system's error.
lib::runtime::Result<std::string> ReadFile(const std::string& path);

// bytes decoded as a whole list; fails with "proto: cannot parse invalid
// wire-format data". Shared by both loaders.
lib::runtime::Result<router::GeoSiteList> ParseSiteList(std::string_view bytes);
lib::runtime::Result<router::GeoIPList> ParseIPList(std::string_view bytes);
// Whether code and want are equal without regard to ASCII case.
bool SameCode(std::string_view code, std::string_view want);

}  // namespace tarvok::component::geodata::standard
