/*
 * Combines two optional socket control steps into one callable that owns both, so its result can
 * be chained again.
 */
#include "component/dialer/net_dialer.h"

namespace tarvok::component::dialer {

ControlFn ChainControl(ControlFn existing, ControlFn step) {
  // If both are empty, the result is empty too, and calling it throws std::bad_function_call.
  if (!existing) return step;
  if (!step) return existing;
  return [existing = std::move(existing), step = std::move(step)](
             const Context& ctx, std::string_view network, std::string_view address,
             common::net::RawConn& raw) -> Status {
    if (auto st = existing(ctx, network, address, raw); !st) return st;
    return step(ctx, network, address, raw);
  };
}

}  // namespace tarvok::component::dialer
