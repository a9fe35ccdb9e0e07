#include "listener/auth/auth.h"

#include <atomic>

namespace tarvok::listener::auth {

namespace {

using AuthenticatorPtr = std::shared_ptr<const component::auth::Authenticator>;

class authStore final : public component::auth::AuthStore {
 public:
  explicit authStore(AuthenticatorPtr a) : current_(std::move(a)) {}
  AuthenticatorPtr Authenticator() const override { return current_.load(); }
  void SetAuthenticator(std::shared_ptr<const component::auth::Authenticator> a) override {
    current_.store(std::move(a));
  }

 private:
  std::atomic<std::shared_ptr<const component::auth::Authenticator>> current_;
};

class nilAuthStore final : public component::auth::AuthStore {
 public:
  std::shared_ptr<const component::auth::Authenticator> Authenticator() const override {
    return nullptr;
  }
  void SetAuthenticator(std::shared_ptr<const component::auth::Authenticator>) override {}
};

}  // namespace

std::shared_ptr<component::auth::AuthStore> NewAuthStore(
    AuthenticatorPtr authenticator) {
  return std::make_shared<authStore>(std::move(authenticator));
}

const std::shared_ptr<component::auth::AuthStore>& DefaultAuthStore() {
  static const std::shared_ptr<component::auth::AuthStore> store = NewAuthStore();
  return store;
}

const std::shared_ptr<component::auth::AuthStore>& NilAuthStore() {
  static const std::shared_ptr<component::auth::AuthStore> store =
      std::make_shared<nilAuthStore>();
  return store;
}

}  // namespace tarvok::listener::auth
