#include "component/auth/auth.h"

#include <unordered_map>

namespace tarvok::component::auth {

namespace {

// Compares without an early exit on the first differing byte, so the time
// taken does not tell how much of a guessed password was right.
bool EqualConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.user] = u.pass;
      usernames_.push_back(u.user);
    }
  }

  const std::vector<std::string>& Users() const override { return usernames_; }

  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    return it != storage_.end() && EqualConstantTime(it->second, pass);
  }

 private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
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
  static const std::shared_ptr<const Authenticator> kAlwaysValid =
      std::make_shared<AlwaysValidAuthenticator>();
  return kAlwaysValid;
}

}  // namespace tarvok::component::auth
