#include "dns/serving.h"

#include <algorithm>
#include <utility>

#include "dns/udp.h"

namespace tarvok::dns::detail {

namespace {
// Loops that ran less than this (in cores each) were held back by the
// machine rather than by their own work.
constexpr double kBusyCpu = 0.5;
}  // namespace

size_t WantedServing(size_t serving, size_t total, const ServingLoad& load) {
  total = std::max<size_t>(total, 1);
  serving = std::clamp<size_t>(serving, 1, total);
  // Behind in at least half of the reads: the queues keep growing. Behind
  // in three of four, the loops are not keeping up whatever the reason, and
  // more of them answer sooner.
  const bool behind = load.taken > 0 && load.full * 2 >= load.taken;
  const bool far_behind = load.taken > 0 && load.full * 4 >= load.taken * 3;
  if (far_behind || (behind && load.cpu >= kBusyCpu * static_cast<double>(serving))) {
    return std::min(total, serving * 2);
  }
  // Behind in fewer than one read in eight, or nothing read at all.
  if (load.full * 8 < load.taken || load.taken == 0) {
    return serving - std::min(serving - 1, std::max<size_t>(1, serving / 4));
  }
  return serving;
}

common::net::SteeringGroup::Steer ServingSockets::SteerThrough(
    const std::vector<std::shared_ptr<common::net::PacketConn>>& group) {
  for (const auto& pc : group) WidenReceiveBuffer(*pc);
  if (group.size() < 2) return [](size_t) { return false; };
  // The first socket joined the group only when the second did: the
  // steering goes through a later one.
  return [last = group.back()](size_t count) { return SteerToFirst(*last, count); };
}

ServingSockets::ServingSockets(std::vector<std::shared_ptr<common::net::PacketConn>> group)
    : group_(std::move(group)),
      steering_(group_.size(), group_.size(), &WantedServing, SteerThrough(group_)) {}

}  // namespace tarvok::dns::detail
