// Leaving a match and the shell around it: the reset, the leave packet,
// pausing, the back key, the version check, the connectivity page check and
// the Play gate.

#include <gtest/gtest.h>
#include <algorithm>

#include "round_world.h"

namespace qv {
namespace {

using test::RoundDevice;
using test::ScriptGot;

const std::vector<test::Seat> kPair{{"u1", "Ann", 1}, {"u3", "Cal", 3}};

// Each test starts in a two-player match. The hub is declared before the device because members
// are built in that order and destroyed in reverse, so the hub outlives the device that was given
// it.
class MatchEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.loaded);
    dev.cm->Matchround = "B0";
    dev.Join(kPair);
    hub.Send(200, {});
    hub.Send(100, {});
    test::Run({&dev}, 0.05);
  }
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 1};
};

// Values are first moved away from their start, since a field that was never touched would pass
// without being reset. The player list needs no such line because the join in SetUp has filled it.
TEST_F(MatchEnd, EndMatchReturnsEveryPieceOfStateToItsStart) {
  auto* gm = dev.gm;
  dev.cm->Round = "C";
  gm->receivedAlphabets = {1, 2};
  gm->RoundsData = {std::make_shared<Round>(std::string("A"))};
  gm->GamePlaybool = true;
  gm->votes = gm->totalPoints = gm->totalCoins = gm->totalLikes = gm->winTimeCount = 3;
  gm->Round2IFs[1]->SetText("Bear");
  dev.cm->AcceptedRequestUserIds = {"u1"};
  dev.cm->isPlaying = dev.cm->matchMakingStarted = true;
  dev.lfm->PlayButtonGO->SetActive(false);
  gm->EndMatch();
  EXPECT_EQ(dev.cm->Round, "A");
  EXPECT_TRUE(gm->receivedAlphabets.empty());
  EXPECT_TRUE(gm->RoundsData.empty());
  EXPECT_FALSE(gm->GamePlaybool);
  for (int v : {gm->votes, gm->totalPoints, gm->totalCoins, gm->totalLikes, gm->winTimeCount})
    EXPECT_EQ(v, 0);
  for (auto* row : {&gm->Round1IFs, &gm->Round2IFs, &gm->Round3IFs})
    for (auto* f : *row)
      EXPECT_EQ(f->GetText(), "");
  EXPECT_TRUE(dev.sm->rtSessionInfo->rtPlayerList.empty());
  EXPECT_FALSE(dev.sm->GameStarted);
  EXPECT_FALSE(dev.glc->GamePlayLangSelected());
  EXPECT_TRUE(dev.cm->AcceptedRequestUserIds.empty());
  EXPECT_FALSE(dev.cm->isPlaying);
  EXPECT_FALSE(dev.cm->matchMakingStarted);
  EXPECT_TRUE(dev.lfm->PlayButtonGO->ActiveSelf());
  EXPECT_FALSE(gm->Loader_WCS->ActiveSelf());
}

// Packet 400 can reach the script only over the open session, so it has to go out before the relay
// is closed. One such packet at the hub and no connected peers afterwards show that both steps
// happened.
TEST_F(MatchEnd, DisconnectPlayerTellsTheScriptBeforeClosing) {
  dev.gm->DisconnectPlayer();
  auto leaves = ScriptGot(hub, 400, 1);
  ASSERT_EQ(leaves.size(), 1u) << "sent while still connected";
  EXPECT_EQ(leaves[0].data.GetString(1), "B0");
  EXPECT_TRUE(hub.ConnectedPeers().empty());
  EXPECT_EQ(dev.backend->CountOf("endSession"), 1u);
  EXPECT_TRUE(dev.gm->playerDisconnectCalled);
  EXPECT_EQ(dev.gm->AlertMainTextLTR->GetText(), "SERVER ERROR!");
  EXPECT_TRUE(dev.gm->Screens[0]->ActiveSelf());
}

