/*
 * Builds the option record of one dial and holds the process-wide dial settings. Each constructor
 * captures its argument and returns a closure that writes one field, or with WithOption the whole
 * record. ApplyOptions runs the closures in list order over a default record, so a later option
 * overrides an earlier one. The global accessors create their value on first use, and
 * EffectiveRoutingMark consults two of them when a call brings no mark of its own.
 */
#include "component/dialer/options.h"

namespace tarvok::component::dialer {

Option WithInterface(std::string name) {
  return [name = std::move(name)](detail::option& o) { o.interface_name = name; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](detail::option& o) { o.addr_reuse = reuse; };
}
Option WithRoutingMark(int64_t mark) {
  return [mark](detail::option& o) { o.routing_mark = mark; };
}
Option WithOnlySingleStack(bool is_ipv4) {
  return [is_ipv4](detail::option& o) { o.network = is_ipv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](detail::option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](detail::option& o) { o.prefer = 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](detail::option& o) { o.tfo = tfo; };
}
Option WithMPTCP(bool mptcp) {
  return [mptcp](detail::option& o) { o.mp_tcp = mptcp; };
}
Option WithResolver(std::shared_ptr<resolver::Resolver> r) {
  return [r = std::move(r)](detail::option& o) { o.resolver = r; };
}
Option WithNetDialer(std::shared_ptr<NetDialer> d) {
  return [d = std::move(d)](detail::option& o) { o.net_dialer = d; };
}
Option WithOption(detail::option opt) {
  // Discards whatever the options before it have set, so in a mixed list it belongs first.
  return [opt = std::move(opt)](detail::option& o) { o = opt; };
}

namespace detail {
option ApplyOptions(const std::vector<Option>& options) {
  option o;
  for (const auto& fn : options) {
    // Calling an empty std::function throws std::bad_function_call, so empty entries are skipped.
    if (fn) fn(o);
  }
  return o;
}
}  // namespace detail

common::atomic::TypedValue<std::string>& GlobalInterfaceName() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static auto* v = new common::atomic::TypedValue<std::string>(std::string());
  return *v;
}
common::atomic::Int32& GlobalRoutingMark() {
  static auto* v = new common::atomic::Int32(0);
  return *v;
}
common::atomic::Int32& TunBypassMark() {
  static auto* v = new common::atomic::Int32(0);
  return *v;
}
int64_t EffectiveRoutingMark(int64_t explicit_mark) {
  // 0 counts as unset at each step: explicit 0, global 7 and bypass 5 give 7; with global 0 as
  // well they give 5.
  if (explicit_mark != 0) return explicit_mark;
  if (int32_t mark = GlobalRoutingMark().Load(); mark != 0) return mark;
  return TunBypassMark().Load();
}
common::atomic::TypedValue<std::shared_ptr<InterfaceFinder>>& GlobalInterfaceFinder() {
  static auto* v = new common::atomic::TypedValue<std::shared_ptr<InterfaceFinder>>(nullptr);
  return *v;
}

}  // namespace tarvok::component::dialer
