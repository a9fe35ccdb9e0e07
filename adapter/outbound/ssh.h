// The "ssh" outbound: streams through "direct-tcpip" channels of one SSH
// connection that every dial of the adapter shares, made on the first dial
// and again after it has ended.
//
// Without "host-key" any server key is accepted (configurations rely on
// it), so each new connection logs the key it accepted, ready to be pinned.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "lib/runtime/sync.h"
#include "transport/ssh/client.h"

namespace tarvok::adapter::outbound {

struct SshOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
};
TARVOK_RECORD(SshOption, (embed, BasicOption), (Name, "name"), (Server, "server"), (Port, "port"),
              (UserName, "username"), (Password, "password,omitempty"),
              (PrivateKey, "private-key,omitempty"),
              (PrivateKeyPassphrase, "private-key-passphrase,omitempty"),
              (HostKey, "host-key,omitempty"), (HostKeyAlgorithms, "host-key-algorithms,omitempty"))

class Ssh final : public Base {
 public:
  // The shared connection and the lock that serialises making it; the
  // watcher of a connection holds it too.
  struct Shared {
    lib::runtime::AsyncMutex mu;
    // Written under mu and field_mu; read under either. Close reads it
    // under field_mu alone, since it never awaits.
    std::mutex field_mu;
    std::shared_ptr<transport::ssh::Client> client;

    std::shared_ptr<transport::ssh::Client> Get() {
      std::lock_guard hold(field_mu);
      return client;
    }
    void Set(std::shared_ptr<transport::ssh::Client> c) {
      std::lock_guard hold(field_mu);
      client = std::move(c);
    }
  };

  Ssh(BaseOption base, SshOption option, transport::ssh::ClientConfig config);
  ~Ssh() override;

  // A channel to m's destination (its host name when it has one) on the
  // shared connection. Errors: the "dialer-proxy" lookup's, the TCP dial's,
  // the handshake's ("host key mismatch, server send :<type> <base64>",
  // "ssh: unable to authenticate: ..."), the channel's ("ssh: rejected:
  // ..."), ctx's when it ends first.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // Closes the shared connection; its channels fail.
  Status Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  // The identification line every connection of this adapter sends.
  const std::string& ClientVersion() const { return config_.client_version; }

 private:
  boost::asio::awaitable<Result<std::shared_ptr<transport::ssh::Client>>> Connect(
      Context ctx, std::shared_ptr<constant::Dialer> dialer);

  SshOption option_;
  transport::ssh::ClientConfig config_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Checks the key (read from its file when "private-key" is a path) and the
// host keys; no network work. Errors: the path helper's ErrNotSafePath text,
// the file's read error, the key reader's ("ssh: this private key is
// passphrase protected", "ssh: decryption password incorrect", ...), "parse
// host key :<entry>".
Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

}  // namespace tarvok::adapter::outbound
