#pragma once
// The game's social SDK over OAuth 2.0 for native apps: the authorization
// code grant with PKCE (S256) and a loopback redirect. The login page opens
// in the browser (Device::OpenUrl) and sends the browser back to a one-shot
// listener on 127.0.0.1; on the development network a named account can
// consent without a browser, which still runs the whole code, verifier and
// token exchange. Graph queries and app requests go through WebRequests.
//
// Everything runs on the main thread: Poll() moves the listener on and
// delivers every result; nothing calls back inside the call that asked.
// The access token lives in memory only; the game keeps it in the protected
// store, from which Init() picks it up again on a later start.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv/net/loopback_listener.h"
#include "qv/platform/device.h"
#include "qv/platform/key_value_store.h"
#include "qv/platform/settings.h"
#include "qv/platform/social.h"
#include "qv/platform/web.h"

namespace qv {

struct OAuthSocialOptions {
  std::string appId = "quorvela-dev";
  std::string authorizeUrl = "http://127.0.0.1:4011/social/authorize";
  std::string tokenUrl = "http://127.0.0.1:4011/social/token";
  std::string graphUrl = "http://127.0.0.1:4011/social/graph";
  // Non-empty: the development network's account that consents at once.
  std::string devAccount;
  // A login nobody finishes in the browser ends as cancelled.
  double loginTimeoutSeconds = 300;
  // Seconds on a steady clock; tests may step their own.
  std::function<double()> clock;

  static OAuthSocialOptions FromSettings(const GameSettings& settings);
};

class OAuthSocialSdk : public SocialSdk {
 public:
  // web and device must outlive the SDK. tokenStore (may be null) is where
  // the game keeps the token under tokenKey; Init() reads it, never writes.
  OAuthSocialSdk(OAuthSocialOptions options, WebRequests& web, Device& device,
                 const ProtectedStore* tokenStore = nullptr, std::string tokenKey = "AT");
  ~OAuthSocialSdk() override;

  void Init(InitCallback onInitComplete) override;
  bool IsInitialized() const override { return initialized_; }
  void ActivateApp() override {}
  void LogInWithReadPermissions(const std::vector<std::string>& permissions,
                                LoginCallback cb) override;
  bool IsLoggedIn() const override { return token_.has_value(); }
  std::optional<SocialAccessToken> CurrentAccessToken() const override { return token_; }
  void GraphGet(const std::string& query, GraphCallback cb) override;
  void AppRequest(const std::string& message, const std::string& title,
                  AppRequestCallback cb) override;
  void LogOut() override;
  void Poll() override;

  // The redirect address of the login under way (empty when none): tests
  // play the browser with it.
  std::string PendingRedirectUri() const;

 private:
  struct PendingLogin {
    LoginCallback cb;
    std::string verifier;
    std::string state;
    std::string redirectUri;
    double deadline = 0;
    bool exchanging = false;  // the code arrived, the token is being fetched
  };
  double Now() const;
  void Later(std::function<void()> fn);
  void FinishLogin(SocialLoginResult result);
  void OnRedirect(const LoopbackListener::Request& request);
  void ExchangeCode(const std::string& code);

  OAuthSocialOptions options_;
  WebRequests& web_;
  Device& device_;
  const ProtectedStore* tokenStore_;
  std::string tokenKey_;
  bool initialized_ = false;
  bool initializing_ = false;
  std::optional<SocialAccessToken> token_;
  std::optional<PendingLogin> login_;
  LoopbackListener listener_;
  std::deque<std::function<void()>> ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Exposed for tests: the PKCE pieces.
namespace oauth {
std::string RandomUrlSafe(std::size_t bytes);
std::string S256(const std::string& verifier);
}  // namespace oauth

}  // namespace qv
