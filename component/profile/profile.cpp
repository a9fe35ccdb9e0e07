/*
 * Keeps one process-wide atomic flag, created true on first call and returned by reference.
 */
#include "component/profile/profile.h"

namespace tarvok::component::profile {

common::atomic::Bool& StoreSelectedEnabled() {
  static common::atomic::Bool enabled(true);
  return enabled;
}

}  // namespace tarvok::component::profile
