// The configuration, restart and upgrade routes.
#include "hub/route/routes.h"

namespace tarvok::hub::route {

void AddConfigRoutes(Router& api) { (void)api; }

}  // namespace tarvok::hub::route
