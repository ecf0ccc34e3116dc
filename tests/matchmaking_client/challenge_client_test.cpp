// Friend challenges on one device with the backend in the test's hands: the
// host's invitations and the answers it gets, the invitation item and its
// countdown, the pushed "Game Starded" and "Game Stoped", leaving, and the
// push controller. Time only moves when the test steps the world.

#include <gtest/gtest.h>

#include <chrono>

#include "mm_device.h"
#include "qv/game/matchmaking/challenge_invitation_personal.h"
#include "qv/game/matchmaking/firebase_notification_controller.h"

namespace qv {
namespace {

using nlohmann::json;
using test::FakeBackend;
using test::MatchmakingDevice;
using Names = std::vector<std::string>;

// The tests drive one simulated client through friend challenges, first as the host who invites
// and then as the friend who is invited. Backend events go in through dev.Push, which also steps
// the world. Requests the client makes are recorded by name, read back with ArgsOf or CountOf, and
// answered with Answer followed by a step. Person, Issued and Accepted build the event payloads.
// Host tests call Send first, because it gives the challenge the id "c1" that Accepted repeats;
// guest tests start from a pushed Issued.
json Person(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"externalIds", json::object()}};
}

// The message field carries the match language: it ends the invitation's text, and accepting
// copies it into GamePlayLanguage.
json Issued(const std::string& challengeId, const std::string& hostId, const std::string& name,
            const std::string& language = "English") {
  return {{"challenge", {{"challengeId", challengeId}, {"challenger", Person(hostId, name)}}},
          {"message", language}};
}

class ChallengeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.loaded);
    dev.lfm->SwitchScreen(4);
    dev.world->Step();
  }
  // The host sends a challenge to ids, answered with challenge id "c1".
  void Send(const std::vector<std::string>& ids) {
    // Assigning the pick replaces whatever an earlier Send left, so the helper can be called twice
    // in one test.
    dev.lfm->SwitchScreen(5);
    dev.world->Advance(0.1);
    dev.cm->InvitePlayers = ids;
    // A fatal assertion in a helper returns from the helper only; the calling test goes on with
    // the failure recorded.
    ASSERT_TRUE(dev.world->Press("SendInvitesButton"));
    dev.world->Step();
    ASSERT_TRUE(
        dev.backend->Answer("createChallenge", FakeBackend::Ok({{"challengeInstanceId", "c1"}})));
    dev.world->Step();
  }
  // The list is cumulative, host included: each push repeats everyone who has accepted so far, not
  // just the newcomer.
  json Accepted(std::vector<json> people) {
    return {{"challenge", {{"challengeId", "c1"}, {"accepted", people}}}};
  }
  // Counts by tag over the whole world, whatever container the placeholders are in. One stands for
  // an invited friend who has not answered yet.
  int Placeholders() { return static_cast<int>(dev.world->FindAllWithTag("ProfileLoader").size()); }
  bool AcceptanceLabelShown() { return dev.cm->WaitingForPlayersAcceptanceText->ActiveSelf(); }
  // Destroyed objects can still be listed among the behaviours, so they are skipped. With several
  // live invitations the first one listed is returned, with none nullptr.
  ChallengeInvitationPersonal* Invitation() {
    for (const auto& b : dev.world->Behaviours())
      if (auto* i = dynamic_cast<ChallengeInvitationPersonal*>(b.get());
          i && !b->gameObject()->IsDestroyed())
        return i;
    return nullptr;
  }
  // Several kinds of event go out through logEvent, among them "rt_match", so the key picks out
  // the messages to other players. Only their attributes are kept, in sending order.
  std::vector<json> Notifications() {
    std::vector<json> out;
    for (auto& a : dev.backend->ArgsOf("logEvent"))
      if (a["eventKey"] == "Notification")
        out.push_back(a["attributes"]);
    return out;
  }
  bool OnScreen(int n) { return dev.gm->Screens[static_cast<size_t>(n)]->ActiveSelf(); }

  // The hub must be declared before the device: members are built in declaration order and the
  // device takes the hub by reference. It is also destroyed after the device.
  test::FakeRelayHub hub;
  MatchmakingDevice dev{hub};
};

