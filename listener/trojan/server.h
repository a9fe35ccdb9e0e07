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
// pair and client certificate loading, REALITY and ECH keys); a WebSocket
// path or gun service with neither a certificate nor REALITY, or with ECH
// ("... is not supported in this build"); the first listen error. Without
// additions the inbound name is "DEFAULT-TROJAN".
//
// With REALITY, clients that fail its check never reach Trojan: they are
// relayed to the REALITY Dest. With a WebSocket path or a gun service the
// port serves HTTPS: HTTP/2 requests for the gun service and HTTP/1.1
// upgrades on the path carry Trojan, every other request is answered "not
// found", and a failed upgrade 500 without its cause.
lib::runtime::Result<std::shared_ptr<constant::MultiAddrListener>> New(
    std::shared_ptr<constant::Tunnel> tunnel, adapter::inbound::Additions additions,
    const config::TrojanServer& config);

}  // namespace tarvok::listener::trojan
