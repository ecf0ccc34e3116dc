#pragma once
// Addresses, credentials and ids the game reaches out to. Settings, not
// constants: the defaults fit one machine running quorvela-server.

#include <string>
#include <vector>

#include "qv/platform/ads.h"

namespace qv {

struct GameSettings {
  // Hosted backend (WebSocket) and its realtime relay come from the backend.
  std::string backendUrl = "ws://127.0.0.1:4010/backend";
  // Other nodes of the backend, tried in turn when the one in use cannot be
  // reached (none behind a load balancer, which does this itself).
  std::vector<std::string> backendFallbackUrls;
  // Word web service: HTTPS on port 4013 (bot words, version, hints).
  std::string wordServiceHost = "127.0.0.1";
  int wordServicePort = 4013;
  // The one certificate the client trusts for the word service; empty means
  // the system's trust store.
  std::string wordServiceCaFile;
  std::string uploadUrl = "https://127.0.0.1:4013/v1/npat/upload";
  // Hints: HTTPS on the word service's port; empty host: the word service's.
  std::string hintsHost;
  // Failed uploads wait this long before their first repeat, twice as long
  // before each next one up to the cap, and give up after so many tries.
  double uploadFirstRetrySeconds = 2;
  double uploadMaxRetrySeconds = 60;
  int uploadMaxAttempts = 8;
  AdSettings ads;
  std::string creditsUrl = "https://127.0.0.1:4013/v1/npat/credits";
  // Social network: graph queries and public profile pictures.
  std::string socialGraphUrl = "http://127.0.0.1:4011/social/graph";
  std::string socialPictureUrl = "http://127.0.0.1:4011/social/graph";
  std::string socialAppId = "quorvela-dev";
  // Where the social login asks for consent and trades its code for a token.
  std::string socialAuthorizeUrl = "http://127.0.0.1:4011/social/authorize";
  std::string socialTokenUrl = "http://127.0.0.1:4011/social/token";
  // Headless clients and tests: the development network's account to log in
  // as without a browser. Empty: the browser asks the player.
  std::string socialDevAccount;
  // How long a login waits for the backend or the social network before the
  // login buttons come back with an alert.
  double loginWaitSeconds = 15.0;
  // How long a device that lost the relay or the backend during a match
  // tries to get its seat back before the match ends for it. The relay holds
  // a dropped seat as long (its seat grace), so more would be in vain.
  double rejoinWindowSeconds = 30.0;
  // The development push service of quorvela-server: tokens and messages.
  std::string pushServiceUrl = "http://127.0.0.1:4011/push";
  double pushPollSeconds = 1.0;
  // Connectivity: a page that declares the marker in its first 80 characters,
  // and the ping target.
  std::string connectivityPageUrl = "http://127.0.0.1:4011/connectivity";
  std::string connectivityMarker = "schema.org/WebPage";
  double connectivityTimeoutSeconds = 2.0;
  std::string pingTarget = "127.0.0.1";
  // Pages opened in the browser.
  std::string registrationFormUrl = "http://127.0.0.1:4011/register";
  std::string registrationNameKey = "name";
  std::string registrationEmailKey = "email";
  std::string storePageUrl = "http://127.0.0.1:4011/store";

  std::string WordServiceBase() const {
    return "https://" + wordServiceHost + ":" + std::to_string(wordServicePort);
  }
};

}  // namespace qv