TEST_F(ChallengeClient, TheHostSendsUtcTimesAndSeesItsOwnCardAndAPlaceholderPerFriend) {
  dev.lfm->SwitchScreen(5);
  dev.world->Advance(0.1);
  dev.cm->InvitePlayers.clear();
  dev.world->Press("SendInvitesButton");
  dev.world->Step();
  EXPECT_EQ(dev.backend->CountOf("createChallenge"), 0u) << "nobody picked, nothing sent";

  // The client reads the real clock itself, so the test brackets the sending. If it happened
  // between 12:00:00 and 12:00:01, the end time must lie between 12:01:00 and 12:01:01. The
  // comparisons are on strings, which works only while UtcInstant writes fixed-width fields from
  // the largest unit down.
  const auto before = std::chrono::system_clock::now();
  Send({"f1", "f2", "f3"});
  const auto after = std::chrono::system_clock::now();
  const json a = dev.backend->ArgsOf("createChallenge").at(0);
  EXPECT_EQ(a["challengeShortCode"], "RT_Challenge");
  EXPECT_EQ(a["usersToChallenge"], json({"f1", "f2", "f3"}));
  // Both bounds are 6 with three friends invited, so they do not follow the number picked.
  EXPECT_EQ(a["minPlayers"], 6);
  EXPECT_EQ(a["maxPlayers"], 6);
  EXPECT_EQ(a["challengeMessage"], "English");
  // UTC instants: 15 seconds and a minute after the device's time of sending.
  const std::string end = a["endTime"], start = a["startTime"];
  EXPECT_EQ(end.back(), 'Z');
  EXPECT_GE(end, ChallengeManager::UtcInstant(before + std::chrono::minutes(1)));
  EXPECT_LE(end, ChallengeManager::UtcInstant(after + std::chrono::minutes(1)));
  EXPECT_GE(start, ChallengeManager::UtcInstant(before + std::chrono::seconds(15)));
  EXPECT_LE(start, ChallengeManager::UtcInstant(after + std::chrono::seconds(15)));

  // Four children: the host's own card plus three placeholders.
  EXPECT_EQ(dev.cm->GamePlayersTransform->ChildCount(), 4u);
  EXPECT_EQ(Placeholders(), 3);
  EXPECT_TRUE(AcceptanceLabelShown());
  EXPECT_EQ(dev.cm->WaitingForPlayersAcceptanceText->Child(0)->GetText(),
            "Waiting for friends acceptance");
  // Counts the friends without the host; the closing of the waiting label depends on that
  // difference of one.
  EXPECT_EQ(dev.cm->playersInvited, 3);
  EXPECT_TRUE(dev.cm->IsChallenger);
  // Sending uses up the pick, so another press without a new one is the empty case checked at the
  // top.
  EXPECT_TRUE(dev.cm->InvitePlayers.empty());
  EXPECT_FALSE(dev.cm->EnglishButton->button->interactable);
}

TEST_F(ChallengeClient, TheWaitingLabelClosesWhenEveryInvitedFriendAccepted) {
  Send({"f1", "f2", "f3"});
  // "u1" is this device's own player, so the host appears in its own acceptance lists.
  const json host = Person("u1", "P1");
  dev.Push("onChallengeAccepted", Accepted({host, Person("f1", "One")}));
  dev.Push("onChallengeAccepted", Accepted({host, Person("f1", "One")}));  // again: nothing new
  // Players are told apart by id: the repeated push adds nobody and takes no second placeholder,
  // leaving 3 - 1 = 2.
  EXPECT_EQ(dev.cm->AcceptedRequestUserIds, (Names{"u1", "f1"}));
  EXPECT_EQ(Placeholders(), 2);
  dev.Push("onChallengeDeclined",
           {{"challenge", {{"challengeId", "c1"}, {"declined", {Person("f2", "Two")}}}}});
  EXPECT_EQ(Placeholders(), 1);
  EXPECT_TRUE(AcceptanceLabelShown()) << "a decline does not close it";
  // Another challenge's acceptance is none of ours.
  dev.Push("onChallengeAccepted",
           {{"challenge", {{"challengeId", "other"}, {"accepted", {host, Person("x", "X")}}}}});
  // Still u1 and f1: the challenge id is compared before the list is taken over.
  EXPECT_EQ(dev.cm->AcceptedRequestUserIds.size(), 2u);
  dev.Push("onChallengeAccepted",
           Accepted({host, Person("f1", "One"), Person("f2", "Two"), Person("f3", "Three")}));
  EXPECT_FALSE(AcceptanceLabelShown()) << "four entries: everyone invited plus the host";
  // The count of invited friends is reset together with the label, ready for the next challenge.
  EXPECT_EQ(dev.cm->playersInvited, 0);
  EXPECT_EQ(dev.cm->AcceptedRequestUserIds, (Names{"u1", "f1", "f2", "f3"}));
}

