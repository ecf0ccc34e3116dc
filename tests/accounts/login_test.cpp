// The login scene end to end against doubles: guest and social logins, the
// silent re-login of a later start, the time limits and failure alerts, and
// logging out.

#include <gtest/gtest.h>

#include "account_world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_assining.h"
#include "qv/game/account/social_login_manager.h"

namespace qv::test {
namespace {

using nlohmann::json;

// Echoes the name that was sent, so the name the game ends up with is the one it made up itself.
json GuestAnswer(const json& args) {
  return {{"userId", "u-guest"}, {"displayName", args["displayName"]}, {"newPlayer", true}};
}

// Covers the login and the requests that come with it: the event log and the friends list, both
// answered with empty content.
void AnswerGuests(FakeBackend& b) {
  b.AutoAnswer("authenticateDevice",
               [](const json& args) { return FakeBackend::Ok(GuestAnswer(args)); });
  b.AutoAnswer("logEvent", FakeBackend::Ok({{"scriptData", json::object()}}));
  b.AutoAnswer("listGameFriends", FakeBackend::Ok({{"friends", json::array()}}));
}

// The account details carry the FB id separately from the login answer, which has only the user id
// and the name.
void AnswerSocial(FakeBackend& b, bool newPlayer) {
  b.AutoAnswer(
      "connectFacebook",
      FakeBackend::Ok({{"userId", "u-ada"}, {"displayName", "Ada Dev"}, {"newPlayer", newPlayer}}));
  b.AutoAnswer("getAccountDetails",
               FakeBackend::Ok({{"userId", "u-ada"}, {"externalIds", {{"FB", "fb-ada"}}}}));
  b.AutoAnswer("logEvent", FakeBackend::Ok({{"scriptData", json::object()}}));
  b.AutoAnswer("listGameFriends", FakeBackend::Ok({{"friends", json::array()}}));
}

// No stored text may carry the access token.
void ExpectTokenOnlyProtected(const Device& d, const std::string& token) {
  // Searches inside each value, so a token wrapped in a longer text is found too.
  for (const auto& [k, v] : d.prefs.Strings())
    EXPECT_EQ(v.find(token), std::string::npos) << "plain key " << k << " holds the token";
  // Fatal, because the next line dereferences the value.
  ASSERT_TRUE(d.secrets.Get("AT").has_value());
  EXPECT_EQ(*d.secrets.Get("AT"), token);
}

// The inner block ends the first world before the second one starts on the same device, so only
// stored data can carry the name over.
TEST(GuestLogin, FirstLoginNamesTheGuestAndARestartSignsBackInWithThatName) {
  Device device;
  std::string name;
  {
    // The first two numbers become the bounds for the third: 20000 comes from the range 12345 to
    // 54320, 60000 from 54321 to 98764, and 43210 is then drawn from 20000 to 59999. The name
    // becomes Guest 43210.
    AccountWorld w(device, {20000, 60000, 43210});
    AnswerGuests(*w.backend);
    ASSERT_TRUE(w.Load("SocialLoginScene"));
    w.world->Step();
    ASSERT_TRUE(w.world->Press("GuestLoginButton"));
    EXPECT_TRUE(w.Active("ProfileLoadingGO"));
    EXPECT_FALSE(w.Active("SocialLoginGO"));
    ASSERT_TRUE(w.RunUntilScene("MainScene"));

    auto calls = w.random->RangeCalls();
    // At least three, since other parts of the game may draw numbers as well; only the first three
    // belong to the name.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].minInclusive, 12345);
    EXPECT_EQ(calls[0].maxExclusive, 54321);
    EXPECT_EQ(calls[1].minInclusive, 54321);
    EXPECT_EQ(calls[1].maxExclusive, 98765);
    EXPECT_EQ(calls[2].minInclusive, 20000);
    EXPECT_EQ(calls[2].maxExclusive, 60000);
    name = w.backend->ArgsOf("authenticateDevice").at(0)["displayName"];
    EXPECT_EQ(name, "Guest 43210");
    EXPECT_EQ(device.prefs.GetInt("GuestLogin"), 1);
    EXPECT_FALSE(device.prefs.HasKey("FBLogin"));
    EXPECT_EQ(device.prefs.GetString("GuestName"), name);
    // An absent key would return the fallback x, so this proves that the guest login wrote the
    // key.
    EXPECT_EQ(device.prefs.GetString("Email", "x"), "");
    EXPECT_GE(w.backend->CountOf("logEvent"), 1u);
  }
  // No random numbers are supplied: the name has to come from the store.
  AccountWorld again(device);
  AnswerGuests(*again.backend);
  ASSERT_TRUE(again.Load("SocialLoginScene"));
  again.world->Step();
  // The loading view is up without a button press, because the stored GuestLogin key starts the
  // login.
  EXPECT_TRUE(again.Active("ProfileLoadingGO"));
  ASSERT_TRUE(again.RunUntilScene("MainScene"));
  ASSERT_EQ(again.backend->CountOf("authenticateDevice"), 1u);
  EXPECT_EQ(again.backend->ArgsOf("authenticateDevice")[0]["displayName"], name);
}

// Covers both routes to a social login. The button asks the SDK for permissions and sends its
// token; the later start skips the SDK's login and sends the token kept in the protected store.
TEST(SocialLogin, StoresTheLoginAndKeepsTheTokenOnlyInTheProtectedStore) {
  Device device;
  device.prefs.SetInt("GuestLogin", 1);  // a guest who links a social account
  {
    AccountWorld w(device);
    AnswerSocial(*w.backend, true);
    ASSERT_TRUE(w.Load("SocialLoginScene"));
    // Removed after loading but before the first step, so that no guest re-login runs alongside
    // the button's login.
    device.prefs.DeleteKey("GuestLogin");  // the scene has started: press the button instead
    w.world->Step();
    w.world->Step();
    ASSERT_TRUE(w.world->Press("FacebookLoginButton"));
    ASSERT_TRUE(w.RunUntilScene("MainScene"));

    EXPECT_EQ(w.social->askedPermissions,
              (std::vector<std::string>{"public_profile", "email", "user_friends"}));
    auto args = w.backend->ArgsOf("connectFacebook").at(0);
    EXPECT_EQ(args["accessToken"], w.social->token.tokenString);
    // The button login lets the backend link the social account to the current player, or switch
    // to the account it already belongs to.
    EXPECT_EQ(args["doNotLinkToCurrentPlayer"], false);
    EXPECT_EQ(args["switchIfPossible"], true);
    EXPECT_EQ(device.prefs.GetInt("FBLogin"), 1);
    // The test removed this key itself, so the check is that the social login does not write it
    // back.
    EXPECT_FALSE(device.prefs.HasKey("GuestLogin"));
    // Despite its name, the key also holds the display name of a social player.
    EXPECT_EQ(device.prefs.GetString("GuestName"), "Ada Dev");
    EXPECT_EQ(device.prefs.GetString("Email"), "ada@dev.test");
    ExpectTokenOnlyProtected(device, w.social->token.tokenString);
    auto* slm = w.world->Get<SocialLoginManager>();
    ASSERT_NE(slm, nullptr);
    EXPECT_TRUE(slm->IsFB);
    EXPECT_EQ(slm->facebookId, "fb-ada");
    EXPECT_EQ(slm->PlayerUserId, "u-ada");
  }
  // A later start signs in silently from the stored token, without the SDK's login.
  AccountWorld again(device);
  // This time the backend reports a returning player.
  AnswerSocial(*again.backend, false);
  ASSERT_TRUE(again.Load("SocialLoginScene"));
  ASSERT_TRUE(again.RunUntilScene("MainScene"));
  // No permissions asked means LogInWithReadPermissions() never ran, so this double's
  // CurrentAccessToken() stays empty and the token sent below must come from the device.
  EXPECT_TRUE(again.social->askedPermissions.empty());
  auto args = again.backend->ArgsOf("connectFacebook").at(0);
  EXPECT_EQ(args["accessToken"], "tok-7f3a-very-secret");
  // The silent re-login sends a smaller request than the button does.
  EXPECT_FALSE(args.contains("switchIfPossible"));
  auto* slm = again.world->Get<SocialLoginManager>();
  EXPECT_EQ(slm->facebookId, "fb-ada");
  EXPECT_EQ(slm->PlayerName, "Ada Dev");
  EXPECT_EQ(slm->Email, "ada@dev.test");
}

// A missing email must not stop the login, and the key is written all the same.
TEST(SocialLogin, AProfileWithoutEmailStoresItEmpty) {
  Device device;
  AccountWorld w(device);
  AnswerSocial(*w.backend, false);
  // Replaced before the login, since the double reads the profile only when it delivers the graph
  // answer.
  w.social->profile = {{"id", "fb-ada"}, {"first_name", "Ada"}};
  ASSERT_TRUE(w.Load("SocialLoginScene"));
  w.world->Step();
  ASSERT_TRUE(w.world->Press("FacebookLoginButton"));
  ASSERT_TRUE(w.RunUntilScene("MainScene"));
  EXPECT_TRUE(device.prefs.HasKey("Email"));
  // The fallback x tells a stored value from an absent key.
  EXPECT_EQ(device.prefs.GetString("Email", "x"), "");
  EXPECT_EQ(w.world->Get<SocialLoginManager>()->Email, "");
}

// Every way a login can fail ends on the login buttons with an alert.
struct FailureCase {
  // Shown by SCOPED_TRACE, so a failed expectation names its case.
  const char* name;
  // Runs on the finished world before the scene loads, so the fault is in place from the start.
  std::function<void(AccountWorld&)> arrange;
  const char* button;
  const char* alertTitle;
};

// The cases fail at different points: in the SDK, in the backend's answer, or for want of any
// answer. All must leave the same screen, and only the alert title tells a cancelled login from a
// failed one.
TEST(LoginFailures, BringTheButtonsBackWithAnAlert) {
  // The last case arranges nothing, so its login request stays open and only the game's own time
  // limit can end it.
  const std::vector<FailureCase> cases = {
      {"token refused",
       [](AccountWorld& w) {
         w.backend->AutoAnswer("connectFacebook",
                               FakeBackend::Error({{"code", "DENIED"}, {"message", "bad token"}}));
       },
       "FacebookLoginButton", "LOGIN FAILED!"},
      {"social login cancelled", [](AccountWorld& w) { w.social->cancelLogin = true; },
       "FacebookLoginButton", "LOGIN CANCELLED!"},
      {"guest refused",
       [](AccountWorld& w) { w.backend->AutoAnswer("authenticateDevice", FakeBackend::Error()); },
       "GuestLoginButton", "LOGIN FAILED!"},
      {"backend never comes up", [](AccountWorld& w) { w.backend->SetAvailable(false); },
       "GuestLoginButton", "LOGIN FAILED!"},
      {"backend never answers", [](AccountWorld&) {}, "FacebookLoginButton", "LOGIN FAILED!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case, so that no stored login starts a silent re-login in the next
    // one.
    Device device;
    AccountWorld w(device);
    c.arrange(w);
    ASSERT_TRUE(w.Load("SocialLoginScene"));
    w.world->Step();
    ASSERT_TRUE(w.world->Press(c.button));
    // The bound of 20 has to stay above the game's own time limits, or the cases without an answer
    // would stop before their alert appears.
    ASSERT_TRUE(w.world->AdvanceUntil([&] { return w.Active("AlertBox"); }, 20));
    EXPECT_TRUE(w.Active("SocialLoginGO"));
    EXPECT_FALSE(w.Active("ProfileLoadingGO"));
    EXPECT_EQ(w.Text("AlertMainTextLTR"), c.alertTitle);
    EXPECT_FALSE(w.Text("AlertMainTextRTL").empty());
    // A key left behind by a failed login would start a silent re-login at the next start.
    EXPECT_FALSE(device.prefs.HasKey("FBLogin"));
    EXPECT_EQ(w.world->CurrentScene(), "SocialLoginScene");
    // The buttons work again.
    EXPECT_FALSE(w.world->Get<SocialLoginManager>()->LoginPending());
  }
}

// No button is pressed: the FBLogin key and the stored token start the login when the scene loads.
// A refusal must still bring back the buttons, or the player would be left on the loading view.
TEST(LoginFailures, ASilentReLoginWithAnExpiredTokenEndsOnTheButtons) {
  Device device;
  device.prefs.SetInt("FBLogin", 1);
  device.secrets.Set("AT", "expired-token");
  AccountWorld w(device);
  w.backend->AutoAnswer("connectFacebook", FakeBackend::Error({{"code", "DENIED"}}));
  ASSERT_TRUE(w.Load("SocialLoginScene"));
  ASSERT_TRUE(w.world->AdvanceUntil([&] { return w.Active("AlertBox"); }, 20));
  EXPECT_TRUE(w.Active("SocialLoginGO"));
  EXPECT_FALSE(w.Active("ProfileLoadingGO"));
}

// A connection counts only if the status lies from 200 to 298 and the marker appears within the
// first 80 characters of the page.
TEST(Connectivity, ALoginButtonWithoutConnectionShowsTheAlertAndStays) {
  struct Case {
    long status;
    std::string body;
    bool passes;
  };
  // This marker is 36 characters long. After the six characters of the opening tag it ends at 42,
  // well within 80; after 80 spaces it begins too late.
  const std::string marker = "itemtype=\"http://schema.org/WebPage\"";
  const std::vector<Case> cases = {
      {200, "<html " + marker, true},
      {298, "<html " + marker, true},
      {299, "<html " + marker, false},
      {0, "", false},
      {200, std::string(80, ' ') + marker, false},  // the marker lies past the 80th character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Device device;
    AccountWorld w(device, {}, {c.status, c.body});
    // Answers are ready in every case, so a login that fails to start was stopped by the check and
    // not by a silent backend.
    AnswerGuests(*w.backend);
    ASSERT_TRUE(w.Load("SocialLoginScene"));
    w.world->Step();
    EXPECT_EQ(w.world->Get<SocialLoginManager>()->CheckForInternet(), c.passes);
    ASSERT_TRUE(w.world->Press("GuestLoginButton"));
    // No step lies between the press and these checks: the alert must be up when Press() returns.
    if (!c.passes) {
      EXPECT_TRUE(w.Active("AlertBox"));
      EXPECT_EQ(w.Text("AlertMainTextLTR"), "NO INTERNET!");
      EXPECT_EQ(w.Text("AlertDescriptionRTL"), "تحقق من اتصالك بالانترنت");
      EXPECT_TRUE(w.Active("SocialLoginGO"));
      // The check comes before the login, so nothing was sent.
      EXPECT_EQ(w.backend->CountOf("authenticateDevice"), 0u);
    } else {
      EXPECT_TRUE(w.Active("ProfileLoadingGO"));
    }
  }
}

// Neither login gets an answer here: the test looks at the requests sent, not at how the logins
// end.
TEST(AutoReLogin, BothStoredLoginsRunSocialFirstThenGuest) {
  Device device;
  device.prefs.SetInt("FBLogin", 1);
  device.prefs.SetInt("GuestLogin", 1);
  device.prefs.SetString("GuestName", "Guest 22222");
  device.secrets.Set("AT", "tok");
  AccountWorld w(device);
  ASSERT_TRUE(w.Load("SocialLoginScene"));
  // The social re-login starts first (it initialises the SDK, which answers a
  // frame later); the guest re-login follows without waiting for it.
  ASSERT_TRUE(w.world->AdvanceUntil(
      [&] {
        // Waits for both, since the guest request does not wait for the social one and either
        // count alone would say nothing about the other.
        return w.backend->CountOf("authenticateDevice") > 0 &&
               w.backend->CountOf("connectFacebook") > 0;
      },
      2));
  // The silent route initialises the SDK as well, although it takes the token from the store.
  EXPECT_TRUE(w.social->initialized);
  EXPECT_EQ(w.backend->ArgsOf("connectFacebook")[0]["accessToken"], "tok");
  EXPECT_EQ(w.backend->ArgsOf("authenticateDevice")[0]["displayName"], "Guest 22222");
}

// Logging out clears the device, the manager and the SDK's session, and ends the backend session
// once.
TEST(LogOut, LeavesNoStoredKeyNoTokenAndReturnsToTheLoginScene) {
  Device device;
  AccountWorld w(device);
  AnswerSocial(*w.backend, false);
  ASSERT_TRUE(w.Load("SocialLoginScene"));
  w.world->Step();
  // Stay in this scene after the login: the profile holder joins it here.
  w.world->Get<SocialLoginAssining>()->ProfileLoadingGO_LoadSceneAsync = nullptr;
  // The login scene has no profile holder, so one is added by hand to reach the disconnect
  // button's function.
  Element* holder = w.world->SceneRoot().AddChild("Profile");
  auto owned = std::make_unique<ProfileManager>();
  // Taken before the move: the world owns the behaviour from then on.
  ProfileManager* pm = owned.get();
  w.world->AddBehaviour(holder, std::move(owned));
  ASSERT_TRUE(w.world->Press("FacebookLoginButton"));
  auto* slm = w.world->Get<SocialLoginManager>();
  // Waits until the login is marked as social and nothing is pending, so that logging out does not
  // cross a login still under way.
  ASSERT_TRUE(w.world->AdvanceUntil([&] { return slm->IsFB && !slm->LoginPending(); }, 5));
  ASSERT_TRUE(device.secrets.Get("AT"));
  device.prefs.SetInt("MusicToggle", 1);  // another part's key goes too
  pm->DisconnectButtonFunctionality();
  w.world->Step();
  // The login scene may write its own defaults as it starts; nothing older stays.
  for (const char* key : {"FBLogin", "GuestLogin", "GuestName", "Email", "MusicToggle"})
    EXPECT_FALSE(device.prefs.HasKey(key)) << key;
  // The protected store must be completely empty, whereas the plain store is checked key by key
  // because the reloaded scene may write to it.
  EXPECT_TRUE(device.secrets.Entries().empty());
  EXPECT_FALSE(w.world->services().socialSdk->IsLoggedIn());
  EXPECT_EQ(w.world->CurrentScene(), "SocialLoginScene");
  // The manager outlives the reload, so its fields must be cleared explicitly; a new scene alone
  // would not reset them.
  EXPECT_TRUE(slm->FaceBookFriends.empty());
  EXPECT_TRUE(slm->PlayerName.empty());
  EXPECT_TRUE(w.Active("SocialLoginGO"));
  EXPECT_EQ(w.backend->CountOf("endSession"), 1u);
}

}  // namespace
}  // namespace qv::test
