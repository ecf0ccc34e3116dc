#pragma once
// The development social network: a handful of accounts with friendships,
// the authorization-code grant with PKCE for native apps, short-lived
// one-time codes, random expiring access tokens, the profile, friends and
// picture answers, and recorded app requests. Nothing here touches a socket
// (dev_social_routes.h puts it on the HTTP listener), and it answers the
// backend's token checks in process.
//
// Codes and tokens are kept only as SHA-256 hashes; none is ever logged.
// Thread-safe: the HTTP listener and the backend's storage thread both call in.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qv/server/social/social_token_checker.h"

namespace qv::server {

struct DevSocialAccount {
  std::string id;  // [a-zA-Z0-9_-], at most 64 characters
  std::string firstName;
  std::string lastName;
  std::string email;  // may be empty: not every account shares one
};

struct DevSocialSettings {
  std::vector<DevSocialAccount> accounts;
  std::vector<std::pair<std::string, std::string>> friendships;
  // Apps allowed to ask for a login.
  std::vector<std::string> clientIds = {"quorvela-dev"};
  int64_t codeLifetimeMs = 60 * 1000;
  int64_t tokenLifetimeMs = int64_t{60} * 24 * 3600 * 1000;
  // Headless clients and tests log in as a named account without a page.
  bool autoConsent = true;
  std::size_t maxPendingCodes = 4096;
  std::size_t maxLiveTokens = 200000;
};

// The six accounts and friendships every development server starts with.
DevSocialSettings DefaultDevSocialSettings();

// base64url (no padding) of SHA-256(verifier): the S256 code challenge.
std::string S256Challenge(const std::string& verifier);

// The login request a client sends to the authorization endpoint.
struct AuthorizeRequest {
  std::string responseType;
  std::string clientId;
  std::string redirectUri;
  std::string state;
  std::string codeChallenge;
  std::string codeChallengeMethod;
};

struct TokenGrant {
  std::string accessToken;
  std::string userId;
  int64_t expiresInSeconds = 0;
};

struct AppRequestRecord {
  std::string id;
  std::string fromId;
  std::string appId;
  std::string message;
  std::string title;
};

// True for http://127.0.0.1:<port>/<path> and nothing else: the loopback
// redirect of a native app.
bool IsLoopbackRedirect(const std::string& uri);

class DevSocialNetwork : public SocialTokenChecker {
 public:
  using ClockMs = std::function<int64_t()>;
  // Throws std::invalid_argument for settings that cannot work (a bad id, a
  // friendship naming an unknown account).
  DevSocialNetwork(DevSocialSettings settings, ClockMs nowMs);

  const DevSocialSettings& Settings() const { return settings_; }
  const DevSocialAccount* FindAccount(const std::string& id) const;
  std::vector<std::string> FriendsOf(const std::string& id) const;

  // Empty when the request may go on to consent; otherwise why not.
  std::string CheckAuthorize(const AuthorizeRequest& request) const;
  // The account agreed: a fresh code, and the address to send the browser
  // to (redirect_uri with code and state). nullopt for a bad request or an
  // unknown account.
  std::optional<std::string> Consent(const AuthorizeRequest& request, const std::string& accountId);
  // Trades a code for a token. The code is spent by the first attempt,
  // whatever its outcome. The error is an OAuth error code.
  std::variant<TokenGrant, std::string> ExchangeCode(const std::string& code,
                                                     const std::string& codeVerifier,
                                                     const std::string& redirectUri,
                                                     const std::string& clientId);

  // The account and app of a live token.
  struct TokenOwner {
    std::string accountId;
    std::string appId;
  };
  std::optional<TokenOwner> Owner(const std::string& accessToken);
  std::optional<SocialIdentity> Check(const std::string& accessToken) override;

  std::string RecordAppRequest(const TokenOwner& from, const std::string& message,
                               const std::string& title);
  std::vector<AppRequestRecord> AppRequests() const;

  // The account's picture (PNG), made at start; empty for an unknown id.
  const std::string& Picture(const std::string& id) const;

 private:
  struct PendingCode {
    std::string accountId;
    std::string clientId;
    std::string redirectUri;
    std::string challenge;
    int64_t expiresAtMs = 0;
  };
  struct LiveToken {
    TokenOwner owner;
    int64_t expiresAtMs = 0;
  };
  void DropExpired(int64_t now);

  DevSocialSettings settings_;
  ClockMs nowMs_;
  std::map<std::string, DevSocialAccount> accounts_;
  std::map<std::string, std::vector<std::string>> friends_;
  std::map<std::string, std::string> pictures_;
  mutable std::mutex mutex_;
  std::map<std::string, PendingCode> codes_;  // by hash
  std::map<std::string, LiveToken> tokens_;   // by hash
  std::vector<AppRequestRecord> appRequests_;
  uint64_t nextRequest_ = 1;
};

}  // namespace qv::server