TEST_F(ChallengeClient, AnExpiredChallengeStartsWithTheHostRegisteredAndTheOthersTold) {
  Send({"f1", "f2"});
  dev.Push("onChallengeAccepted",
           Accepted({Person("u1", "P1"), Person("f1", "One"), Person("f2", "Two")}));
  // Expiry is what lets the host go on to a match here; the acceptances have to arrive before it
  // so that there are friends to tell.
  dev.Push("onChallengeExpired", {{"challenge", {{"challengeId", "c1"}}}});
  EXPECT_TRUE(dev.cm->ChallengeExpired);
  dev.PressPlay();
  ASSERT_EQ(Notifications().size(), 1u);
  // The host is left out of the receivers, and the text is compared letter for letter.
  EXPECT_EQ(Notifications()[0], json({{"players", {"f1", "f2"}}, {"message", "Game Starded"}}));
  EXPECT_EQ(dev.backend->CountOf("withdrawChallenge"), 0u);
  // If no "rt_match" event was logged, rt stays null and the comparison below fails instead of
  // throwing.
  json rt;
  for (auto& a : dev.backend->ArgsOf("logEvent"))
    if (a["eventKey"] == "rt_match")
      rt = a["attributes"];
  EXPECT_EQ(rt["users_id"], json({"u1", "f1", "f2"})) << "the host is in its own match";
}

TEST_F(ChallengeClient, LeavingWithFriendsTellsThemAndAloneWithdraws) {
  Send({"f1", "f2"});
  dev.Push("onChallengeAccepted",
           Accepted({Person("u1", "P1"), Person("f1", "One"), Person("f2", "Two")}));
  // Closing only opens the question; the challenge is left when Yes is pressed.
  dev.world->Press("CloseButtonGO");
  dev.world->Step();
  EXPECT_TRUE(dev.cm->LeaveChallenge_PopUp->ActiveSelf());
  dev.world->Press("LeaveChallengeYesButton");
  dev.world->Step();
  ASSERT_EQ(Notifications().size(), 1u);
  EXPECT_EQ(Notifications()[0], json({{"players", {"f1", "f2"}}, {"message", "Game Stoped"}}));
  EXPECT_TRUE(OnScreen(0));
  EXPECT_FALSE(dev.cm->IsChallenger);

  // The same device hosts again. This time f1 never accepts, so there is nobody to notify and the
  // challenge is withdrawn instead. The count of 1 below also shows that the first leave withdrew
  // nothing.
  dev.lfm->SwitchScreen(4);
  dev.world->Step();
  Send({"f1"});
  dev.world->Press("CloseButtonGO");
  dev.world->Step();
  dev.world->Press("LeaveChallengeYesButton");
  dev.world->Step();
  ASSERT_EQ(dev.backend->CountOf("withdrawChallenge"), 1u);
  EXPECT_EQ(dev.backend->ArgsOf("withdrawChallenge")[0]["message"],
            "I am withdrawing this challenge");
}

// The display lags the elapsed time by one step: 40 after 1.0 second, 2 after 39.9 and 1 after
// 40.9. The decline goes out when 1 appears, not 0.
TEST_F(ChallengeClient, TheInvitationJoinsItsTextsAndCountsDownFromFortyToTheDecline) {
  dev.Push("onChallengeIssued", Issued("c9", "h1", "Nadia"));
  auto* item = Invitation();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->MessageUI->GetText(), "Nadia has challenged you to play Quorvela in English");
  EXPECT_EQ(item->RTLMessageUI->GetText(), "وقد تحدى لك للعب راة كورفيلا في عربى Nadia");
  // Both labels are filled in either case; only which one is active differs.
  EXPECT_TRUE(item->MessageUI->ActiveSelf());
  EXPECT_FALSE(item->RTLMessageUI->ActiveSelf());
  EXPECT_TRUE(item->Timer->ActiveSelf());
  dev.world->Advance(1.0);
  EXPECT_EQ(item->CountDownText->GetText(), "40");
  dev.world->Advance(38.9);
  EXPECT_EQ(item->CountDownText->GetText(), "2");
  EXPECT_EQ(dev.backend->CountOf("declineChallenge"), 0u);
  dev.world->Advance(1.0);
  EXPECT_EQ(item->CountDownText->GetText(), "1");
  ASSERT_EQ(dev.backend->CountOf("declineChallenge"), 1u);
  EXPECT_EQ(dev.backend->ArgsOf("declineChallenge")[0],
            json({{"challengeInstanceId", "c9"}, {"message", "Sorry, I can't play this time"}}));
  EXPECT_TRUE(dev.cm->ChallengerList.empty());
}

