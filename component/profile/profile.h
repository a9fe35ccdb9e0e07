// Profile settings that outlive one configuration apply.
#pragma once

#include "common/atomic/value.h"

namespace tarvok::component::profile {

// Whether the member chosen in each selector group is kept in the cache
// file. True at start; the executor sets it from "store-selected" on every
// apply. Gates the cache file's selection operations only.
common::atomic::Bool& StoreSelectedEnabled();

}  // namespace tarvok::component::profile