// The checks follow SetPaused with no step in between, so the whole exit has to happen inside the
// pause itself. It also leaves GamePlaying at 1 as a note for the next start.
TEST_F(MatchEnd, PausingDuringRoundBEndsTheMatch) {
  dev.cm->Round = "B";
  dev.gm->totalPoints = 20;
  dev.gm->Round1IFs[1]->SetText("Ant");
  dev.world->SetPaused(true);
  EXPECT_EQ(dev.cm->Round, "A");
  EXPECT_EQ(dev.gm->Round1IFs[1]->GetText(), "");
  EXPECT_EQ(dev.gm->totalPoints, 0);
  EXPECT_EQ(ScriptGot(hub, 400, 1).size(), 1u);
  EXPECT_EQ(dev.backend->disconnectCount, 1);
  EXPECT_TRUE(dev.gm->Screens[0]->ActiveSelf());
  EXPECT_TRUE(dev.gm->AlertBox->ActiveSelf());
  EXPECT_EQ(dev.prefs->GetInt("GamePlaying"), 1);
  // The next start of the game manager tells the player, once.
  dev.gm->OnEnable();
  EXPECT_TRUE(dev.gm->GameDisconnectedPopup->ActiveSelf());
  // Hidden by hand, so the second OnEnable would bring it back if the first had left GamePlaying
  // at 1.
  dev.gm->GameDisconnectedPopup->SetActive(false);
  dev.gm->OnEnable();
  EXPECT_FALSE(dev.gm->GameDisconnectedPopup->ActiveSelf());
}

// The cancel request names the group being waited for, here "A0" from Matchround. The loop answers
// it once with success and once with an error, because the device must give up waiting either way.
TEST(Pause, WhileWaitingForAMatchCancelsIt) {
  for (bool cancelAccepted : {true, false}) {
    test::FakeRelayHub hub;
    RoundDevice dev{hub, 1};
    dev.cm->Matchround = "A0";
    dev.cm->matchMakingStarted = true;
    dev.world->SetPaused(true);
    auto cancels = dev.backend->ArgsOf("requestMatchmaking");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["action"], "cancel");
    EXPECT_EQ(cancels[0]["matchGroup"], "A0");
    EXPECT_EQ(cancels[0]["matchShortCode"], "random_matchmaking");
    EXPECT_EQ(cancels[0]["skill"], 0);
    if (cancelAccepted)
      dev.backend->Answer("requestMatchmaking", test::FakeBackend::Ok());
    else
      dev.backend->AnswerError("requestMatchmaking");
    dev.world->Step();
    // Whatever the answer, the pause ended the match on this device.
    EXPECT_TRUE(dev.gm->playerDisconnectCalled) << cancelAccepted;
    EXPECT_FALSE(dev.cm->matchMakingStarted);
  }
}

// Screens 0, 7 and 8 stay and open a popup, 2 and 5 go back one screen, and 3, 6 and 9 go to
// screen 0. Screen 6 also sends one matchmaking request.
TEST(BackKey, EachScreenHasItsWayBack) {
  struct Case {
    int screen;
    int after;  // screen shown afterwards
    const char* popup;
  };
  for (Case c : {Case{0, 0, "GameExitPopup"},
                 {2, 1, nullptr},
                 {3, 0, nullptr},
                 {5, 4, nullptr},
                 {6, 0, nullptr},
                 {7, 7, "MatchExitPopup"},
                 {8, 8, "MatchExitPopup"},
                 {9, 0, nullptr}}) {
    test::FakeRelayHub hub;
    RoundDevice dev{hub, 1};
    dev.lfm->SwitchScreen(c.screen);
    dev.world->PressBack();
    dev.world->Step();
    EXPECT_EQ(dev.lfm->currentActiveScreen, c.after) << c.screen;
    if (c.popup) {
      EXPECT_TRUE(dev.world->Find(c.popup)->ActiveSelf()) << c.screen;
    }
    EXPECT_EQ(dev.backend->CountOf("requestMatchmaking"), c.screen == 6 ? 1u : 0u) << c.screen;
    // Only the waiting screen leaves at once; the game screens ask first.
    EXPECT_EQ(dev.gm->playerDisconnectCalled, c.screen == 6) << c.screen;
  }
}

