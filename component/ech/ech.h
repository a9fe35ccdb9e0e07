// Encrypted Client Hello as the engine uses it. A client dial asks its
// Config for the server's ECHConfigList just before the handshake and puts
// it into the engine configuration (ClientHandle); a server reads its key
// set from PEM text or a file (LoadECHKey) into its configuration. Sealing
// and opening the hellos is lib/tls's work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "component/ca/path.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"
#include "lib/tls/config.h"

namespace tarvok::component::ech {

using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;

struct Config {
  // The ECHConfigList for a server name: a fixed list, or the server's DNS
  // HTTPS record looked up at dial time. It honours ctx.
  using Lookup = std::function<boost::asio::awaitable<Result<std::vector<uint8_t>>>(
      Context ctx, std::string server_name)>;
  Lookup GetEncryptedClientHelloConfigList;

  // Fetches the list for cfg's server name and installs it; a set minimum
  // or maximum version below TLS 1.3 is raised to TLS 1.3 (unset ones stay
  // unset). On failure ("resolve ECH config error: %w") cfg is unchanged
  // and the caller abandons the dial.
  boost::asio::awaitable<Status> ClientHandle(Context ctx, lib::tls::Config* cfg) const;
};

// ClientHandle of c, or nothing at all when c is absent (ECH off).
boost::asio::awaitable<Status> ClientHandle(std::shared_ptr<const Config> c, Context ctx,
                                            lib::tls::Config* cfg);

// The entries of an "ECH KEYS" block: (2-byte length, private key, 2-byte
// length, ECHConfig) repeated, each a key record not sent as a retry.
// Fails with "error parsing private key", "error parsing config" or "empty
// ECH keys".
Result<std::vector<lib::tls::EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> data);

// Installs the key set of text (an "ECH KEYS" PEM block, or the path of a
// file holding one, resolved and checked through path) as cfg's server ECH
// keys. Empty text does nothing. Text that starts like PEM is never read
// as a path, and no error carries the text itself: a setting meant as key
// material must not reach a log line through its error. On failure cfg's
// keys are unchanged and the caller abandons that listener.
Status LoadECHKey(std::string_view text, lib::tls::Config* cfg, const ca::Path* path);

// The PEM form of a key set, for tools and tests.
std::string MarshalECHKeysPEM(const std::vector<lib::tls::EncryptedClientHelloKey>& keys);

}  // namespace tarvok::component::ech
