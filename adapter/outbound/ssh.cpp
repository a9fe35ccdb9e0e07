/*
 * Opens TCP streams as channels of one SSH connection shared by all dials of an adapter.
 * DialContext asks Connect for the current client, which is reused while alive and otherwise
 * dialled and authenticated anew, then opens a channel to the destination. Each new client gets a
 * Watch coroutine that clears the shared slot when the connection ends. The slot and its mutex
 * live in a Shared object owned jointly with the watchers, so a watcher can outlast the adapter.
 * NewSsh does the local work beforehand: reading the key and choosing the host key check.
 */
#include "adapter/outbound/ssh.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "adapter/outbound/client.h"
#include "common/net/context_listener.h"
#include "common/net/hostport.h"
#include "component/dialer/dialer.h"
#include "constant/path.h"
#include "lib/crypto/ssh_private_key.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "transport/ssh/authorized_key.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace ssh = transport::ssh;
namespace dialer = component::dialer;

namespace {

// "SSH-2.0-OpenSSH_" and a 7.x (7.0-7.9) or 8.x (8.0-8.8) release, drawn
// once per adapter.
std::string DrawClientVersion() {
  std::random_device rd;
  std::mt19937 rng(rd());
  if (std::uniform_int_distribution<int>(0, 1)(rng) == 1) {
    return "SSH-2.0-OpenSSH_8." + std::to_string(std::uniform_int_distribution<int>(0, 8)(rng));
  }
  return "SSH-2.0-OpenSSH_7." + std::to_string(std::uniform_int_distribution<int>(0, 9)(rng));
}

Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

// Accepts a key equal to any one of the pinned keys. Only the blobs are compared; the type serves
// the error text.
ssh::HostKeyCheck PinnedCheck(std::vector<ssh::PublicKey> keys) {
  return [keys = std::move(keys)](std::string_view type, std::span<const uint8_t> blob) -> Status {
    for (const auto& k : keys) {
      // The sizes are compared first because std::equal walks the whole of blob and would run past
      // a shorter pinned key.
      if (k.blob.size() == blob.size() && std::equal(blob.begin(), blob.end(), k.blob.begin())) return {};
    }
    return Fail(Errorf("host key mismatch, server send :{} {}", type, ssh::Base64(blob)));
  };
}

ssh::HostKeyCheck UncheckedWithWarning(std::string name, std::string server) {
  return [name = std::move(name), server = std::move(server)](std::string_view type,
                                                             std::span<const uint8_t> blob) -> Status {
    // Logged in authorized-key form, so the line can be copied into the configuration.
    log::Warnln("[SSH] {}: accepted the unchecked host key of {}: {} (add it to \"host-key\" to pin it)",
                name, server, ssh::AuthorizedKeyLine(type, blob));
    return {};
  };
}

asio::awaitable<void> Watch(std::shared_ptr<Ssh::Shared> shared, std::shared_ptr<ssh::Client> client) {
  auto ended = client->Wait();
  co_await std::move(ended);
  (void)client->Close();
  auto lock = shared->mu.Lock();
  auto guard = co_await std::move(lock);
  // While this coroutine waited for the lock, Connect may have found the dead client and stored a
  // new one. Clearing without the comparison would drop that live connection.
  if (guard && shared->Get() == client) shared->Set(nullptr);
}

}  // namespace

