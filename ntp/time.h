// The engine clock under its older name, for the files that have not moved
// to common/clock/clock.h yet.
#pragma once

#include "common/clock/clock.h"

namespace tarvok::ntp {

using common::clock::Now;
using common::clock::Offset;
using common::clock::SetOffset;

}  // namespace tarvok::ntp
