// The ShadowsocksR obfuscation layer: the plug-in outside the stream
// cipher that disguises the connection. PickObfs finds a plug-in by its
// exact name and reports the bytes it adds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::ssr::obfs {

struct Base {
  std::string Host;
  int Port = 0;
  std::vector<uint8_t> Key;
  int IVSize = 0;
  std::string Param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  // The disguise over a fresh connection to the server.
  virtual std::shared_ptr<common::net::Conn> StreamConn(
      std::shared_ptr<common::net::Conn> conn) const = 0;
};

struct Picked {
  std::shared_ptr<const Obfs> obfs;
  int overhead = 0;
};

// "Obfs <name> not supported".
lib::runtime::Result<Picked> PickObfs(std::string_view name, const Base& base);

}  // namespace tarvok::transport::ssr::obfs