Ssh::Ssh(BaseOption base, SshOption option, ssh::ClientConfig config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {}

Ssh::~Ssh() {
  // Nobody can dial any more; the connection goes with the adapter.
  if (auto client = shared_->Get()) (void)client->Close();
}

// Holds the mutex through dial and handshake, so ten dials arriving together make one connection:
// the first builds it and the others find it alive.
asio::awaitable<Result<std::shared_ptr<ssh::Client>>> Ssh::Connect(Context ctx,
                                                                  std::shared_ptr<constant::Dialer> d) {
  // The local copy keeps the mutex alive for as long as guard holds it, as locals are destroyed in
  // reverse order.
  auto shared = shared_;
  // Waiting under ctx lets a dial give up while another one is still connecting.
  auto lock = shared->mu.Lock(ctx);
  auto guard = co_await std::move(lock);
  if (!guard) co_return Fail(guard.error());
  // A client whose end the watcher has not handled yet is no use either.
  if (auto existing = shared->Get(); existing && existing->Alive()) co_return existing;

  auto dial = d->DialContext(ctx, "tcp", Addr());
  auto dialled = co_await std::move(dial);
  if (!dialled) co_return Fail(dialled.error());
  std::shared_ptr<net::Conn> conn = std::move(*dialled);

  net::StopContextWatch stop;
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, conn);
  auto handshake = ssh::Client::Handshake(conn, config_);
  auto client = co_await std::move(handshake);
  Error err = client ? Error() : client.error();
  // Called before err is tested, because it can replace the outcome with the context's error.
  if (stop) stop(&err);
  if (err) {
    // Both can be set: the context may end just as the handshake succeeds, and then the finished
    // client must not be left open.
    if (client) (void)(*client)->Close();
    (void)conn->Close();
    co_return Fail(err);
  }
  shared->Set(*client);
  // Starting the watcher with the mutex held cannot deadlock, since it locks only after the client
  // has ended and then waits for this call to return.
  Spawn(conn->Executor(), Watch(shared, *client));
  co_return *client;
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Ssh::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto d = detail::ServerDialer(std::make_shared<dialer::Dialer>(dialer::NewDialer(DialOptions())),
                                option_.DialerProxy);
  if (!d) co_return Fail(d.error());
  // A host name is handed to the SSH server unresolved; the IP is used only when there is none.
  std::string host = m->Host.empty() ? m->DstIP.String() : m->Host;
  // A connection that ended before anyone noticed fails the channel open;
  // the dial then gets the new connection the next dial would have made.
  for (int attempt = 0;; ++attempt) {
    auto connect = Connect(ctx, *d);
    auto client = co_await std::move(connect);
    if (!client) co_return Fail(client.error());
    auto open = (*client)->DialTCP(ctx, host, m->DstPort);
    auto channel = co_await std::move(open);
    if (channel) co_return NewConn(std::move(*channel), *this);
    // Retries once, and only if the connection itself died. A live client means the server refused
    // this destination, which a new connection would not change, and an ended context leaves no
    // time for another try.
    if (attempt > 0 || (*client)->Alive() || ctx.Err()) co_return Fail(channel.error());
  }
}

// Ends the current connection, if there is one. Nothing marks the adapter as closed, so a later
// dial can connect again.
Status Ssh::Close() {
  // The watcher clears the field once the connection has ended.
  if (auto client = shared_->Get()) return client->Close();
  return {};
}

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));
  ssh::ClientConfig config;
  config.user = option.UserName;
  config.host_key_algorithms = option.HostKeyAlgorithms;

  if (!option.PrivateKey.empty()) {
    std::string text = option.PrivateKey;
    // The option holds either the key itself or a path to it: text with "PRIVATE KEY" in it, as in
    // a PEM header, is the key, and anything else, such as "id_ed25519", is a file name.
    if (text.find("PRIVATE KEY") == std::string::npos) {
      auto& paths = constant::EnginePath();
      std::string path = paths.Resolve(text);
      // Checked on the resolved path and before opening, so the option cannot name a file outside
      // the permitted places.
      if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
      auto content = ReadKeyFile(path);
      if (!content) return Fail(content.error());
      text = std::move(*content);
    }
    // Parsed only as a test, so that a bad key or passphrase fails here and not at the first dial.
    // The config keeps the text, not the parsed key.
    auto key = lib::crypto::ReadSshPrivateKey(text, option.PrivateKeyPassphrase);
    if (!key) return Fail(key.error());
    config.private_key = std::move(text);
    config.private_key_passphrase = option.PrivateKeyPassphrase;
  }
  config.password = option.Password;

  if (!option.HostKey.empty()) {
    std::vector<ssh::PublicKey> keys;
    for (const auto& entry : option.HostKey) {
      auto key = ssh::ParseAuthorizedKey(entry);
      // One unreadable entry fails the whole adapter instead of being dropped from the pinned set
      // unnoticed.
      if (!key) return Fail(Errorf("parse host key :{}", entry));
      keys.push_back(std::move(*key));
    }
    config.host_key_check = PinnedCheck(std::move(keys));
  } else {
    log::Warnln("[SSH] {}: no \"host-key\" given: any key {} shows is accepted, so whoever sits on the "
                "path can take the login; the key accepted is logged at each connection",
                option.Name, addr);
    config.host_key_check = UncheckedWithWarning(option.Name, addr);
  }
  config.client_version = DrawClientVersion();

  // The one shared connection dials without fast open or multipath.
  BaseOption base = StreamBaseOption(option, option.Name, addr, constant::AdapterType::kSsh, false);
  base.TFO = false;
  base.MPTCP = false;
  return std::make_shared<Ssh>(std::move(base), option, std::move(config));
}

}  // namespace tarvok::adapter::outbound
