// Inbound authentication: the user record, the authenticator that checks a
// user name and password against a fixed list, one that accepts everything,
// and the store through which a listener finds its current authenticator.
//
// Authenticators never change after construction and may be shared by any
// number of connection tasks; a new configuration installs a new one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::component::auth {

struct AuthUser {
  std::string user;
  std::string pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The user names in configuration order, repeats included.
  virtual const std::vector<std::string>& Users() const = 0;
  // True when the pair is accepted.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};

// Where a listener finds its current authenticator; absent (null) means
// authentication is off. Implemented by the listeners.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual std::shared_ptr<const auth::Authenticator> Authenticator() const = 0;
  virtual void SetAuthenticator(std::shared_ptr<const auth::Authenticator> authenticator) = 0;
};

// An authenticator for users; null when the list is empty. A repeated user
// name keeps its last password. Passwords are compared in constant time
// (neither their contents nor their lengths show in the time Verify takes).
std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts every pair; lists no users.
const std::shared_ptr<const Authenticator>& AlwaysValid();

}  // namespace tarvok::component::auth
