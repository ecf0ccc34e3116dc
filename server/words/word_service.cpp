#include "qv/server/words/word_service.h"

#include <nlohmann/json.hpp>

namespace qv::server {

void AddVersionRoute(HttpRoutes& routes, const ServerConfig& config) {
  nlohmann::json body = {
      {"data",
       {{"android", config.androidVersion}, {"android_force_update", config.androidForceUpdate}}}};
  std::string text = body.dump();
  routes.Get("/v1/npat/version", [text](const HttpRequest&) { return HttpResponse::Json(text); });
}

}  // namespace qv::server