// The match language stays English here, so it is the stored interface setting alone that switches
// the label.
TEST_F(ChallengeClient, InterfaceLanguageArabicShowsTheRightToLeftLabels) {
  dev.prefs->SetInt("Language", 1);
  dev.Push("onChallengeIssued", Issued("c9", "h1", "Nadia"));
  auto* item = Invitation();
  ASSERT_TRUE(item);
  dev.world->Step();
  EXPECT_TRUE(item->RTLMessageUI->ActiveSelf());
  EXPECT_FALSE(item->MessageUI->ActiveSelf());
}

// Checks both sides of the limit: 4 coins turn the acceptance into a decline with an alert, while
// 5 are just enough.
TEST_F(ChallengeClient, AcceptingNeedsFiveCoins) {
  struct Case {
    int coins;
    bool accepts;
  };
  for (Case c : {Case{4, false}, Case{5, true}}) {
    // A fresh hub and device for each case keep the request counts starting from zero.
    test::FakeRelayHub h;
    MatchmakingDevice d{h};
    d.profile->playerStats->playerCoins = c.coins;
    d.Push("onChallengeIssued", Issued("c9", "h1", "Nadia", "Arabic"));
    d.world->Step();
    for (const auto& b : d.world->Behaviours())
      if (auto* i = dynamic_cast<ChallengeInvitationPersonal*>(b.get()))
        if (!b->gameObject()->isTemplate)
          i->AcceptButton();
    d.world->Step();
    EXPECT_EQ(d.backend->CountOf("acceptChallenge"), c.accepts ? 1u : 0u) << c.coins;
    EXPECT_EQ(d.backend->CountOf("declineChallenge"), c.accepts ? 0u : 1u) << c.coins;
    if (!c.accepts) {
      EXPECT_EQ(d.gm->AlertMainTextLTR->GetText(), "NO COINS!");
      continue;
    }
    d.backend->Answer("acceptChallenge", FakeBackend::Ok({{"challengeInstanceId", "c9"}}));
    d.world->Step();
    d.world->Step();
    EXPECT_EQ(d.glc->GamePlayLanguage, "Arabic");
    EXPECT_TRUE(d.cm->ChallengeAccepted);
    // Two orders are in play: the id list starts with the local player, while the cards on the
    // play screen start with the challenger. The waiting screen further down shows the local
    // player first again.
    EXPECT_EQ(d.cm->AcceptedRequestUserIds, (Names{"u1", "h1"}));
    EXPECT_EQ(d.Cards(d.cm->GamePlayersTransform), (Names{"Nadia", "P1"}))
        << "the challenger first";
    // A guest can neither start the match nor invite others, so both buttons go.
    EXPECT_FALSE(d.lfm->PlayButtonGO->ActiveSelf());
    EXPECT_FALSE(d.lfm->InviteFriendsButtonGO->ActiveSelf());

    // The host's start reaches it as the withdrawal: to the waiting screen.
    d.Push("onChallengeWithdrawn", {{"challenge", {{"challengeId", "c9"}}}});
    d.world->Advance(0.5);
    EXPECT_TRUE(d.gm->Screens[6]->ActiveSelf());
    EXPECT_EQ(d.WaitingCards(), (Names{"P1", "Nadia"}));
  }
}

