// Inbound user checks: the authenticator over a fixed user list and the one
// that accepts everything. Authenticators never change once made, so any
// number of connection tasks may share one; a new configuration installs a
// new authenticator instead of editing the old one.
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

// Null for an empty list (authentication off). A repeated user name keeps
// its last password.
std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts every pair and lists no users.
const std::shared_ptr<const Authenticator>& AlwaysValid();

}  // namespace tarvok::component::auth
