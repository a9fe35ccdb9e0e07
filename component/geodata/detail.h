// Shared by the files of component/geodata only.
#pragma once

#include <functional>
#include <string>

#include "component/geodata/router/router.h"
#include "lib/runtime/error.h"

namespace tarvok::component::geodata::detail {

// A site matcher of the configured kind ("mph" or "succinct").
lib::runtime::Result<router::DomainMatcherPtr> BuildSiteMatcher(const router::DomainList& domains);

// Downloads url into a temporary file beside path, lets check judge that
// file, and renames it over path only when the check passes; whatever was at
// path stays until then. A status other than 2xx fails with the status line
// ("404 Not Found"), an empty body with "no data".
using FileCheck = std::function<lib::runtime::Status(const std::string& temp_path)>;
lib::runtime::Status DownloadVerified(const std::string& url, const std::string& path,
                                      const FileCheck& check);

}  // namespace tarvok::component::geodata::detail
