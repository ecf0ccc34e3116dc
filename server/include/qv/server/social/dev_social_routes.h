#pragma once
// The development social network on the plain HTTP listener, under /social:
//
//   GET  /social/authorize        the login page (or, with dev_account, consent at once)
//   POST /social/consent          the login page's choice; redirects to the app
//   POST /social/token            code + PKCE verifier -> access token
//   POST /social/check            the token check a backend elsewhere would use
//   GET  /social/graph/me         the token's profile (?fields=...)
//   GET  /social/graph/me/friends the token's friends
//   POST /social/graph/me/apprequests  an app request, recorded
//   GET  /social/graph/<id>/picture    redirects to /social/pictures/<id>.png
//
// docs/social-network.md describes every answer.

#include <map>
#include <memory>
#include <string>

#include "qv/server/common/http_server.h"
#include "qv/server/social/dev_social_network.h"

namespace qv::server {

void InstallDevSocialRoutes(HttpRoutes& routes, std::shared_ptr<DevSocialNetwork> network);

// application/x-www-form-urlencoded (a query or a form body) to its fields;
// the first of repeated names wins. A broken escape leaves no fields at all,
// so the request is refused for what it lacks.
std::map<std::string, std::string> ParseForm(const std::string& text);

}  // namespace qv::server
