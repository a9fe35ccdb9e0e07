// The "memconservative" .dat loader: finds the wanted entry by scanning the
// file on disk and decodes only that entry, so the whole file is never held
// in memory unless the scan fails and the loader falls back to a full
// decode. Each loader value keeps the entries it decoded, by path and code.
// Not for use by two tasks at once.
#pragma once

#include <memory>

#include "component/geodata/router/loader.h"

namespace tarvok::component::geodata::memconservative {

std::unique_ptr<router::LoaderImplementation> New();

}  // namespace tarvok::component::geodata::memconservative
