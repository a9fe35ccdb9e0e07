// The frame codec for each protocol of the preamble, as the pump drives it.
#pragma once

#include <memory>

#include "lib/mux/codec.h"
#include "lib/mux/session/protocol.h"

namespace tarvok::transport::mux {

// Fails for a protocol this build cannot speak.
lib::runtime::Result<std::unique_ptr<lib::mux::Session>> NewCodec(
    lib::mux::session::Protocol protocol, bool client);

}  // namespace tarvok::transport::mux
