/*
 * Adds a GET route for the configured Android version and its force-update setting; the JSON is
 * built once, so later changes to config don't show.
 */
#include "qv/server/words/word_service.h"

#include <nlohmann/json.hpp>

#include "qv/protocol/word_keys.h"

namespace qv::server {

void AddVersionRoute(HttpRoutes& routes, const ServerConfig& config) {
  nlohmann::json body = {
      {proto::words::kData,
       {{"android", config.androidVersion}, {"android_force_update", config.androidForceUpdate}}}};
  std::string text = body.dump();
  routes.Get(std::string(proto::words::kVersionPath),
             [text](const HttpRequest&) { return HttpResponse::Json(text); });
}

}  // namespace qv::server