TEST_F(ChallengeClient, GameStopedFromTheHostSendsHomeAndFromAnotherRemovesOnlyThatPlayer) {
  dev.Push("onChallengeIssued", Issued("c9", "h1", "Nadia"));
  dev.world->Step();
  Invitation()->AcceptButton();
  dev.backend->Answer("acceptChallenge", FakeBackend::Ok({{"challengeInstanceId", "c9"}}));
  dev.world->Step();
  dev.Push("onChallengeAccepted",
           {{"challenge",
             {{"challengeId", "c9"},
              {"accepted", {Person("h1", "Nadia"), Person("u1", "P1"), Person("f2", "Omar")}}}}});
  // The pushed list has the host first, yet the local order stays: known ids keep their places and
  // only f2 is appended.
  EXPECT_EQ(dev.cm->AcceptedRequestUserIds, (Names{"u1", "h1", "f2"}));
  // The sender decides the effect. f2 is a fellow guest, so only its entry goes; h1 is the
  // challenger, so the same text ends the whole challenge and clears its id.
  dev.Push("onScriptMessage", {{"data", {{"Alert", "Game Stoped"}, {"sender", "f2"}}}});
  EXPECT_EQ(dev.cm->AcceptedRequestUserIds, (Names{"u1", "h1"}));
  EXPECT_TRUE(dev.cm->ChallengeAccepted);
  dev.Push("onScriptMessage", {{"data", {{"Alert", "Game Stoped"}, {"sender", "h1"}}}});
  dev.world->Advance(0.5);
  EXPECT_TRUE(OnScreen(0));
  EXPECT_FALSE(dev.cm->ChallengeAccepted);
  EXPECT_TRUE(dev.cm->RunningChallengeID.empty());
}

TEST_F(ChallengeClient, AChallengeDuringAMatchIsIgnored) {
  // With this flag set, the pushed challenge leaves neither an item nor a list entry, so nothing
  // is left to answer after the match.
  dev.cm->isPlaying = true;
  dev.Push("onChallengeIssued", Issued("c9", "h1", "Nadia"));
  EXPECT_EQ(Invitation(), nullptr);
  EXPECT_TRUE(dev.cm->ChallengerList.empty());
}

TEST_F(ChallengeClient, PushRegistersTheTokenTwoSecondsLaterAndListsReceivedChallenges) {
  EXPECT_GE(dev.push->starts, 1);
  dev.push->GiveToken("tok-1");
  dev.world->Step();
  dev.world->Advance(1.0);
  dev.push->GiveToken("tok-2");  // a newer token before the first run
  dev.world->Step();
  // About 2.05 seconds after the first token its registration has run, and it carries "tok-2": the
  // token is read when the registration runs, not when the wait begins. The second token's own
  // wait may add another request, hence the "at least one" check.
  dev.world->Advance(1.05);
  ASSERT_GE(dev.backend->CountOf("registerPush"), 1u);
  EXPECT_EQ(dev.backend->ArgsOf("registerPush")[0],
            json({{"pushId", "tok-2"}, {"deviceOS", "FCM"}}));

  // The message holds no challenge data; its arrival makes the client ask the backend for the
  // list.
  dev.push->GiveMessage({{"title", "Quorvela"}});
  dev.world->Step();
  ASSERT_EQ(dev.backend->CountOf("listChallenges"), 1u);
  EXPECT_EQ(dev.backend->ArgsOf("listChallenges")[0],
            json({{"shortCode", "RT_Challenge"}, {"state", "RECEIVED"}}));
  json list = json::array();
  for (auto [id, name] : {std::pair{"c1", "Nadia"}, std::pair{"c2", "Omar"}})
    list.push_back({{"challengeId", id},
                    {"challengeMessage", "English"},
                    {"challenger", Person(std::string("h") + id, name)}});
  dev.backend->Answer("listChallenges", FakeBackend::Ok({{"challengeInstances", list}}));
  dev.world->Step();
  std::vector<ChallengeInvitationPersonal*> items;
  for (const auto& b : dev.world->Behaviours())
    if (auto* i = dynamic_cast<ChallengeInvitationPersonal*>(b.get());
        i && !b->gameObject()->IsDestroyed())
      items.push_back(i);
  ASSERT_EQ(items.size(), 2u);
  for (auto* i : items) {
    // Listed invitations differ from pushed ones: they show no timer and count from 10, not 40.
    EXPECT_FALSE(i->Timer->ActiveSelf());
    EXPECT_EQ(i->timerCount, 10);
  }
  dev.world->Advance(10.05);
  EXPECT_EQ(dev.backend->CountOf("declineChallenge"), 2u)
      << "each declines itself after ten seconds";

  dev.push->GiveMessage({{"title", "Quorvela"}});
  dev.world->Step();
  // A successful answer without any "challengeInstances" is reported to the player as an expired
  // challenge.
  dev.backend->Answer("listChallenges", FakeBackend::Ok());
  dev.world->Step();
  EXPECT_EQ(dev.gm->AlertDescriptionLTR->GetText(), "CHALLENGE HAS EXPIRED");
}

}  // namespace
}  // namespace qv
