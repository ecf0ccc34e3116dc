// Random matchmaking as one client sees it: the request, the countdown, the
// roster kept in step with the backend's updates, the found match and the
// game screen's slots.

#include <gtest/gtest.h>

#include "mm_device.h"

namespace qv {
namespace {

using test::MatchmakingDevice;
using test::Participant;
using test::Update;
using Names = std::vector<std::string>;

// The tests follow one client from pressing Play to the game screen. PressPlay outlasts the
// connectivity probe, AnswerMatchmaking accepts the request and starts the countdown, and pushed
// "onMatchUpdated" and "onMatchFound" events then shape the roster. That roster lives in the
// challenge manager as ids and player records, with cards in a container beside it, so the tests
// check both sides for agreement. The hub is declared ahead of the device because the device is
// built on it.
class RandomMatchmaking : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dev.loaded); }
  test::FakeRelayHub hub;
  MatchmakingDevice dev{hub};
};

// The group is the round's letter plus a digit for the match language: round "A" in English gives
// "A0", round "C" in Arabic gives "C1".
TEST_F(RandomMatchmaking, AsksOnceForTheRoundsGroupAndCountsDownTwentySeconds) {
  struct Case {
    bool arabic;
    const char* round;
    const char* group;
  };
  for (Case c : {Case{false, "A", "A0"}, Case{true, "C", "C1"}}) {
    // Each case gets its own device, so the single request counted below belongs to that case.
    test::FakeRelayHub h;
    MatchmakingDevice d{h};
    if (c.arabic)
      d.glc->ChangeToArabic();
    d.cm->Round = c.round;
    d.PressPlay();
    auto requests = d.backend->ArgsOf("requestMatchmaking");
    ASSERT_EQ(requests.size(), 1u) << c.group;
    EXPECT_EQ(requests[0], nlohmann::json({{"matchShortCode", "random_matchmaking"},
                                           {"matchGroup", c.group},
                                           {"skill", 0}}));
    EXPECT_EQ(d.cm->Matchround, c.group);
    EXPECT_EQ(d.lfm->currentActiveScreen, 6);
    EXPECT_EQ(d.WaitingText(), "Waiting for players");

    d.AnswerMatchmaking();
    EXPECT_EQ(d.Countdown(), "20") << "shown at once";
    EXPECT_TRUE(d.cm->matchMakingStarted);
    // Whole seconds are counted down: after 19.5 seconds 19 have passed and 1 is shown; at 20.1
    // the display reaches 0 and the text changes.
    d.world->Advance(19.5);
    EXPECT_EQ(d.Countdown(), "1");
    d.world->Advance(0.6);
    EXPECT_EQ(d.Countdown(), "0");
    EXPECT_EQ(d.WaitingText(), "Adding players");
    // Running out does not ask the backend again; the client goes on waiting for the first
    // request's match.
    EXPECT_EQ(d.backend->CountOf("requestMatchmaking"), 1u);
  }
}

TEST_F(RandomMatchmaking, WithoutAMatchLanguageShowsTheErrorAndSendsNothing) {
  dev.glc->GamePlayLanguageSelected = false;
  // What the app asked on its own when it started (whether a match of its
  // player is running) is not Play's.
  const size_t before = dev.backend->Requests().size();
  dev.PressPlay();
  // The extra time would let a late probe or request show up before the count is compared.
  dev.world->Advance(3);
  EXPECT_TRUE(dev.gm->AlertBox->ActiveSelf());
  EXPECT_EQ(dev.gm->AlertMainTextLTR->GetText(), "ERROR!");
  EXPECT_EQ(dev.gm->AlertDescriptionLTR->GetText(),
            "PLEASE SELECT THE LANGUAGE THAT YOU WANT TO PLAY.");
  EXPECT_EQ(dev.backend->Requests().size(), before);
  // The refusal leaves the player on the play screen, where the language can still be chosen.
  EXPECT_EQ(dev.lfm->currentActiveScreen, 4);
}

// Guards against two countdowns writing to the same text when matchmaking is started again.
TEST_F(RandomMatchmaking, ASecondStartLeavesOnlyTheNewCountdown) {
  dev.PressPlay();
  dev.AnswerMatchmaking();
  dev.world->Advance(10);
  // Starting directly, without the Play button, runs the probe again, which is why 2.6 seconds
  // pass before the answer.
  dev.cm->ProceedingToRandomUserSelection();
  dev.world->Advance(2.6);
  dev.AnswerMatchmaking();
  EXPECT_EQ(dev.Countdown(), "20");
  // The first countdown would have reached 0 by now and said so.
  dev.world->Advance(15.5);
  // The new countdown has used 15 whole seconds, 20 - 15 = 5. The old one would be at 10 + 2.6 +
  // 15.5 = 28.1 seconds, well past its end.
  EXPECT_EQ(dev.Countdown(), "5");
  EXPECT_EQ(dev.WaitingText(), "Waiting for players");
}

