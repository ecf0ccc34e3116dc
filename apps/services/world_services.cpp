/*
 * Completes a caller's set of services by testing each slot in turn and building only what is
 * null. The order matters: stores, device and web requests come first, because the later clients
 * are constructed from them by reference or pointer.
 */
#include "qv/services/world_services.h"

#include <stdexcept>

#include "qv/engine/desktop_device.h"
#include "qv/engine/file_stores.h"
#include "qv/net/curl_web_requests.h"
#include "qv/net/dev_push_client.h"
#include "qv/net/enet_realtime_session.h"
#include "qv/net/oauth_social_sdk.h"
#include "qv/net/websocket_backend.h"

namespace qv {

WorldServices MakeWorldServices(WorldServices services, const std::filesystem::path& profileDir) {
  // An empty profileDir is fine when the caller brought both stores; with only prefs given, this
  // throws before anything is built.
  if ((!services.prefs || !services.secrets) && profileDir.empty())
    throw std::invalid_argument("MakeWorldServices: no profile folder for the stores");
  if (!services.prefs)
    services.prefs = std::make_unique<FileKeyValueStore>(profileDir);
  if (!services.secrets)
    services.secrets = std::make_unique<FileProtectedStore>(profileDir);
  if (!services.random)
    services.random = std::make_unique<StdRandom>();
  if (!services.device)
    services.device = std::make_unique<DesktopDevice>();
  // Refers into the by-value parameter, so it is good only until the return.
  const GameSettings& settings = services.settings;
  if (!services.web)
    services.web = std::make_unique<CurlWebRequests>(CurlWebOptions::FromSettings(settings));
  if (!services.backend) {
    WebSocketBackendOptions backend;
    backend.url = settings.backendUrl;
    backend.fallbackUrls = settings.backendFallbackUrls;
    services.backend = std::make_unique<WebSocketBackend>(backend, *services.secrets);
  }
  if (!services.realtime)
    services.realtime = net::MakeEnetRealtimeFactory();
  if (!services.socialSdk)
    services.socialSdk =
        std::make_unique<OAuthSocialSdk>(OAuthSocialOptions::FromSettings(settings), *services.web,
                                         *services.device, services.secrets.get());
  if (!services.push)
    services.push = std::make_unique<DevPushClient>(
        *services.web, settings.pushServiceUrl, settings.pushPollSeconds, services.secrets.get());
  // The parameter is moved out: the pointers change hands but the objects they own stay put, so
  // references taken above still hold.
  return services;
}

}  // namespace qv
