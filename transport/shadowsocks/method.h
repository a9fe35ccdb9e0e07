// The client's Shadowsocks method library: the method names a proxy entry
// may give (exact, case-sensitive), each made into the cipher core's
// wrappers, and the client side of the protocol: the destination's SOCKS
// address ahead of a stream's data and of every datagram.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/ss2022/ss2022.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::shadowsocks {

using lib::runtime::Result;

// True for the library's AEAD method names ("aes-128-gcm" ... "aez-384"),
// matched exactly.
bool IsAeadName(std::string_view name);
// The cipher core's AEAD cipher of such a name, its key derived from the
// password; "unknown method: <name>" for any other name. The Shadowsocks
// server serves these names with it, so client and server share one table.
Result<std::shared_ptr<const core::Cipher>> NewAeadCipher(std::string_view name, std::string_view password);

class Method {
 public:
  // "unknown method: <name>" for a name outside the library; the 2022
  // methods' key errors (ss2022::Method::New). clock: the 2022 methods'
  // time stamps; none means the engine clock.
  static Result<std::shared_ptr<const Method>> New(std::string_view name,
                                                   std::string_view password,
                                                   ss2022::Clock clock = {});

  const std::string& Name() const { return name_; }
  // False for "none" and the stream methods.
  bool Authenticated() const { return modern_ || cipher_->Authenticated(); }

  // The stream to destination over conn (already open to the server). The
  // AEAD, stream and "none" methods send the address with the first write,
  // in the same chunk, and report a handshake owed until then (EarlyConn);
  // the 2022 methods send their request at once, or with the first write
  // when early is set.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialConn(
      std::shared_ptr<common::net::Conn> conn, socks5::Addr destination, bool early) const;
  // Datagrams over pc to the server: a write to `to` carries to's address,
  // a read reports the address its datagram carries.
  std::shared_ptr<common::net::PacketConn> DialPacketConn(std::shared_ptr<common::net::PacketConn> pc,
                                                          common::net::Address server) const;

 private:
  Method(std::string name, std::shared_ptr<const core::Cipher> cipher)
      : name_(std::move(name)), cipher_(std::move(cipher)) {}
  std::string name_;
  // One of the two is set.
  std::shared_ptr<const core::Cipher> cipher_;
  std::shared_ptr<const ss2022::Method> modern_;
  ss2022::Clock clock_;
};

}  // namespace tarvok::transport::shadowsocks
