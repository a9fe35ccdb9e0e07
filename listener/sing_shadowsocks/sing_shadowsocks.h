// The Shadowsocks server of the engine: the plain method "none", the AEAD
// methods and the 2022 methods (names matched exactly), optionally behind a
// ShadowTLS front on TCP or carried by kcptun sessions over UDP instead of
// TCP. Every other method name is served by the classic server
// (listener/shadowsocks) without front or carrier, and one it does not know
// either fails there.
#pragma once

#include <memory>
#include <string_view>

#include "listener/shadowsocks/shadowsocks.h"

namespace tarvok::listener::sing_shadowsocks {

// Whether the name is one of the plain, AEAD or 2022 methods served here.
bool ServedHere(std::string_view method);

// Fails on a service that cannot be made (a 2022 password that does not
// decode or is too short), a ShadowTLS or kcptun setting it refuses, or an
// address that cannot be opened; nothing stays open then.
lib::runtime::Result<std::shared_ptr<shadowsocks::Listener>> New(
    const config::ShadowsocksServer& config, std::shared_ptr<constant::Tunnel> tunnel,
    adapter::inbound::Additions additions);

}  // namespace tarvok::listener::sing_shadowsocks
