// Every way out of a match: the back key on each screen of a running or
// finished match, a pause in each round, a lost relay. Each ends in the same
// reset state, and tells the player the right thing once. And the books a
// device keeps once per round, whatever the relay brings.

#include <gtest/gtest.h>

#include "round_world.h"

namespace qv {
namespace {

using test::Ints;
using test::RoundDevice;
using test::ScriptGot;

const std::vector<test::Seat> kPair{{"u1", "Ann", 1}, {"u3", "Cal", 3}};

enum class Way { kBack, kPause, kLostRelay };

struct ExitCase {
  const char* what;
  const char* round;
  int screen;
  bool waiting;  // in the next round's matchmaking
  bool over;     // the device's match has ended (final shown, or out)
  Way way;
  const char* alert;  // title told, or null for none
};

// A device in round "A" that has its letter and paid its fee.
void StartRoundA(test::FakeRelayHub& hub, RoundDevice& dev) {
  dev.Join(kPair);
  hub.Send(200, {});
  hub.Send(100, {});
  test::Run({&dev}, 0.05);
  hub.Send(2, Ints({{1, 0}, {2, 4}}));
  test::Run({&dev}, 0.05);
}

void Leave(test::FakeRelayHub& hub, RoundDevice& dev, Way way) {
  switch (way) {
    case Way::kBack:
      dev.world->PressBack();
      dev.world->Step();
      if (dev.gm->MatchExitPopup->ActiveSelf()) {
        ASSERT_TRUE(dev.world->Press("MatchExitYesButton"));
        dev.world->Step();
      }
      break;
    case Way::kPause:
      dev.world->SetPaused(true);
      dev.world->Step();
      break;
    case Way::kLostRelay:
      // Gone for good: the device tries to get its seat back for the rejoin
      // window, then the match ends.
      hub.RefuseJoins(true);
      hub.Drop(dev.peer);
      test::Run({&dev}, dev.world->services().settings.rejoinWindowSeconds + 5);
      break;
  }
}

TEST(MatchExit, EveryWayOutEndsInTheSameResetState) {
  const std::vector<ExitCase> cases = {
      {"back on the game screen, confirmed", "A", 7, false, false, Way::kBack, "MATCH LEFT"},
      {"back on word checking, confirmed", "B", 8, false, false, Way::kBack, "MATCH LEFT"},
      {"back on round A's winners, confirmed", "A", 9, false, false, Way::kBack, "MATCH LEFT"},
      {"back after round B's winners, confirmed", "B", 10, false, false, Way::kBack, "MATCH LEFT"},
      {"back while waiting for round B", "B", 6, true, false, Way::kBack, "MATCH LEFT"},
      {"back while waiting for round C", "C", 6, true, false, Way::kBack, "MATCH LEFT"},
      {"back on the result screen after the final", "C", 3, false, true, Way::kBack, nullptr},
      {"back on the final's winners", "C", 9, false, true, Way::kBack, nullptr},
      {"back after being knocked out in round B", "B", 10, false, true, Way::kBack, nullptr},
      {"pause in round A", "A", 7, false, false, Way::kPause, "MATCH ENDED"},
      {"pause in round B", "B", 8, false, false, Way::kPause, "MATCH ENDED"},
      {"pause in round C", "C", 7, false, false, Way::kPause, "MATCH ENDED"},
      {"pause while waiting for round B", "B", 6, true, false, Way::kPause, "MATCH ENDED"},
      {"pause while waiting for round C", "C", 6, true, false, Way::kPause, "MATCH ENDED"},
      {"lost relay while typing", "A", 7, false, false, Way::kLostRelay, "DISCONNECTED!"},
      {"lost relay while voting in round C", "C", 8, false, false, Way::kLostRelay,
       "DISCONNECTED!"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeRelayHub hub;
    RoundDevice dev{hub, 1};
    ASSERT_TRUE(dev.loaded);
    StartRoundA(hub, dev);
    auto* gm = dev.gm;
    // Later rounds keep the records of the earlier ones.
    dev.cm->Round = c.round;
    while (gm->RoundsData.size() < static_cast<size_t>(gm->GetEntryForRoundsDataList() + 1))
      gm->RoundsData.push_back(std::make_shared<Round>(std::string(c.round)));
    gm->totalPoints = gm->totalLikes = gm->totalCoins = 7;
    gm->Round2IFs[1]->SetText("Bear");
    gm->matchOver = c.over;
    if (c.waiting) {
      dev.cm->matchMakingStarted = true;
      dev.cm->RandomTimerObject = dev.cm->StartCoroutine(dev.cm->RandomTimerFunctionality(20));
    }
    dev.lfm->SwitchScreen(c.screen);
    dev.world->Step();
    const int coins = dev.profile->playerStats->playerCoins;

    Leave(hub, dev, c.way);

    EXPECT_EQ(dev.cm->Round, "A");
    EXPECT_TRUE(gm->RoundsData.empty());
    EXPECT_TRUE(gm->receivedAlphabets.empty());
    EXPECT_EQ(gm->totalPoints + gm->totalLikes + gm->totalCoins, 0);
    EXPECT_EQ(gm->Round2IFs[1]->GetText(), "");
    EXPECT_FALSE(gm->matchOver);
    EXPECT_FALSE(dev.sm->GameStarted);
    EXPECT_TRUE(dev.sm->rtSessionInfo->rtPlayerList.empty());
    EXPECT_FALSE(dev.cm->matchMakingStarted);
    EXPECT_FALSE(dev.cm->RandomTimer->ActiveSelf()) << "the countdown is gone";
    EXPECT_EQ(dev.lfm->currentActiveScreen, 0);
    EXPECT_TRUE(gm->Screens[0]->ActiveSelf());
    EXPECT_EQ(dev.profile->playerStats->playerCoins, coins) << "leaving costs nothing more";
    // No match language is chosen any more, and the buttons say so.
    EXPECT_FALSE(dev.glc->GamePlayLangSelected());
    EXPECT_EQ(dev.glc->EnglishLangButton->image->picture, dev.glc->ButtonOffSprite);
    EXPECT_EQ(dev.glc->ArabicLangButton->image->picture, dev.glc->ButtonOffSprite);
    // The next match starts in round "A".
    dev.glc->ChangeToEnglish();
    EXPECT_EQ(dev.cm->MatchGroupCode(), "A0");

    if (c.alert) {
      EXPECT_TRUE(gm->playerDisconnectCalled);
      EXPECT_TRUE(hub.ConnectedPeers().empty()) << "the relay session is left";
      EXPECT_TRUE(gm->AlertBox->ActiveSelf());
      EXPECT_EQ(gm->AlertMainTextLTR->GetText(), c.alert);
      if (c.waiting) {
        EXPECT_EQ(dev.backend->ArgsOf("requestMatchmaking").back()["action"], "cancel");
      }
    } else {
      EXPECT_FALSE(gm->AlertBox->ActiveSelf());
    }
    // A match ended by a lost relay says so while the app runs, over the
    // alert; a pause tells it at the next start.
    EXPECT_EQ(gm->GameDisconnectedPopup->ActiveSelf(), c.way == Way::kLostRelay);
    // Only a pause is told again at the next start (the app may have been
    // closed meanwhile), and only once.
    const bool remembered = c.way == Way::kPause;
    EXPECT_EQ(dev.prefs->GetInt("GamePlaying"), remembered ? 1 : 0);
    gm->GameDisconnectedPopup->SetActive(false);
    gm->OnEnable();
    EXPECT_EQ(gm->GameDisconnectedPopup->ActiveSelf(), remembered);
    gm->GameDisconnectedPopup->SetActive(false);
    gm->OnEnable();
    EXPECT_FALSE(gm->GameDisconnectedPopup->ActiveSelf());
  }
}

TEST(MatchExit, TheRelayEndingAfterTheResultsEndsNothing) {
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 1};
  StartRoundA(hub, dev);
  dev.gm->tempPlayerList.clear();
  hub.Send(9, Ints({{7, 0}}));
  test::Run({&dev}, 0.1);
  hub.Drop(1);
  test::Run({&dev}, 0.1);
  EXPECT_FALSE(dev.gm->playerDisconnectCalled);
  EXPECT_FALSE(dev.gm->AlertBox->ActiveSelf());
  EXPECT_FALSE(dev.gm->RoundsData.empty());
}

TEST(RoundBooks, TheFeeAndTheGamePlayedAreTakenOnceARound) {
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 1, 12};
  StartRoundA(hub, dev);
  auto& stats = *dev.profile->playerStats;
  const int played = stats.playerGamePlayed;
  EXPECT_EQ(stats.playerCoins, 7);
  // The same letter again, and a letter that replaces a refused one.
  hub.Send(2, Ints({{1, 0}, {2, 4}}));
  hub.Send(2, Ints({{1, 0}, {2, 9}}));
  test::Run({&dev}, 0.05);
  EXPECT_EQ(stats.playerCoins, 7);
  EXPECT_EQ(stats.playerGamePlayed, played);
  EXPECT_EQ(dev.gm->selectedAlphabet, "J") << "a new letter still counts before typing";
  EXPECT_EQ(dev.gm->RoundsData.size(), 1u);
  // Once typing began, a letter is late news.
  dev.world->AdvanceUntil([&] { return !ScriptGot(hub, 3).empty(); }, 20);
  EXPECT_EQ(ScriptGot(hub, 3).size(), 1u) << "one wheel stop for the round, for the last letter";
  hub.Send(103, {});
  test::Run({&dev}, 0.05);
  hub.Send(2, Ints({{1, 0}, {2, 11}}));
  test::Run({&dev}, 0.05);
  EXPECT_EQ(dev.gm->selectedAlphabet, "J");
  EXPECT_EQ(stats.playerCoins, 7);

  // The next match's round "A" is a new round with its own fee.
  dev.gm->EndMatch();
  StartRoundA(hub, dev);
  EXPECT_EQ(stats.playerCoins, 2);
  EXPECT_EQ(stats.playerGamePlayed, played + 1);
}

TEST(Countdown, StopsWhenTheMatchIsFound) {
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 1};
  dev.cm->RandomTimerObject = dev.cm->StartCoroutine(dev.cm->RandomTimerFunctionality(20));
  test::Run({&dev}, 2.5);
  const std::string shown = dev.cm->RandomTimerText->GetText();
  const size_t requests = dev.web->Requests().size();
  dev.Join(kPair);
  test::Run({&dev}, 25);
  EXPECT_EQ(dev.cm->RandomTimerText->GetText(), shown) << "it stopped counting";
  EXPECT_FALSE(dev.cm->RandomTimer->ActiveSelf());
  EXPECT_EQ(dev.web->Requests().size(), requests) << "no connectivity check at its end";
}

}  // namespace
}  // namespace qv
