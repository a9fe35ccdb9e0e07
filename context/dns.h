// The context of one DNS request on its way through the handler chain: the
// request's cancellation context, an id, and a label of the stage that
// answered ("host", "fakeip", "raw").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/context.h"

namespace tarvok::context {

inline constexpr std::string_view kDNSTypeHost = "host";
inline constexpr std::string_view kDNSTypeFakeIP = "fakeip";
inline constexpr std::string_view kDNSTypeRaw = "raw";

// Belongs to the one task that handles its request; no lock.
class DNSContext {
 public:
  explicit DNSContext(lib::runtime::Context ctx);

  // The embedded context: deadline, cancellation and values.
  const lib::runtime::Context& Ctx() const { return ctx_; }
  // A random version-4 UUID, drawn when the context is made.
  const std::string& ID() const { return id_; }
  void SetType(std::string_view tp) { tp_ = std::string(tp); }
  const std::string& Type() const { return tp_; }

  // The DNS server takes a reply in packed form when the chain can give it
  // that way (a cached answer served without decoding). WantWire says
  // whether the caller takes one; a handler that will read or change the
  // reply of the handler after it switches it off first. A handler that
  // sets a packed reply may return an empty message beside it.
  bool WantWire() const { return want_wire_; }
  void SetWantWire(bool on) { want_wire_ = on; }
  void SetWire(std::vector<uint8_t> wire) { wire_ = std::move(wire); }
  std::optional<std::vector<uint8_t>>& Wire() { return wire_; }

 private:
  lib::runtime::Context ctx_;
  std::string id_;
  std::string tp_;
  bool want_wire_ = false;
  std::optional<std::vector<uint8_t>> wire_;
};

}  // namespace tarvok::context
