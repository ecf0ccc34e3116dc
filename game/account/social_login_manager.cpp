/*
 * Signs the player in through the social network or as a guest, and repeats a remembered login on
 * a later start. Each login path runs as a numbered attempt under a time limit, and backend
 * answers are dropped once their attempt is no longer current. Attempts end in LoginSucceeded,
 * which asks the login scene to load the main one, or LoginFailed, which brings back the login
 * buttons and an alert; a social login from the profile screen reloads the current scene instead.
 * Service callbacks that use this object hold a copy of alive_ and test it first.
 */
#include "qv/game/account/social_login_manager.h"

#include <spdlog/spdlog.h>

#include "qv/engine/world.h"
#include "qv/game/account/login_sounds.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_assining.h"
#include "qv/game/match/game_manager.h"
#include "qv/platform/json.h"
#include "qv/protocol/backend_names.h"

namespace qv {

namespace {
// The key is the same for every instance, so whoever removes it removes the listener of whichever
// instance added it. OnDestroy depends on this.
constexpr const char* kSubscription = "SocialLoginManager";
const std::vector<std::string> kReadPermissions{"public_profile", "email", "user_friends"};
}  // namespace

// An empty image name leaves DefaultPlayerImage as it was, so the field can stay unset.
// OnConnectFacebookAnswer later copies it into PlayerImage.
void SocialLoginManager::Bind(Binder& b) {
  std::string image;
  b.Value("DefaultPlayerImage", image);
  if (!image.empty())
    DefaultPlayerImage = AssetPicture(image);
}

void SocialLoginManager::Awake() {
  // An instance that fails to claim the slot stops here. It neither becomes persistent nor
  // subscribes, so it has nothing to undo apart from alive_.
  if (!world().ClaimInstance(this))
    return;
  world().DontDestroyOnLoad(gameObject());
  FaceBookFriends.clear();
  BackendService* backend = world().services().backend.get();
  // A transport that came up before we listened reports no change: start
  // from what it says now.
  backendConnectStatus = backend->IsAvailable();
  // Removing the key before adding it keeps one listener under this name if an earlier one is
  // still registered on the backend service.
  backend->isAvailable.Remove(kSubscription);
  // The lambda holds its own copy of the shared flag, so it can still read it after the manager is
  // gone and then leaves "this" alone.
  backend->isAvailable.Add(kSubscription, [this, alive = alive_](bool available) {
    if (*alive)
      backendConnectStatus = available;
  });
}

void SocialLoginManager::OnDestroy() {
  *alive_ = false;
  // The flag above is cleared for any instance, but only the claimed one may unsubscribe. A
  // duplicate being destroyed would otherwise cut off the connection updates of the instance that
  // stays.
  if (world().Get<SocialLoginManager>() != this)
    return;
  world().services().backend->isAvailable.Remove(kSubscription);
}

// --- time limits ---------------------------------------------------------

uint64_t SocialLoginManager::BeginLoginWait() {
  // The number is raised before the timer is set, so callbacks of an earlier attempt carry a lower
  // one. If attempt 1 is replaced by attempt 2, the timer of attempt 1 still fires, but it asks
  // about 1 and not about the newer login.
  ++attempt_;
  loginPending_ = true;
  uint64_t attempt = attempt_;
  double limit = world().services().settings.loginWaitSeconds;
  Invoke(limit, [this, attempt] {
    if (!IsCurrent(attempt))
      return;
    spdlog::warn("login: no answer within {} s; back to the login buttons",
                 world().services().settings.loginWaitSeconds);
    LoginFailed(login_alerts::kTimedOut);
  });
  return attempt;
}

// Common end of the logins that lead to the main scene. It closes the attempt and stops the
// routine that was waiting for the connection before the scene change begins.
void SocialLoginManager::LoginSucceeded() {
  loginPending_ = false;
  if (waitRoutine_)
    StopCoroutine(waitRoutine_);
  StartSceneLoading();
}

void SocialLoginManager::LoginFailed(const AlertTexts& alert) {
  loginPending_ = false;
  // Stops the routine that may still be waiting for the backend; left running, it would start a
  // login after the player was told this one failed. The handle is then cleared because it no
  // longer names a running routine.
  StopAllCoroutines();
  waitRoutine_ = {};
  // The login screen takes the alert when it exists, since it also has buttons to restore.
  // Otherwise a login begun inside the game reports through the GameManager, and with neither
  // present the failure shows nothing.
  if (auto* login = world().Get<SocialLoginAssining>()) {
    login->ShowLoginButtons();
    login->ShowAlert(alert);
  } else if (auto* gm = world().Get<GameManager>()) {
    gm->ShowAlert(alert);
  }
}

void SocialLoginManager::StartSceneLoading() {
  if (auto* login = world().Get<SocialLoginAssining>())
    login->StartLoadingMainScene();
}

// --- entry points --------------------------------------------------------

void SocialLoginManager::AwakeBackend() {
  // The limit starts before the routine does, so time spent waiting for the backend connection
  // counts towards it.
  BeginLoginWait();
  waitRoutine_ = StartCoroutine(ReLoginRoutine());
}

// Picks the silent login from the stored flags. A successful social login deletes the guest flag
// and a successful guest login deletes the social one, so normally at most one branch runs. Each
// waits for the connection first, because its request goes to the backend.
Routine SocialLoginManager::ReLoginRoutine() {
  auto& prefs = *world().services().prefs;
  if (prefs.GetInt(login_keys::kFBLogin) == 1) {
    co_await WaitUntil([this] { return backendConnectStatus; });
    SocialSdk* sdk = world().services().socialSdk.get();
    // An SDK that is already up goes through the normal permission login. Otherwise FBReLogin
    // sends the stored token once Init calls back.
    if (sdk->IsInitialized()) {
      sdk->ActivateApp();
      ConnectFacebookToBackend();
    } else {
      // The silent re-login needs only the stored token, not a logged-in SDK.
      sdk->Init([this, alive = alive_] {
        if (*alive)
          FBReLogin();
      });
    }
  }
  if (prefs.GetInt(login_keys::kGuestLogin) == 1) {
    co_await WaitUntil([this] { return backendConnectStatus; });
    GuestReLogin();
  }
}

void SocialLoginManager::SocialLogin(int socialLogin) {
  if (auto* login = world().Get<SocialLoginAssining>())
    PlayLoginSound(world(), "Click", login->ButtonClickSound);
  // 1 is the social login and 3 the guest login. Other values play the click and do nothing more,
  // so they open no attempt and start no timer.
  if (socialLogin != 1 && socialLogin != 3)
    return;
  BeginLoginWait();
  waitRoutine_ = StartCoroutine(WaitThenLogin(socialLogin));
}

// Holds the chosen login back until the backend is connected. The attempt opened by SocialLogin is
// still pending at that point, so the login joins it and does not start a second time limit.
Routine SocialLoginManager::WaitThenLogin(int socialLogin) {
  co_await WaitUntil([this] { return backendConnectStatus; });
  if (socialLogin == 1)
    FaceBookLogin();
  else
    GuestLogin();
}

// --- social login --------------------------------------------------------

void SocialLoginManager::FaceBookLogin() {
  SocialSdk* sdk = world().services().socialSdk.get();
  // From the profile screen no attempt is open yet, so one starts here. When WaitThenLogin calls,
  // the running attempt and its remaining time are kept.
  if (!loginPending_)
    BeginLoginWait();
  if (sdk->IsInitialized()) {
    sdk->ActivateApp();
    ConnectFacebookToBackend();
  } else {
    sdk->Init([this, alive = alive_] {
      if (*alive)
        ConnectFacebookToBackend();
    });
  }
}

void SocialLoginManager::ConnectFacebookToBackend() {
  SocialSdk* sdk = world().services().socialSdk.get();
  // Without an initialised SDK the call goes round through FaceBookLogin, whose Init callback
  // comes back to this method.
  if (!sdk->IsInitialized()) {
    FaceBookLogin();
    return;
  }
  sdk->ActivateApp();
  // The number is fixed before the SDK dialog opens, so an answer given after the time limit or
  // after a newer login can be told apart from the current one.
  uint64_t attempt = loginPending_ ? attempt_ : BeginLoginWait();
  sdk->LogInWithReadPermissions(
      kReadPermissions, [this, alive = alive_, attempt](const SocialLoginResult& result) {
        if (!*alive)
          return;
        SocialSdk* s = world().services().socialSdk.get();
        OnSocialLoginResult(attempt, s->IsLoggedIn() && result.error.empty(), result.error,
                            result.cancelled);
      });
}

// Turns the SDK's answer into a backend login. Being logged in is not enough: a missing or empty
// token also ends in LoginFailed, because the token is what the backend is asked to accept.
void SocialLoginManager::OnSocialLoginResult(uint64_t attempt, bool loggedIn,
                                             const std::string& error, bool cancelled) {
  if (!IsCurrent(attempt))
    return;
  SocialSdk* sdk = world().services().socialSdk.get();
  std::optional<SocialAccessToken> token = sdk->CurrentAccessToken();
  if (!loggedIn || !token || token->tokenString.empty()) {
    spdlog::info("login: social login did not complete{}: {}", cancelled ? " (cancelled)" : "",
                 error);
    LoginFailed(login_alerts::kSocialCancelled);
    return;
  }
  facebookId = token->userId;
  // Stored before the backend has answered, for FBReLogin to read on a later start. The flag that
  // triggers the re-login is written only after the backend accepts, so a refused token does not
  // cause one by itself.
  world().services().secrets->Set(login_keys::kAccessToken, token->tokenString);
  auto* backend = world().services().backend.get();
  backend->connectFacebook(token->tokenString, false, true,
                           [this, alive = alive_, attempt](const BackendResponse& r) {
                             if (*alive)
                               OnConnectFacebookAnswer(attempt, r);
                           });
}

void SocialLoginManager::OnConnectFacebookAnswer(uint64_t attempt, const BackendResponse& r) {
  if (!IsCurrent(attempt))
    return;
  if (r.hasErrors) {
    spdlog::info("login: the backend refused the social login: {}", r.errors.dump());
    LoginFailed(login_alerts::kRefused);
    return;
  }
  auto& prefs = *world().services().prefs;
  std::string userId = JsonText(JsonAt(r.data, "userId"));
  std::string displayName = JsonText(JsonAt(r.data, "displayName"));
  // Dropping the guest flag and setting the social one together keeps ReLoginRoutine from running
  // both logins on the next start.
  if (prefs.HasKey(login_keys::kGuestLogin))
    prefs.DeleteKey(login_keys::kGuestLogin);
  prefs.SetString(login_keys::kGuestName, displayName);
  prefs.SetInt(login_keys::kFBLogin, 1);
  prefs.Save();
  PlayerUserId = userId;
  IsFB = true;
  // The default goes in before the download is requested, so a picture that fails to arrive leaves
  // the default in place and not the image of a former player.
  PlayerImage = DefaultPlayerImage;
  PlayerName = displayName;
  getFBPicture(facebookId);
  GetFBFriends(1);
  FetchFBProfile();
  GetPlayerStats();
  newPlayer = JsonText(JsonAt(r.data, proto::backend::key::kNewPlayer));

  // This path skips LoginSucceeded, which would load the main scene, so it has to close the
  // attempt itself. The profile is filled in first and then the current scene is loaded again.
  if (FromProfileScreen) {
    loginPending_ = false;
    if (auto* pm = world().Get<ProfileManager>()) {
      pm->checkFbStatus();
      pm->Player->UserId = userId;
      pm->Player->Name = displayName;
      pm->ProfileFill();
    }
    if (!world().CurrentScene().empty())
      world().LoadScene(world().CurrentScene());
    return;
  }
  LoginSucceeded();
}

// Logs in with the stored token and no dialog, in two nested requests: connectFacebook gives the
// display name, then getAccountDetails gives the user id and the external "FB" id. The fields are
// set and success is reported only after the second answer, and a refusal of either ends the
// attempt.
void SocialLoginManager::FBReLogin() {
  uint64_t attempt = loginPending_ ? attempt_ : BeginLoginWait();
  std::string token = world().services().secrets->Get(login_keys::kAccessToken).value_or("");
  auto* backend = world().services().backend.get();
  backend->connectFacebook(
      token, std::nullopt, std::nullopt, [this, alive = alive_, attempt](const BackendResponse& r) {
        if (!*alive || !IsCurrent(attempt))
          return;
        if (r.hasErrors) {
          spdlog::info("login: silent social re-login refused: {}", r.errors.dump());
          LoginFailed(login_alerts::kRefused);
          return;
        }
        std::string displayName = JsonText(JsonAt(r.data, "displayName"));
        auto* b = world().services().backend.get();
        b->getAccountDetails([this, alive, attempt, displayName](const BackendResponse& details) {
          if (!*alive || !IsCurrent(attempt))
            return;
          if (details.hasErrors) {
            spdlog::info("login: account details refused: {}", details.errors.dump());
            LoginFailed(login_alerts::kRefused);
            return;
          }
          PlayerName = displayName;
          facebookId = JsonText(JsonAt(details.data, proto::backend::key::kExternalIds, "FB"));
          PlayerUserId = JsonText(JsonAt(details.data, "userId"));
          getFBPicture(facebookId);
          IsFB = true;
          // The silent path does not call FetchFBProfile, so the address comes from what an
          // earlier login stored.
          Email = world().services().prefs->GetString(login_keys::kEmail);
          GetFBFriends(1);
          LoginSucceeded();
        });
        // Sent right after the details request without waiting for it, so the two answers may
        // arrive in either order.
        GetPlayerStats();
      });
}

// --- guest login ---------------------------------------------------------

int SocialLoginManager::DrawGuestNumber() {
  Random& random = *world().services().random;
  int a = random.Range(12345, 54321);
  int b = random.Range(54321, 98765);
  return random.Range(a, b);
}

void SocialLoginManager::GuestLogin() {
  uint64_t attempt = loginPending_ ? attempt_ : BeginLoginWait();
  std::string name = "Guest " + std::to_string(DrawGuestNumber());
  world().services().backend->authenticateDevice(
      name, [this, alive = alive_, attempt](const BackendResponse& r) {
        if (!*alive || !IsCurrent(attempt))
          return;
        if (r.hasErrors) {
          spdlog::info("login: guest sign-in refused: {}", r.errors.dump());
          LoginFailed(login_alerts::kRefused);
          return;
        }
        auto& prefs = *world().services().prefs;
        PlayerName = JsonText(JsonAt(r.data, "displayName"));
        PlayerUserId = JsonText(JsonAt(r.data, "userId"));
        IsFB = false;
        prefs.SetString(login_keys::kEmail, "");
        // Mirror of the social case: the other login's flag is removed before this one is set, so
        // the next start finds a single flag.
        if (prefs.HasKey(login_keys::kFBLogin))
          prefs.DeleteKey(login_keys::kFBLogin);
        prefs.SetInt(login_keys::kGuestLogin, 1);
        // The name in the backend's answer is stored, not the one drawn above, and GuestReLogin
        // sends it back on the next start.
        prefs.SetString(login_keys::kGuestName, PlayerName);
        prefs.Save();
        GetPlayerStats();
        LoginSucceeded();
      });
}

// Repeats the device sign-in under the stored guest name. It does not write the guest flag, since
// ReLoginRoutine gets here only when that flag is already 1.
void SocialLoginManager::GuestReLogin() {
  uint64_t attempt = loginPending_ ? attempt_ : BeginLoginWait();
  std::string name = world().services().prefs->GetString(login_keys::kGuestName);
  world().services().backend->authenticateDevice(
      name, [this, alive = alive_, attempt](const BackendResponse& r) {
        if (!*alive || !IsCurrent(attempt))
          return;
        if (r.hasErrors) {
          spdlog::info("login: guest re-login refused: {}", r.errors.dump());
          LoginFailed(login_alerts::kRefused);
          return;
        }
        auto& prefs = *world().services().prefs;
        PlayerUserId = JsonText(JsonAt(r.data, "userId"));
        PlayerName = JsonText(JsonAt(r.data, "displayName"));
        if (prefs.HasKey(login_keys::kFBLogin))
          prefs.DeleteKey(login_keys::kFBLogin);
        IsFB = false;
        prefs.SetString(login_keys::kEmail, "");
        prefs.Save();
        LoginSucceeded();
        GetPlayerStats();
      });
}

// --- connectivity --------------------------------------------------------

std::string SocialLoginManager::GetHtmlFromUri(const std::string& resource) {
  WebRequests* web = world().services().web.get();
  SyncWebResult r =
      web->GetSync(resource, world().services().settings.connectivityTimeoutSeconds, 80);
  if (r.status < 200 || r.status > 298)
    return {};
  return r.body.substr(0, 80);
}

// The marker has to lie entirely within the first 80 characters of the page. It must also be
// non-empty, because find locates an empty string at position 0 and any page would then pass.
bool SocialLoginManager::CheckForInternet() {
  const GameSettings& s = world().services().settings;
  std::string html = GetHtmlFromUri(s.connectivityPageUrl);
  return !html.empty() && !s.connectivityMarker.empty() &&
         html.find(s.connectivityMarker) != std::string::npos;
}

// --- profile, picture, friends -------------------------------------------

void SocialLoginManager::FetchFBProfile() {
  SocialSdk* sdk = world().services().socialSdk.get();
  sdk->GraphGet("/me?fields=id,first_name,last_name,email",
                [this, alive = alive_](const SocialGraphResult& r) {
                  if (!*alive)
                    return;
                  auto& prefs = *world().services().prefs;
                  const Json& email = JsonAt(r.resultDictionary, "email");
                  // An error, a missing field and a null all lead to a blank stored address, so an
                  // older player's address is not kept in the preferences.
                  if (r.error.empty() && JsonHas(r.resultDictionary, "email") && !email.is_null()) {
                    Email = JsonText(email);
                    prefs.SetString(login_keys::kEmail, Email);
                  } else {
                    prefs.SetString(login_keys::kEmail, "");
                  }
                  prefs.Save();
                });
}

void SocialLoginManager::getFBPicture(const std::string& id) {
  auto* web = world().services().web.get();
  std::string url = SocialPictureUrl(world().services().settings.socialPictureUrl, id);
  if (url.empty())
    return;
  web->DownloadPicture(url, [this, alive = alive_](const WebResponse& r, Picture picture) {
    if (!*alive)
      return;
    // A failed download only logs and leaves PlayerImage as it was; the login does not depend on
    // it.
    if (r.Failed() || !picture) {
      spdlog::info("login: the player's picture did not arrive: {}", r.error);
      return;
    }
    PlayerImage = picture;
    if (FromProfileScreen) {
      if (auto* pm = world().Get<ProfileManager>())
        pm->ShowPicture(picture);
    }
  });
}

// Empties the list at once and refills it when the answer comes, so readers see no friends in
// between. The argument serves only to mark the caller in the log.
void SocialLoginManager::GetFBFriends(int calledfrom) {
  FaceBookFriends.clear();
  BackendService* backend = world().services().backend.get();
  backend->listGameFriends([this, alive = alive_, calledfrom](const BackendResponse& r) {
    if (!*alive)
      return;
    if (r.hasErrors) {
      spdlog::info("friends: list refused ({}): {}", calledfrom, r.errors.dump());
      return;
    }
    const Json& friends = JsonAt(r.data, "friends");
    auto* web = world().services().web.get();
    const std::string& pictureBase = world().services().settings.socialPictureUrl;
    for (size_t i = 0; i < JsonCount(friends); ++i) {
      const Json& f = JsonAt(friends, i);
      const Json& fb = JsonAt(f, proto::backend::key::kExternalIds, "FB");
      // The first entry without a social id ends the list, not just that entry. Of three friends
      // where the second has none, only the first is kept.
      if (fb.is_null()) {
        spdlog::info("friends: entry {} has no social id; the list ends there", i);
        break;
      }
      auto entry = std::make_shared<FacebookFriend>();
      entry->Name = JsonText(JsonAt(f, "displayName"));
      entry->FBID = JsonText(fb);
      entry->UserID = JsonText(JsonAt(f, "id"));
      entry->isOnline = JsonAt(f, "online").is_boolean() && JsonAt(f, "online").get<bool>();
      entry->GetFBFriendsPictureLocal(*web, pictureBase);
      FaceBookFriends.push_back(std::move(entry));
    }
  });
}

// --- statistics ----------------------------------------------------------

void SocialLoginManager::GetPlayerStats() {
  BackendService* backend = world().services().backend.get();
  // The error flag is not read: an answer without the statistics simply
  // stops at its first missing field.
  backend->logEvent(proto::backend::event::kLoadPlayerStats, Json::object(),
                    [this, alive = alive_](const BackendResponse& r) {
                      if (!*alive)
                        return;
                      // Looked up when the answer arrives, not when the request is sent, so after
                      // a scene change the data goes to the ProfileManager present then, or
                      // nowhere if there is none.
                      if (auto* pm = world().Get<ProfileManager>())
                        pm->OnPlayerStatsLoaded(JsonAt(r.data, proto::backend::key::kScriptData,
                                                       proto::backend::key::kPlayerData));
                    });
}

void SocialLoginManager::SetPlayerStats() {
  if (auto* pm = world().Get<ProfileManager>())
    pm->SavePlayerStats();
}

// --- profile screen ------------------------------------------------------

void SocialLoginManager::FBLoginFromProfileScreen() {
  // Set before the login starts, because the backend and picture callbacks read it to choose the
  // profile screen's path.
  FromProfileScreen = true;
  FaceBookLogin();
}

void SocialLoginManager::FBShare() {
  SocialSdk* sdk = world().services().socialSdk.get();
  // The callback captures nothing from this object, so it needs no alive_ test.
  sdk->AppRequest("Hey! Come and play this awesome game!", "QUORVELA",
                  [](const SocialAppRequestResult& r) {
                    if (!r.error.empty() || r.cancelled)
                      spdlog::info("share: app request not sent: {}", r.error);
                  });
}

// Clears only what is displayed: friends, picture and name. The identity and the stored login
// stay; ForgetStoredLogin handles those.
void SocialLoginManager::ResettingSocialLoginManagerRefs() {
  FaceBookFriends.clear();
  PlayerImage = nullptr;
  PlayerName.clear();
}

void SocialLoginManager::ForgetStoredLogin() {
  auto& services = world().services();
  // The backend forgets the session too, or a reconnect would resume it.
  if (services.backend)
    services.backend->endSession([](const BackendResponse&) {});
  // This removes everything in the preferences, not just the login keys. With the flags gone,
  // ReLoginRoutine finds no login to repeat.
  services.prefs->DeleteAll();
  services.prefs->Save();
  services.secrets->DeleteAll();
  if (services.socialSdk)
    services.socialSdk->LogOut();
  IsFB = false;
  facebookId.clear();
  PlayerUserId.clear();
  Email.clear();
  newPlayer.clear();
}

}  // namespace qv
