// The control channel's own methods and the table that core serves.
#pragma once
#include <memory>
#include "core/action.h"
#include "core/hub.h"

namespace tarvok::core {

// Latency tests running at the same time, at most.
inline constexpr int kMaxConcurrentTests = 50;

// Latency tests holding one of the kMaxConcurrentTests slots now.
int64_t TestSlotsInUse();

// The control channel's own methods: "crash", "startLog", "stopLog" and,
// with a tester, "asyncTestDelay".
void RegisterControlMethods(MethodTable& table, std::shared_ptr<DelayTester> tester);

// The control channel's methods followed by the hub's.
std::shared_ptr<const MethodTable> NewMethodTable(Hub& hub);

}  // namespace tarvok::core
