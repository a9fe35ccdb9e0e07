#include "transport/mux/codecs.h"

#include "lib/mux/h2mux/h2mux.h"
#include "lib/mux/smux/smux.h"
#include "lib/mux/yamux/yamux.h"

namespace tarvok::transport::mux {

using lib::mux::session::Protocol;

lib::runtime::Result<std::unique_ptr<lib::mux::Session>> NewCodec(Protocol protocol, bool client) {
  switch (protocol) {
    case Protocol::kSmux:
      // Clients speak version 1 like the deployed ones; a server follows the
      // version of the client's first frame.
      return lib::mux::smux::NewSession({.version = uint8_t(client ? 1 : 0), .client = client});
    case Protocol::kYamux:
      return lib::mux::yamux::NewSession({.client = client});
    case Protocol::kH2Mux:
      return lib::mux::h2mux::NewSession({.client = client, .settings = {}});
  }
  return lib::runtime::Fail("unknown protocol: " +
                            std::string(lib::mux::session::ProtocolName(protocol)));
}

}  // namespace tarvok::transport::mux
