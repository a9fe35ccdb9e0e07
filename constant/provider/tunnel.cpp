#include <atomic>

#include "constant/provider/interface.h"

namespace tarvok::constant::provider {

namespace {

std::atomic<std::shared_ptr<Tunnel>>& Slot() {
  // Never destroyed: providers may read it while the process exits.
  static auto* slot = new std::atomic<std::shared_ptr<Tunnel>>();
  return *slot;
}

}  // namespace

std::shared_ptr<Tunnel> ProviderTunnel() { return Slot().load(std::memory_order_acquire); }

void SetProviderTunnel(std::shared_ptr<Tunnel> tunnel) {
  Slot().store(std::move(tunnel), std::memory_order_release);
}

}  // namespace tarvok::constant::provider
