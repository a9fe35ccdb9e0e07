#include "component/auth/auth.h"

#include <array>
#include <cstdint>
#include <unordered_map>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tarvok::component::auth {
namespace {

// Passwords are kept and compared as fixed-length digests, so comparing
// takes the same time whatever the length of either side.
using Digest = std::array<uint8_t, 32>;

Digest DigestOf(std::string_view text) {
  return lib::crypto::Sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const AuthUser& u : users) {
      storage_[u.user] = DigestOf(u.pass);
      usernames_.push_back(u.user);
    }
  }

  const std::vector<std::string>& Users() const override { return usernames_; }

  bool Verify(std::string_view user, std::string_view pass) const override {
    const Digest given = DigestOf(pass);
    auto it = storage_.find(std::string(user));
    // An unknown user costs one comparison too, so the answer time does not
    // tell which user names exist.
    const Digest& stored = it != storage_.end() ? it->second : unknown_;
    const bool equal = lib::crypto::ConstantTimeEqual(stored, given);
    return equal && it != storage_.end();
  }

 private:
  std::unordered_map<std::string, Digest> storage_;
  std::vector<std::string> usernames_;
  Digest unknown_{};
};

class AlwaysValidAuthenticator final : public Authenticator {
 public:
  const std::vector<std::string>& Users() const override { return none_; }
  bool Verify(std::string_view, std::string_view) const override { return true; }

 private:
  std::vector<std::string> none_;
};

}  // namespace

std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

const std::shared_ptr<const Authenticator>& AlwaysValid() {
  static const std::shared_ptr<const Authenticator> always =
      std::make_shared<AlwaysValidAuthenticator>();
  return always;
}

}  // namespace tarvok::component::auth