TEST_F(RandomMatchmaking, TheRosterFollowsTheBackendsUpdates) {
  dev.cm->AddLocalPlayer();  // the play screen shows the local player
  dev.PressPlay();
  // Pressing Play brings the local player's card to the waiting screen before the backend has said
  // anything.
  ASSERT_EQ(dev.WaitingCards(), Names({"P1"}));
  dev.AnswerMatchmaking();

  // The first update of round "A" replaces whatever was gathered.
  dev.Push("onMatchUpdated", Update({Participant("u1", "P1"), Participant("u2", "Bea")}));
  EXPECT_EQ(dev.WaitingCards(), Names({"P1", "Bea"}));
  // The cards of the play screen are cleared too, so the local player is not shown in both
  // containers.
  EXPECT_TRUE(dev.Cards(dev.cm->GamePlayersTransform).empty());
  EXPECT_EQ(dev.cm->AcceptedRequestUserIds, Names({"u1", "u2"}));

  dev.Push("onMatchUpdated",
           Update({Participant("u1", "P1"), Participant("u2", "Bea"), Participant("u3", "Cy")}));
  // The status comes from comparing counts: 2 to 3 participants gives "added", 3 to 2 gives
  // "removed", and 2 to 2 leaves the last value standing.
  EXPECT_EQ(dev.cm->updateStatus, "added");
  EXPECT_EQ(dev.WaitingCards(), Names({"P1", "Bea", "Cy"}));

  dev.Push("onMatchUpdated", Update({Participant("u1", "P1"), Participant("u2", "Bea")}, {"u3"}));
  EXPECT_EQ(dev.cm->updateStatus, "removed");
  EXPECT_EQ(dev.WaitingCards(), Names({"P1", "Bea"}));
  EXPECT_EQ(dev.cm->AcceptedRequestUserIds, Names({"u1", "u2"}));
  // Ids and player records are separate lists and must shrink together, or later lookups by
  // position would mix up players.
  EXPECT_EQ(dev.cm->AcceptedRequestGamePlayers.size(), 2u);

  dev.Push("onMatchUpdated", Update({Participant("u1", "P1"), Participant("u2", "Bea")}));
  EXPECT_EQ(dev.cm->updateStatus, "removed") << "an equal count keeps the status";
  EXPECT_EQ(dev.WaitingCards(), Names({"P1", "Bea"}));
  EXPECT_EQ(dev.cm->AcceptedRequestUserIds, Names({"u1", "u2"}));
  EXPECT_EQ(dev.cm->Participants, Names({"u1", "u2"}));
}

TEST_F(RandomMatchmaking, ASocialPlayerShowsTheDefaultPictureUntilItsOwnArrives) {
  dev.PressPlay();
  dev.Push("onMatchUpdated", Update({Participant("u1", "P1"), Participant("u2", "Bea", "fb2"),
                                     Participant("u3", "Cy", "fb3")}));
  // The card pointers are taken before the downloads finish, so the checks below also show that a
  // picture is put into the existing card.
  Element* bea = dev.cm->GamePlayersTransformPart1->Child(1);
  Element* cy = dev.cm->GamePlayersTransformPart1->Child(2);
  ASSERT_EQ(dev.WaitingCards(), Names({"P1", "Bea", "Cy"}));
  EXPECT_EQ(bea->FindPath("Picture")->image->picture, dev.gm->DefaultProfilePic);

  const Picture photo = AssetPicture("downloaded.png");
  // The download stays open until the test answers it by a part of its address, so the default
  // picture can be checked first.
  EXPECT_TRUE(dev.web->Answer("/fb2/picture?width=240&height=240&type=normal&redirect=true",
                              test::FakeWeb::Ok(""), photo));
  EXPECT_TRUE(dev.web->Answer("/fb3/picture", test::FakeWeb::NetworkError()));
  dev.world->Advance(0.1);
  EXPECT_EQ(bea->FindPath("Picture")->image->picture, photo);
  // Index 1 is u2, after the local player. The record gets the picture as well as the card.
  EXPECT_EQ(dev.cm->AcceptedRequestGamePlayers[1]->ProfilePic, photo);
  EXPECT_EQ(cy->FindPath("Picture")->image->picture, dev.gm->DefaultProfilePic)
      << "a failed download changes nothing";
}

