#pragma once
// The backend's social operations: connectFacebook (sign in, link a guest or
// create a player from a social access token the backend checks itself) and
// listGameFriends (the player's social friends who play, with their online
// flags). getAccountDetails stays the core's: it already answers the
// external ids.

#include <cstddef>
#include <string>

#include "qv/server/backend/backend.h"
#include "qv/server/social/social_token_checker.h"

namespace qv::server {

struct AccountOpsOptions {
  // The app whose tokens we accept: a token the network issued to another
  // app is refused, or any app's login would open our accounts.
  std::string appId = "quorvela-dev";
  std::size_t maxFriends = 500;
  std::size_t maxDisplayNameBytes = 64;
};

// Registers the operations on core (replacing the core's placeholder
// connectFacebook). checker must outlive core.
void InstallAccountOps(BackendCore& core, SocialTokenChecker& checker,
                       AccountOpsOptions options = {});

}  // namespace qv::server
