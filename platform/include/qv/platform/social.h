#pragma once
// The social network as the game sees it: initialise, activate the app, log
// in with read permissions, the current access token, graph queries and app
// requests. Results arrive on the main thread during Poll(), never inside
// the call that asked for them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

struct SocialAccessToken {
  std::string userId;       // the player's id on the social network
  std::string tokenString;  // a secret: never logged, kept only in the protected store
};

struct SocialLoginResult {
  bool cancelled = false;
  std::string error;  // empty on success; safe to log (never holds the token)
};

struct SocialGraphResult {
  std::string error;  // empty on success
  std::string rawResult;
  nlohmann::json resultDictionary = nlohmann::json::object();
};

struct SocialAppRequestResult {
  bool cancelled = false;
  std::string error;
  std::string requestId;
};

class SocialSdk {
 public:
  using InitCallback = std::function<void()>;
  using LoginCallback = std::function<void(const SocialLoginResult&)>;
  using GraphCallback = std::function<void(const SocialGraphResult&)>;
  using AppRequestCallback = std::function<void(const SocialAppRequestResult&)>;

  virtual ~SocialSdk() = default;
  virtual void Init(InitCallback onInitComplete) = 0;
  virtual bool IsInitialized() const = 0;
  virtual void ActivateApp() = 0;
  virtual void LogInWithReadPermissions(const std::vector<std::string>& permissions,
                                        LoginCallback cb) = 0;
  virtual bool IsLoggedIn() const = 0;
  virtual std::optional<SocialAccessToken> CurrentAccessToken() const = 0;
  // query is a path with its query, e.g. "/me?fields=id,first_name".
  virtual void GraphGet(const std::string& query, GraphCallback cb) = 0;
  virtual void AppRequest(const std::string& message, const std::string& title,
                          AppRequestCallback cb) = 0;
  // Forgets the token held in memory.
  virtual void LogOut() = 0;
  virtual void Poll() {}
};

}  // namespace qv
