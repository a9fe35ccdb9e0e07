// A connection that protects the bytes of the connection under it (TLS, the
// VLESS encryption) and can hand over what it holds: a flow that switches to
// the raw connection underneath (the Vision flow's direct mode) drains the
// decrypted bytes not yet read, then the received bytes not yet decrypted,
// and loses none. Found along a wrapper chain with FindCapability.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/net/conn.h"

namespace tarvok::common::net {

class SecureLayer {
 public:
  virtual ~SecureLayer() = default;

  // The TLS version negotiated (0x0304 for TLS 1.3), 0 while a TLS handshake
  // has not completed, kNotTLS for a layer that is not TLS.
  static constexpr uint16_t kNotTLS = 0xFFFF;
  virtual uint16_t LayerTLSVersion() const = 0;

  // Moves up to buf.size() bytes of what the layer holds into buf and
  // returns the count; 0 once nothing is left. Called on the connection's
  // executor between reads, never while a read is pending.
  virtual size_t TakeDecrypted(std::span<std::byte> buf) = 0;
  virtual size_t TakeUndecrypted(std::span<std::byte> buf) = 0;

  // The connection right under the layer.
  virtual std::shared_ptr<Conn> RawConn() const = 0;

  // Asked by a flow that may switch to the raw connection after any
  // record: from then on a read opens no record beyond the one it returns
  // data of, so that what follows stays undecrypted for TakeUndecrypted.
  // Layers that never read ahead ignore it.
  virtual void ReadRecordByRecord() {}
};

}  // namespace tarvok::common::net
