// The authenticator stores the front ends read their current authenticator
// from: a replaceable one and one that never has an authenticator.
#pragma once

#include <memory>

#include "component/auth/auth.h"

namespace tarvok::listener::auth {

// An AuthStore whose authenticator is replaced in one atomic step.
std::shared_ptr<component::auth::AuthStore> NewAuthStore(
    std::shared_ptr<const component::auth::Authenticator> authenticator = nullptr);

// The process-wide store of the general authentication users.
const std::shared_ptr<component::auth::AuthStore>& DefaultAuthStore();
// The store without authentication; SetAuthenticator is ignored.
const std::shared_ptr<component::auth::AuthStore>& NilAuthStore();

}  // namespace tarvok::listener::auth
