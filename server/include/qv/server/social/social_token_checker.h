#pragma once
// How the backend learns who a social access token speaks for. The backend
// never trusts a social id sent by a client: it asks the network itself,
// through one of these. The development network answers in process; a real
// network is asked over HTTP (HttpSocialTokenChecker).

#include <optional>
#include <string>
#include <vector>

namespace qv::server {

struct SocialIdentity {
  std::string socialId;
  std::string appId;  // the app the token was issued to
  std::string firstName;
  std::string lastName;
  std::string email;                   // empty when the network gives none
  std::vector<std::string> friendIds;  // the player's friends on the network
  // "First Last", or whichever of the two exists.
  std::string DisplayName() const {
    if (firstName.empty() || lastName.empty())
      return firstName + lastName;
    return firstName + " " + lastName;
  }
};

class SocialTokenChecker {
 public:
  virtual ~SocialTokenChecker() = default;
  // The token's identity, or nullopt for a token the network does not know,
  // has let expire or revoked. Called on the backend's storage thread; it may
  // block for as long as one round trip to the network.
  virtual std::optional<SocialIdentity> Check(const std::string& accessToken) = 0;
};

}  // namespace qv::server
