/*
 * Maps a protocol name from the settings to the plug-in that implements it. A lookup finds the
 * table entry, adds its overhead to the caller's Base, and then calls its factory with that Base.
 * Unknown names end in an error before anything is changed.
 */
#include "transport/ssr/protocol/protocol.h"

#include <functional>
#include <map>

#include "transport/ssr/protocol/auth_aes128.h"
#include "transport/ssr/protocol/auth_chain.h"
#include "transport/ssr/protocol/auth_sha1_v4.h"

namespace tarvok::transport::ssr::protocol {

namespace {

namespace net = common::net;

// "origin": the cipher stream as it is.
class Origin final : public Protocol {
 public:
  // Hands back the same connection, so this choice adds no wrapper and has no use for the IV.
  std::shared_ptr<net::Conn> StreamConn(std::shared_ptr<net::Conn> conn,
                                        std::vector<uint8_t>) const override {
    return conn;
  }
  std::shared_ptr<net::PacketConn> PacketConn(std::shared_ptr<net::PacketConn> pc) const override {
    return pc;
  }
};

struct Entry {
  int overhead;
  std::function<std::shared_ptr<const Protocol>(const Base&)> make;
};

// Built on first use and deliberately kept for the life of the process. std::less<> lets find take
// a string_view without making a std::string.
const std::map<std::string, Entry, std::less<>>& Registry() {
  static const auto* table = new std::map<std::string, Entry, std::less<>>{
      {"origin", {0, [](const Base&) { return std::make_shared<const Origin>(); }}},
      {"auth_sha1_v4", {7, [](const Base& b) { return NewAuthSHA1V4(b); }}},
      {"auth_aes128_md5", {9, [](const Base& b) { return NewAuthAES128(b, false); }}},
      {"auth_aes128_sha1", {9, [](const Base& b) { return NewAuthAES128(b, true); }}},
      {"auth_chain_a", {4, [](const Base& b) { return NewAuthChain(b, false); }}},
      {"auth_chain_b", {4, [](const Base& b) { return NewAuthChain(b, true); }}},
  };
  return *table;
}

}  // namespace

lib::runtime::Result<std::shared_ptr<const Protocol>> PickProtocol(std::string_view name,
                                                                    Base& base) {
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    return lib::runtime::Fail(lib::runtime::Errorf("protocol {} not supported", name));
  }
  // Added before make runs, so the plug-in sees the raised total: 4 becomes 11 for auth_sha1_v4.
  // Calling again with the same base adds it again.
  base.Overhead += it->second.overhead;
  return it->second.make(base);
}

}  // namespace tarvok::transport::ssr::protocol
