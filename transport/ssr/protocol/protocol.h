// The ShadowsocksR protocol layer: the plug-in inside the stream cipher
// that frames and authenticates the application bytes. PickProtocol finds
// a plug-in by its exact name and adds its overhead to the settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::ssr::protocol {

struct Base {
  // The stream cipher's key (16 bytes from the password for "none").
  std::vector<uint8_t> Key;
  // What the obfuscation and protocol layers add.
  int Overhead = 0;
  std::string Param;
};

// A per-proxy template; each connection or association gets its own
// wrapper from it.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // iv: the cipher's write IV, fixed before the first write (empty with the
  // pass-through cipher).
  virtual std::shared_ptr<common::net::Conn> StreamConn(std::shared_ptr<common::net::Conn> conn,
                                                        std::vector<uint8_t> iv) const = 0;
  virtual std::shared_ptr<common::net::PacketConn> PacketConn(
      std::shared_ptr<common::net::PacketConn> pc) const = 0;
};

// "protocol <name> not supported"; base is left unchanged then.
lib::runtime::Result<std::shared_ptr<const Protocol>> PickProtocol(std::string_view name,
                                                                    Base& base);

}  // namespace tarvok::transport::ssr::protocol
