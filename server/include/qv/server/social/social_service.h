#pragma once
// What quorvela-server needs of a social network: who a token speaks for,
// and, on a development server, the network itself. Its settings live in
// their own TOML file (docs/social-network.md): <dataDir>/social.toml, or the
// file QV_SOCIAL_CONFIG names. Without one, the development network serves
// its six default accounts.

#include <memory>
#include <string>

#include "qv/server/common/http_server.h"
#include "qv/server/social/dev_social_network.h"
#include "qv/server/social/social_token_checker.h"

namespace qv::server {

struct SocialServiceSettings {
  DevSocialSettings dev = DefaultDevSocialSettings();
  // The app whose tokens the backend accepts; a token issued to any other
  // app is refused.
  std::string appId = "quorvela-dev";
  // A real network's token check (POST access_token=...). Empty: the
  // development network, checked in process and served under /social.
  std::string checkUrl;
  double checkTimeoutSeconds = 5;
};

// The settings from path; a missing file gives the defaults. Throws
// std::runtime_error with the file and the reason for a file that cannot be used.
SocialServiceSettings LoadSocialServiceSettings(const std::string& path);

// The settings file of a server whose data directory is dataDir.
std::string SocialSettingsPath(const std::string& dataDir);

// The development network (routes added to routes) or the HTTP checker of a
// real network, as the settings say.
std::shared_ptr<SocialTokenChecker> StartSocialNetwork(const SocialServiceSettings& settings,
                                                       HttpRoutes& routes);

// Asks a network over HTTP: POST checkUrl with access_token, answered by
// {"valid", "id", "app_id", "first_name", "last_name", "email", "friends"}.
class HttpSocialTokenChecker : public SocialTokenChecker {
 public:
  HttpSocialTokenChecker(std::string checkUrl, double timeoutSeconds);
  std::optional<SocialIdentity> Check(const std::string& accessToken) override;

 private:
  std::string url_;
  double timeoutSeconds_;
};

}  // namespace qv::server
