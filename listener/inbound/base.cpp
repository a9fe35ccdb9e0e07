/*
 * Turns the shared options of an inbound into its name, address and ports, and its user list into
 * an authentication store. Base::New parses and stops at the first error; Addresses then combines
 * the one host with each port, and RawAddress joins that list.
 */
#include "listener/inbound/base.h"

#include <fmt/format.h>

#include "listener/auth/auth.h"

namespace tarvok::listener::inbound {

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(NameStr), adapter::inbound::WithSpecialRules(SpecialRules),
          adapter::inbound::WithSpecialProxy(SpecialProxy)};
}

Result<Base> Base::New(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto addr = lib::netip::ParseAddr(option.Listen);
  if (!addr) return Fail(addr.error());
  auto ports = common::utils::NewUnsignedRanges<uint16_t>(option.Port);
  if (!ports) return Fail(ports.error());
  Base base;
  base.name_ = option.NameStr;
  base.listen_addr_ = *addr;
  base.ports_ = std::move(*ports);
  return base;
}

std::vector<std::string> Base::Addresses() const {
  std::string host = listen_addr_.String();
  // Only IPv6 text contains a colon; without brackets "::" and port 53 would run together as
  // ":::53".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::vector<std::string> out;
  if (ports_.Empty()) {
    out.push_back(host + ":0");
    return out;
  }
  ports_.Range([&](uint16_t port) {
    out.push_back(fmt::format("{}:{}", host, port));
    // Returning true asks Range for the next port.
    return true;
  });
  return out;
}

std::string Base::RawAddress() const {
  std::string out;
  for (const std::string& a : Addresses()) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

std::shared_ptr<component::auth::AuthStore> GetAuthStore(const AuthUsers& users) {
  // Absence must be tested first, since the next line dereferences the optional.
  if (!users) return auth::DefaultAuthStore();
  if (users->empty()) return auth::NilAuthStore();
  std::vector<component::auth::AuthUser> list;
  list.reserve(users->size());
  for (const AuthUser& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(component::auth::NewAuthenticator(list));
}

}  // namespace tarvok::listener::inbound