TEST(Version, APopupOnlyForAKnownOtherVersion) {
  struct Case {
    WebResponse answer;
    bool popup;
  };
  // 1.0.0 counts as the current version and 1.0.1 as another. An empty version, cut-off JSON, a
  // 503 and a network error tell nothing about the version, so they neither show the popup nor
  // keep Play from going on.
  const std::vector<Case> cases{
      {test::FakeWeb::Ok(R"({"data":{"android":"1.0.1","android_force_update":"0"}})"), true},
      {test::FakeWeb::Ok(R"({"data":{"android":"1.0.0"}})"), false},
      {test::FakeWeb::Ok(R"({"data":{"android":""}})"), false},
      {test::FakeWeb::Ok(R"({"data":)"), false},
      {test::FakeWeb::Ok("busy", 503), false},
      {test::FakeWeb::NetworkError(), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    test::FakeRelayHub hub;
    RoundDevice dev{hub, 1};
    ASSERT_TRUE(dev.web->Answer("/v1/npat/version", cases[i].answer));
    dev.world->Step();
    EXPECT_EQ(dev.gm->VersionUpdatePopup->ActiveSelf(), cases[i].popup) << i;
    const auto& sent = dev.web->Requests();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& r) {
      return r.url == "https://127.0.0.1:4013/v1/npat/version";
    }));
    // Play repeats the check and starts nothing while a newer version exists.
    dev.gm->VersionUpdatePopup->SetActive(false);
    dev.gm->PlayOnline();
    test::Run({&dev}, 3);
    EXPECT_EQ(dev.gm->VersionUpdatePopup->ActiveSelf(), cases[i].popup) << i;
    EXPECT_EQ(dev.lfm->currentActiveScreen == 4, !cases[i].popup) << i;
  }
}

// Five is the lowest balance that gets through: 5 opens screen 4, while 4 stays out and shows the
// alert. The last part keeps the default coins but leaves pings unanswered, which raises a
// different alert.
TEST(Play, NeedsFiveCoins) {
  for (int coins : {5, 4}) {
    test::FakeRelayHub hub;
    RoundDevice dev{hub, 1, coins};
    dev.gm->PlayOnline();
    test::Run({&dev}, 3);
    EXPECT_EQ(dev.lfm->currentActiveScreen == 4, coins == 5);
    EXPECT_EQ(dev.gm->AlertMainTextLTR->GetText() == "NO COINS!", coins == 4);
  }
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 1};
  dev.web->pingsAnswer = false;
  dev.gm->PlayOnline();
  test::Run({&dev}, 3);
  EXPECT_EQ(dev.gm->AlertMainTextLTR->GetText(), "UNSTABLE INTERNET!");
}

// Statuses 200 and 298 pass while 199 and 299 fail, so 299 lies outside the accepted range
// although it is a 2xx code.
TEST(Connectivity, ThePageMustAnswerWellAndShowTheMarkerEarly) {
  struct Case {
    long status;
    size_t markerAt;
    bool up;
  };
  const std::string marker = GameSettings{}.connectivityMarker;
  // The marker has to end within the first 80 characters. If it had 10 characters, a start at 70
  // would fill places 70 to 79 and pass, and a start at 71 would end one past the limit and fail.
  // Using its real length keeps this edge exact if the setting changes.
  for (Case c : {Case{200, 10, true},
                 {298, 10, true},
                 {299, 10, false},
                 {199, 10, false},
                 {200, 80 - marker.size(), true},
                 {200, 81 - marker.size(), false}}) {
    test::FakeRelayHub hub;
    RoundDevice dev{hub, 1};
    dev.web->SetSyncAnswer("connectivity",
                           {c.status, std::string(c.markerAt, ' ') + marker + " rest of page"});
    EXPECT_EQ(dev.gm->CheckInternetConnectivityStatus(), c.up) << c.status << "@" << c.markerAt;
    EXPECT_EQ(dev.gm->AlertMainTextLTR->GetText() == "NO INTERNET!", !c.up);
  }
}

}  // namespace
}  // namespace qv
