#include "component/tun/stack_internal.h"

namespace tarvok::component::tun::detail {

std::shared_ptr<TcpPath> NewUserTcp(const StackContext&) { return nullptr; }

}  // namespace tarvok::component::tun::detail
