// VLESS over a stream: the client's connection that sends its request with
// the first write, the server's reply stream that puts the response in
// front of the first reply bytes, and UDP datagrams framed on either.
//
//   auto client = vless::NewClient(uuid_text, std::nullopt);
//   auto conn = client->StreamConn(tls_conn, *vless::DstAddrFrom(target, false));
//   co_await (*conn)->Write(payload);  // request and payload in one write
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "transport/vless/hooks.h"
#include "transport/vless/vless.h"

namespace tarvok::transport::vless {

// The client side, shared by every connection of one outbound; immutable.
class Client {
 public:
  Client(UUID user, std::optional<Addons> addons) : user_(user), addons_(std::move(addons)) {}

  // A VLESS stream over carrier (TLS, REALITY, the encryption layer or a
  // carrier over those). The request goes out with the first write, in the
  // same write as its payload (an empty write sends it bare); a read before
  // that waits for the server, which answers only after the request. The
  // first read checks the response ("unexpected response version") and
  // skips its add-ons. Once both have happened the stream adds nothing:
  // its reader and writer report themselves replaceable and carrier is its
  // upstream. With the Vision flow the stream is wrapped by Vision (its
  // error when carrier has no TLS or encryption layer).
  Result<std::shared_ptr<common::net::Conn>> StreamConn(std::shared_ptr<common::net::Conn> carrier,
                                                        DstAddr dst) const;

  const UUID& User() const { return user_; }
  const std::optional<Addons>& ClientAddons() const { return addons_; }

 private:
  UUID user_;
  std::optional<Addons> addons_;
};

// id is a UUID text, or any other text, which stands for its name-based
// UUID. Never fails today; the result type leaves room for the mapping's.
Result<std::shared_ptr<const Client>> NewClient(std::string_view id, std::optional<Addons> addons);

// UDP over a VLESS stream whose request was for UDP (command 2): each write
// sends one frame to the request's destination, whatever address it names
// (one write per frame, so concurrent writers never interleave length and
// payload); each read returns one frame reported from `from`. A frame
// longer than the caller's buffer fails the read with "short buffer" and is
// dropped whole, so the next read starts at the next frame; WaitReadFrom
// lends a buffer that always fits. Payloads over 65535 bytes fail with
// "packet too large". Close, addresses and deadlines are the stream's.
// The client reports the destination as every reply's source; the server
// reports it as every datagram's destination.
std::shared_ptr<common::net::packet::EnhancePacketConn> NewPacketConn(
    std::shared_ptr<common::net::Conn> stream, common::net::Address from);

// The server's reply stream over the accepted stream: the first write (or
// WriteBuffer) carries the response 0, 0 in front of its bytes, in one
// write; nothing is sent while nothing is written back. Reads pass through.
std::shared_ptr<common::net::Conn> NewServerConn(std::shared_ptr<common::net::Conn> stream);

}  // namespace tarvok::transport::vless
