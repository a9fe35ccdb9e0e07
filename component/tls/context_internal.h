// OpenSSL contexts made from a configuration record, with the verification
// and protocol-selection callbacks that give the record its meaning. No Asio
// in here; conn.cpp puts these contexts under Asio's SSL stream.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "component/ca/config.h"

namespace tarvok::component::tls::detail {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// An owned SSL_CTX that points back at the configuration it was made from
// (through ex_data; the configuration lives as long as the context).
struct NativeContext {
  NativeContext(SSL_CTX* ctx, std::shared_ptr<const ca::Config> cfg, bool server);
  ~NativeContext();
  NativeContext(const NativeContext&) = delete;
  NativeContext& operator=(const NativeContext&) = delete;

  SSL_CTX* ctx;
  std::shared_ptr<const ca::Config> cfg;
  bool server;
};

Result<std::unique_ptr<NativeContext>> NewNativeContext(std::shared_ptr<const ca::Config> cfg,
                                                        bool server);

// Per-connection state that the callbacks reach through the SSL object.
struct SslState {
  // Why our own verification refused the peer; empty otherwise.
  Error verify_error;
};

// Attaches state (owned by the caller, outliving ssl) and sets the
// client's server name and host check.
Status PrepareSsl(SSL* ssl, const NativeContext& ctx, SslState* state);

// The handshake's failure as our error: the verification error when ours
// refused the peer, else OpenSSL's reason for code (an ERR code).
Error SslFailure(SSL* ssl, unsigned long code);

}  // namespace tarvok::component::tls::detail
