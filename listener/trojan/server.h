// The Trojan server: Trojan over TLS (optionally inside a WebSocket or the
// gun tunnel, optionally in a Shadowsocks layer) on every address of its
// record, each
// connection's user found by its key. Command 1 goes to the dispatcher as a
// stream, command 3 as a UDP association whose datagrams each go to their
// own frame's address (and whose replies carry the replying address),
// command 0x7f as a multiplexed session whose streams each carry one more
// request. A wrong key, a malformed request or an unknown command closes the
// connection without a byte in reply.
#pragma once

#include <memory>

#include "adapter/inbound/inbound.h"
#include "constant/dispatch.h"
#include "lib/runtime/error.h"
#include "listener/config/servers.h"

namespace tarvok::listener::trojan {

// Fails, leaving nothing open, with: "empty password" (Shadowsocks layer
// without one); "disallow using Trojan without both certificates/reality/ss
// config"; the Shadowsocks method's; the TLS settings' errors ("certificate
// is unavailable in reality", "client-auth is unavailable in reality", key
// pair and client certificate loading, REALITY and ECH keys); the first
// listen error. Without additions the inbound name is "DEFAULT-TROJAN".
//
// Every combination of the record is served (listener/tls/carrier.h): TLS
// (with ECH keys, client certificates), REALITY, or the Shadowsocks layer
// alone on a plain socket, each optionally carrying a WebSocket path and a
// gun service. With REALITY, clients that fail its check never reach
// Trojan: they are relayed to the REALITY Dest.
lib::runtime::Result<std::shared_ptr<constant::MultiAddrListener>> New(
    std::shared_ptr<constant::Tunnel> tunnel, adapter::inbound::Additions additions,
    const config::TrojanServer& config);

}  // namespace tarvok::listener::trojan
