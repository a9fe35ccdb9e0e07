// Builds one proxy from a proxy-list entry (the configuration's "proxies" or
// a provider's payload): picks the option record and constructor by the
// entry's "type", wraps the outbound so that it closes itself once nothing
// holds it any more, and puts it in a Proxy.
//
// Ownership: the Proxy holds the self-closing wrapper, and so does every
// connection opened through it. An outbound dropped from the tables by a
// reload or a provider update keeps serving its open connections and is
// closed when the last of them ends.
#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "adapter/adapter.h"
#include "constant/outbound.h"

namespace tarvok::adapter {

// Errors, returned as they stand: "missing type" (absent or not a text),
// "unsupport proxy type: <type>" (matched exactly, case-sensitive; only the
// kinds this build has are known), the decoder's error, the constructor's
// error.
Result<std::shared_ptr<Proxy>> ParseProxy(const boost::json::object& mapping);

// The self-closing wrapper: forwards every operation to adapter; connections
// it opens keep it alive. Its close step (a debug line "Closing outdated
// proxy [<name>]", then the adapter's Close) runs once: on the first Close,
// or when the last holder lets go without one, posted to an executor rather
// than run in the releasing destructor. Every Close returns the one close's
// error.
std::shared_ptr<constant::ProxyAdapter> NewAutoCloseProxyAdapter(
    std::shared_ptr<constant::ProxyAdapter> adapter);

}  // namespace tarvok::adapter