TEST_F(RandomMatchmaking, AFoundMatchAddsCardsOnlyForNewcomersAndEndsTheWait) {
  dev.PressPlay();
  dev.AnswerMatchmaking();
  dev.Push("onMatchUpdated", Update({Participant("u1", "P1"), Participant("u2", "Bea")}));
  // The third player is a bot: the name sent for it is a key, and the client shows a proper
  // display name in its place.
  auto found = test::MatchFound({{"u1", "P1", 1}, {"u2", "Bea", 2}, {"b3", "botA01", 3}});
  dev.Push("onMatchFound", found);
  // u1 and u2 already have cards from the update, so only b3 gets a new one.
  EXPECT_EQ(dev.WaitingCards(), Names({"P1", "Bea", "Nour Talabi"}));
  EXPECT_EQ(dev.cm->AcceptedRequestGamePlayers.back()->DisplayName, "Nour Talabi");
  EXPECT_TRUE(dev.cm->isPlaying);
  EXPECT_FALSE(dev.cm->matchMakingStarted);
  EXPECT_FALSE(dev.cm->RandomTimer->ActiveSelf());
  EXPECT_EQ(dev.sm->rtSessionInfo->rtPlayerList.size(), 3u);
  // Match updates are no longer taken, and the dots have stopped.
  dev.Push("onMatchUpdated", Update({Participant("u1", "P1"), Participant("u9", "Zed")}));
  EXPECT_EQ(dev.WaitingCards().size(), 3u);
  // The text is sampled and compared again two seconds later; a running animation would have
  // changed it.
  const std::string dots = dev.gm->WaitingForPlayersText->Child(2)->GetText();
  dev.world->Advance(2);
  EXPECT_EQ(dev.gm->WaitingForPlayersText->Child(2)->GetText(), dots);
}

TEST_F(RandomMatchmaking, TheGameScreenShowsEachGamesOwnOpponents) {
  dev.profile->playerStats->playerLevel = 7;
  dev.Join({{"u1", "P1", 1},
            {"u2", "Bea", 2},
            {"b3", "botA02", 3},
            {"u4", "Cy", 4},
            {"b5", "botA04", 5},
            {"u6", "Di", 6}});
  hub.Send(100, {});
  dev.world->Step();
  // The local player's id is left out and the others keep the order of the match, so slot 0 is u2
  // and slot 3 is b5.
  EXPECT_EQ(dev.cm->otherPlayerIds, Names({"u2", "b3", "u4", "b5", "u6"}));
  auto slot = [&](size_t k, const char* child) {
    return dev.cm->OtherPlayers[k]->FindPath(child)->GetText();
  };
  EXPECT_EQ(slot(0, "Name"), "Bea");
  EXPECT_EQ(slot(1, "Name"), "Rami Zaidoun");
  EXPECT_EQ(slot(1, "Level"), "Lv.6") << "a bot's own level";
  EXPECT_EQ(slot(3, "Name"), "Yasmin Lutfa");
  // Bots carry their level with them, so it is there at once; a human's level has to be fetched
  // and reads 0 until then.
  EXPECT_EQ(slot(3, "Level"), "Lv.8");
  EXPECT_EQ(slot(0, "Level"), "Lv.0") << "until its statistics arrive";
  EXPECT_EQ(dev.cm->lvText->GetText(), "Lv.7");
  EXPECT_EQ(dev.cm->playerNametext->GetText(), "P1");
  EXPECT_EQ(dev.cm->DefaultPlayerDp->image->picture, dev.gm->DefaultProfilePic);

  // A second game on the same device: the opponents are rebuilt rather than appended, so five ids
  // become one and slot 0 is written over.
  dev.Join({{"u1", "P1", 1}, {"u7", "Eve", 2}});
  hub.Send(100, {});
  dev.world->Step();
  EXPECT_EQ(dev.cm->otherPlayerIds, Names({"u7"}));
  EXPECT_EQ(slot(0, "Name"), "Eve");
}

TEST_F(RandomMatchmaking, EmptyingTheScreensKeepsTheRoster) {
  dev.cm->AddLocalPlayer();
  dev.PressPlay();
  dev.AnswerMatchmaking();
  dev.Push("onMatchUpdated", Update({Participant("u1", "P1"), Participant("u2", "Bea")}));
  dev.cm->AddLocalPlayer();
  dev.cm->EmptyPlayScreen();
  EXPECT_TRUE(dev.WaitingCards().empty());
  EXPECT_TRUE(dev.Cards(dev.cm->GamePlayersTransform).empty());
  // Two entries from the update plus the one from the second AddLocalPlayer make three. Only the
  // cards are removed, not the records behind them.
  EXPECT_EQ(dev.cm->AcceptedRequestGamePlayers.size(), 3u);
}

}  // namespace
}  // namespace qv
