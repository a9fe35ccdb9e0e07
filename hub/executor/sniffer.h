// The sniffer dispatcher the executor installs from a parsed sniffer section.
#pragma once

#include <memory>

#include "config/tun_section.h"
#include "tunnel/hooks.h"

namespace tarvok::hub::executor {

// A sniffer type that cannot be made is logged ("Sniffer name[%s] is error",
// then the warning "initial sniffer failed, err:%v"), and the empty
// dispatcher comes back, so sniffing stays off until the next apply.
std::shared_ptr<tunnel::SnifferDispatcher> BuildSniffer(const config::SnifferSection& section);

}  // namespace tarvok::hub::executor
