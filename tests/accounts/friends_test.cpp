// The main scene's account parts: the new social player's coins, the
// friends list and the invite list.

#include <gtest/gtest.h>

#include "account_world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"

namespace qv::test {
namespace {

using nlohmann::json;

// The newPlayer text is a one-time ticket: AssignPlayerData() pays ten coins while it is True and
// sets it to False, so a second call pays nothing.
TEST(NewSocialPlayer, GetsTenCoinsOnce) {
  Device device;
  AccountWorld w(device);
  ASSERT_TRUE(w.Load("SocialLoginScene"));
  w.world->Step();
  auto* slm = w.world->Get<SocialLoginManager>();
  // Set by hand, since no login runs here. The manager must survive the change to MainScene,
  // because the same pointer is read again below.
  slm->newPlayer = "True";
  ASSERT_TRUE(w.Load("MainScene"));
  w.world->Step();
  auto* pm = w.world->Get<ProfileManager>();
  ASSERT_NE(pm, nullptr);
  // Measured after the scene has started, so the test does not depend on the number of coins a
  // profile begins with.
  int before = pm->playerStats->playerCoins;
  pm->AssignPlayerData();
  EXPECT_EQ(pm->playerStats->playerCoins, before + 10);
  EXPECT_EQ(slm->newPlayer, "False");
  pm->AssignPlayerData();
  EXPECT_EQ(pm->playerStats->playerCoins, before + 10);
}

// Even numbers are online: Friend(2) is, Friend(1) is not. Without the FB id the externalIds
// object is still present, but empty.
json Friend(int i, bool withFb = true) {
  json f = {{"id", "u-" + std::to_string(i)},
            {"displayName", "Friend " + std::to_string(i)},
            {"online", i % 2 == 0}};
  f["externalIds"] = withFb ? json{{"FB", "fb-" + std::to_string(i)}} : json::object();
  return f;
}

// Goes through the login scene before the main scene, because the SocialLoginManager that holds
// the friends is picked up there.
struct FriendsScene {
  explicit FriendsScene(json friends) : w(device) {
    // Both answers are registered before any scene loads, so no request can come too early for
    // them.
    w.backend->AutoAnswer("listGameFriends", FakeBackend::Ok({{"friends", std::move(friends)}}));
    w.web->AutoAnswer("/picture", FakeWeb::Ok("png"), AssetPicture("friend.png"));
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and a constructor
    // does not allow that.
    EXPECT_TRUE(w.Load("SocialLoginScene"));
    w.world->Step();
    slm = w.world->Get<SocialLoginManager>();
    EXPECT_TRUE(w.Load("MainScene"));
    w.world->Step();
    lfm = w.world->Get<LittleFunctionsManager>();
    cm = w.world->Get<ChallengeManager>();
  }
  void Load() {
    lfm->LoadFBFriends();
    w.world->Step();
    w.world->Step();
  }
  Element* Holder() { return w.world->Find("FbFriendsInviteHolder"); }
  // Must stay above w: members are built in declaration order, and w binds references to this
  // device's stores.
  Device device;
  AccountWorld w;
  SocialLoginManager* slm = nullptr;
  LittleFunctionsManager* lfm = nullptr;
  ChallengeManager* cm = nullptr;
};

TEST(FriendsList, FillsInOrderWithPicturesAndStopsAtAnEntryWithoutSocialId) {
  FriendsScene f(json::array({Friend(1), Friend(2), Friend(3, false), Friend(4)}));
  f.Load();
  // Friend 3 has no FB id and ends the filling, so friend 4 is left out although its entry is
  // complete: two of four remain.
  ASSERT_EQ(f.slm->FaceBookFriends.size(), 2u);
  EXPECT_EQ(f.slm->FaceBookFriends[0]->Name, "Friend 1");
  EXPECT_EQ(f.slm->FaceBookFriends[1]->UserID, "u-2");
  EXPECT_TRUE(f.slm->FaceBookFriends[1]->isOnline);
  EXPECT_EQ(f.slm->FaceBookFriends[1]->FBID, "fb-2");
  ASSERT_TRUE(f.slm->FaceBookFriends[0]->ProfilePic);
  // The main scene makes requests of its own (the version check): look for ours.
  bool asked = false;
  for (auto& r : f.w.web->Requests())
    asked = asked || r.url.find("/fb-1/picture?width=240&height=240&type=normal&redirect=true") !=
                         std::string::npos;
  EXPECT_TRUE(asked);
}

// The limit applies to distinct friends, and each opening of the list starts with no picks.
TEST(InviteList, ShowsEveryFriendAndTakesUpToFivePicks) {
  json eight = json::array();
  for (int i = 1; i <= 8; ++i)
    eight.push_back(Friend(i));
  FriendsScene f(eight);
  f.Load();
  auto* lang = f.w.world->Get<GamePlayLanguageController>();
  ASSERT_NE(lang, nullptr);
  // LoadOtherPlayers() needs a chosen match language; without one it shows an error, as the next
  // test checks.
  lang->GamePlayLanguageSelected = true;
  // A leftover pick, to show that opening the list clears the old ones.
  f.cm->InvitePlayers = {"stale"};
  f.lfm->LoadOtherPlayers();
  f.w.world->Step();
  EXPECT_TRUE(f.cm->InvitePlayers.empty());
  ASSERT_EQ(f.Holder()->ChildCount(), 8u);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(f.Holder()->Child(i)->FindDescendant("FriendName")->GetText(),
              "Friend " + std::to_string(i + 1));
  EXPECT_TRUE(f.Holder()->Child(0)->FindDescendant("ProfilePic")->image->picture);

  // Finds the item anew on each press, since the list rebuilds its items when it is opened.
  auto press = [&](size_t i) {
    return f.w.world->Press(f.Holder()->Child(i)->FindDescendant("InviteToggle"));
  };
  ASSERT_TRUE(press(0));
  ASSERT_TRUE(press(0));  // the same friend twice keeps one id
  EXPECT_EQ(f.cm->InvitePlayers, std::vector<std::string>{"u-1"});
  EXPECT_EQ(f.Holder()->Child(0)->FindDescendant("InviteToggleText_EN")->GetText(), "INVITED");
  // Friend 1 is already picked, so indexes 1 to 4 add four more and reach the limit of five.
  for (size_t i = 1; i < 5; ++i)
    press(i);
  ASSERT_EQ(f.cm->InvitePlayers.size(), 5u);
  press(5);  // a sixth pick changes nothing
  EXPECT_EQ(f.cm->InvitePlayers.size(), 5u);
  EXPECT_EQ(f.Holder()->Child(5)->FindDescendant("InviteToggleText_EN")->GetText(), "INVITE");

  // Opening again empties the picks and rebuilds the items.
  f.lfm->LoadOtherPlayers();
  f.w.world->Step();
  EXPECT_TRUE(f.cm->InvitePlayers.empty());
  EXPECT_EQ(f.Holder()->ChildCount(), 8u);
}

// The friend is loaded and could be listed, so the empty holder comes from the language check and
// not from a lack of friends.
TEST(InviteList, WithoutAMatchLanguageShowsTheError) {
  FriendsScene f(json::array({Friend(1)}));
  f.Load();
  f.lfm->LoadOtherPlayers();
  f.w.world->Step();
  EXPECT_EQ(f.Holder()->ChildCount(), 0u);
  EXPECT_EQ(f.w.Text("AlertMainTextLTR"), "ERROR!");
  EXPECT_EQ(f.w.Text("AlertDescriptionLTR"), "PLEASE SELECT THE LANGUAGE THAT YOU WANT TO PLAY.");
}

}  // namespace
}  // namespace qv::test
