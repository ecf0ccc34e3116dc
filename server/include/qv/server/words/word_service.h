#pragma once
// The word web service (HTTPS): the app version check now; bot words and
// hints are added to its route table later.

#include <memory>
#include <string>

#include "qv/server/common/config.h"
#include "qv/server/common/http_server.h"

namespace qv::server {

// The word service's routes that need nothing but the settings.
void AddVersionRoute(HttpRoutes& routes, const ServerConfig& config);

}  // namespace qv::server
