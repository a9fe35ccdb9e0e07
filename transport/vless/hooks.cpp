/*
 * Adapts the encryption instances and the Vision connection to the abstract types that VLESS code
 * uses. The factories build an instance from the setting text and wrap it in a private class,
 * whose Handshake forwards to the instance and widens the result to a plain Conn pointer. Errors
 * from the inner modules are passed on as they are.
 */
#include "transport/vless/hooks.h"

#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/server.h"
#include "transport/vless/vision/conn.h"

namespace tarvok::transport::vless {
namespace {

namespace asio = boost::asio;

// Shares ownership of the instance, which therefore lives at least as long as this wrapper.
class ClientEncryptionImpl final : public ClientEncryption {
 public:
  explicit ClientEncryptionImpl(std::shared_ptr<encryption::ClientInstance> instance)
      : instance_(std::move(instance)) {}

  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Handshake(
      std::shared_ptr<common::net::Conn> conn) const override {
    // conn is moved into the handshake, so this coroutine has no reference left to use or close on
    // failure.
    auto handshake = instance_->Handshake(std::move(conn));
    auto encrypted = co_await std::move(handshake);
    if (!encrypted) co_return Fail(encrypted.error());
    co_return std::shared_ptr<common::net::Conn>(std::move(*encrypted));
  }

 private:
  std::shared_ptr<encryption::ClientInstance> instance_;
};

class ServerDecryptionImpl final : public ServerDecryption {
 public:
  explicit ServerDecryptionImpl(std::shared_ptr<encryption::ServerInstance> instance)
      : instance_(std::move(instance)) {}

  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Handshake(
      std::shared_ptr<common::net::Conn> conn) override {
    auto handshake = instance_->Handshake(std::move(conn));
    auto decrypted = co_await std::move(handshake);
    if (!decrypted) co_return Fail(decrypted.error());
    co_return std::shared_ptr<common::net::Conn>(std::move(*decrypted));
  }
  // Only forwards the call; the instance itself is freed when its last shared_ptr goes.
  void Close() override { instance_->Close(); }

 private:
  std::shared_ptr<encryption::ServerInstance> instance_;
};

}  // namespace

Result<std::shared_ptr<common::net::Conn>> NewVisionConn(std::shared_ptr<common::net::Conn> vless,
                                                         std::shared_ptr<common::net::Conn> carrier,
                                                         const UUID& user) {
  // The carrier is passed as a raw pointer, and the new connection keeps a raw pointer to the
  // layer found in it. That layer must stay alive for as long as the result is in use.
  auto conn = vision::NewConn(std::move(vless), carrier.get(), user);
  if (!conn) return Fail(conn.error());
  return std::shared_ptr<common::net::Conn>(std::move(*conn));
}

Result<std::shared_ptr<const ClientEncryption>> NewClientEncryption(std::string_view setting) {
  auto instance = encryption::NewClient(setting);
  if (!instance) return Fail(instance.error());
  // A null instance is a success without encryption, not an error, so callers must test the
  // returned pointer as well as the result.
  if (!*instance) return nullptr;
  return std::make_shared<const ClientEncryptionImpl>(std::move(*instance));
}

Result<std::shared_ptr<ServerDecryption>> NewServerDecryption(std::string_view setting) {
  auto instance = encryption::NewServer(setting);
  if (!instance) return Fail(instance.error());
  // As on the client side, null is returned as a success and means there is nothing to run.
  if (!*instance) return nullptr;
  return std::make_shared<ServerDecryptionImpl>(std::move(*instance));
}

}  // namespace tarvok::transport::vless
