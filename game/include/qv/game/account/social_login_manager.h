#pragma once
// The login identity: who is logged in, for the whole run of the client. It
// lives on a persistent element so it survives the move from the login scene
// to the main scene. It runs the social and guest logins, the silent re-login
// on later starts, the friends list and the connectivity check.
//
// Every wait for the backend or the social network has a time limit
// (GameSettings::loginWaitSeconds): when it runs out, or a login fails, the
// login buttons come back with an alert, so nobody is left on the loading
// panel.

#include <memory>
#include <string>
#include <vector>

#include "qv/engine/behaviour.h"
#include "qv/game/account/facebook_friend.h"
#include "qv/game/shell/alert_box.h"
#include "qv/platform/backend.h"
#include "qv/platform/picture.h"

namespace qv {

// Alerts of the login.
namespace login_alerts {
inline const AlertTexts kNoInternet{"NO INTERNET!", "لا يوجد اتصال بالانترنت!",
                                    "CHECK INTERNET CONNECTION", "تحقق من اتصالك بالانترنت"};
inline const AlertTexts kTimedOut{"LOGIN FAILED!", "فشل تسجيل الدخول!",
                                  "THE SERVER DID NOT ANSWER IN TIME. PLEASE TRY AGAIN.",
                                  "لم يستجب الخادم في الوقت المحدد. حاول مرة أخرى."};
inline const AlertTexts kRefused{"LOGIN FAILED!", "فشل تسجيل الدخول!",
                                 "THE SERVER DID NOT ACCEPT THIS LOGIN. PLEASE TRY AGAIN.",
                                 "لم يقبل الخادم تسجيل الدخول. حاول مرة أخرى."};
inline const AlertTexts kSocialCancelled{"LOGIN CANCELLED!", "تم إلغاء تسجيل الدخول!",
                                         "THE FACEBOOK LOGIN DID NOT COMPLETE. PLEASE TRY AGAIN.",
                                         "لم يكتمل تسجيل الدخول بفيسبوك. حاول مرة أخرى."};
}  // namespace login_alerts

// Names of the stored settings the login writes.
namespace login_keys {
inline constexpr const char* kFBLogin = "FBLogin";
inline constexpr const char* kGuestLogin = "GuestLogin";
inline constexpr const char* kGuestName = "GuestName";
inline constexpr const char* kEmail = "Email";
inline constexpr const char* kAccessToken = "AT";  // in the protected store only
}  // namespace login_keys

class SocialLoginManager : public Behaviour {
 public:
  const char* TypeName() const override { return "SocialLoginManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void OnDestroy() override;

  void SocialLogin(int socialLogin);
  void FaceBookLogin();
  void ConnectFacebookToBackend();
  void FBReLogin();
  void GuestLogin();
  void GuestReLogin();
  void AwakeBackend();
  bool BackendConnectStatus() const { return backendConnectStatus; }
  bool CheckForInternet();
  std::string GetHtmlFromUri(const std::string& resource);
  void FetchFBProfile();
  void getFBPicture(const std::string& id);
  void GetFBFriends(int calledfrom);
  void GetPlayerStats();
  void SetPlayerStats();
  void FBLoginFromProfileScreen();
  void FBShare();
  // Forgets the player shown by the login (friends, picture, name).
  void ResettingSocialLoginManagerRefs();
  // Deletes every stored key and the token, and forgets the social login.
  void ForgetStoredLogin();

  // The guest name's number: two draws bound a third, each excluding its
  // upper end, so the number lies in 12345..98763.
  int DrawGuestNumber();

  bool backendConnectStatus = false;
  Picture DefaultPlayerImage;
  Picture PlayerImage;
  std::string PlayerName;
  std::string Email;
  std::vector<std::shared_ptr<FacebookFriend>> FaceBookFriends;
  bool IsFB = false;
  bool FromProfileScreen = false;
  std::string newPlayer;
  std::string facebookId;
  std::string PlayerUserId;
  // Whether a login is under way and waits for an answer (a time limit runs).
  bool LoginPending() const { return loginPending_; }

 private:
  Routine ReLoginRoutine();
  Routine WaitThenLogin(int socialLogin);
  // Starts the time limit of one login attempt; answers of older attempts
  // are dropped.
  uint64_t BeginLoginWait();
  bool IsCurrent(uint64_t attempt) const { return loginPending_ && attempt == attempt_; }
  // The login is over: the scene loading starts.
  void LoginSucceeded();
  // The login is over without success: buttons back, alert shown.
  void LoginFailed(const AlertTexts& alert);
  void StartSceneLoading();
  void OnConnectFacebookAnswer(uint64_t attempt, const BackendResponse& r);
  void OnSocialLoginResult(uint64_t attempt, bool loggedIn, const std::string& error,
                           bool cancelled);

  uint64_t attempt_ = 0;
  bool loginPending_ = false;
  RoutineHandle waitRoutine_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
