#pragma once
// The backend's social operations: connectFacebook (sign in, link a guest or
// create a player from a social access token the backend checks itself) and
// listGameFriends (the player's social friends who play, with their online
// flags). getAccountDetails stays the core's: it already answers the
// external ids.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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

// A player's social friends: the ids the network listed at the player's last
// social sign-in (empty for a player who has not signed in with it since the
// server started). Callable from any thread.
using SocialFriendsFn = std::function<std::vector<std::string>(const std::string& userId)>;

// Registers the operations on core (replacing the core's placeholder
// connectFacebook). checker must outlive core. Challenges use what it
// returns to tell game friends from strangers.
SocialFriendsFn InstallAccountOps(BackendCore& core, SocialTokenChecker& checker,
                                  AccountOpsOptions options = {});

}  // namespace qv::server
