// One entry of the configuration's listeners section -> the named inbound of
// its kind, built and not listening.
#pragma once

#include <memory>

#include <boost/json/object.hpp>

#include "constant/dispatch.h"
#include "lib/runtime/error.h"

namespace tarvok::listener::inbound {

// The entry's "type" picks the kind (exactly, case matters); the kind's
// defaults are preset and the entry decoded over them (tag "inbound", weak
// typing, "_" read as "-", keys matched ignoring case). Errors: "missing
// type" (absent or not a text), "unsupport proxy type: %s", "key '%s'
// missing" and the other decoder errors, the kind's constructor's error. A
// kind whose server this build lacks still parses and builds; its Listen
// fails with "inbound type %s is not supported in this build".
lib::runtime::Result<std::shared_ptr<constant::InboundListener>> ParseListener(
    const boost::json::object& mapping);

}  // namespace tarvok::listener::inbound
