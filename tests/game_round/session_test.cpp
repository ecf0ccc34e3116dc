// The session of one round: what the dispatcher lets through, the entry fee,
// the roll call and the script-driven clock.

#include <gtest/gtest.h>

#include "round_world.h"

namespace qv {
namespace {

using test::Ints;
using test::RoundDevice;
using test::ScriptGot;

// People sit at peers 1 and 3 and bots at 2 and 4, so a bot's number never equals its peer id: the
// second bot is peer 4. Tests below rely on that gap.
const std::vector<test::Seat> kFour{
    {"u1", "Ann", 1}, {"b2", "botA02", 2}, {"u3", "Cal", 3}, {"b4", "botA04", 4}};

// Joins the four seats before each test, so packets find a session that is ready. A test that
// needs the time before that builds its own device.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.loaded);
    dev.Join(kFour);
  }
  // Sends one packet as the script and steps the world once, so the device has handled it when the
  // next line checks the result.
  void Script(int op, const PacketData& d = {}) {
    hub.Send(op, d);
    dev.world->Step();
  }
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 1};
};

// The last seat is a bot, so the host is u3 at peer 3, the last person, and the count leaves both
// bots out: 4 - 2 = 2.
TEST_F(Session, RollCallPicksTheLastPersonAsHostAndCountsPeople) {
  Script(200);
  EXPECT_EQ(dev.sm->liveActivePlayers, 2);
  EXPECT_EQ(dev.sm->HostPlayerUserId, "u3");
  auto answers = ScriptGot(hub, 201, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].data.GetInt(1), 2);
  // The hub's log keeps growing, so a count still at 1 means that no second answer was sent.
  Script(200);
  EXPECT_EQ(ScriptGot(hub, 201, 1).size(), 1u) << "a second roll call is ignored";
}

TEST_F(Session, AParticipantListedTwiceGetsOneEntry) {
  test::RoundDevice other{hub, 2};
  auto seats = kFour;
  seats.push_back({"u1", "Ann", 1});
  other.Join(seats);
  EXPECT_EQ(other.sm->rtSessionInfo->rtPlayerList.size(), 4u);
  EXPECT_EQ(other.backend->CountOf("logEvent"), 3u) << "levels are asked for people only";
}

TEST_F(Session, GameStartsOnceAndAsksForTheLetter) {
  Script(100);
  Script(100);
  EXPECT_TRUE(dev.sm->GameStarted);
  EXPECT_EQ(dev.lfm->currentActiveScreen, 7);
  auto requests = ScriptGot(hub, 1, 1);
  ASSERT_EQ(requests.size(), 1u) << "the second 100 is dropped";
  EXPECT_EQ(requests[0].data.GetInt(1), 0) << "English";
  EXPECT_EQ(dev.ai->Ais.size(), 2u);
  EXPECT_TRUE(dev.gm->Loader_WCS->ActiveSelf());
}

// Packets go straight to the handler because the test must choose the sender, which Script cannot
// do: 0 is the script, 1 to 4 are the seats.
TEST_F(Session, DispatchDropsWhatItMustNotAct) {
  Script(100);
  dev.cm->Round = "A";
  dev.gm->RoundsData = {std::make_shared<Round>(std::string("A"))};
  dev.gm->AddPlayerToDataBase();
  auto& seats = dev.gm->RoundsData[0]->PlayersData;
  auto deliver = [&](int op, int sender, PacketData d) {
    dev.sm->OnPacketReceived(RTPacket{op, sender, std::move(d)});
  };
  PacketData words;
  for (int i = 1; i <= 5; ++i)
    words.SetString(i, "w" + std::to_string(i));

  deliver(10, 7, words);  // no such seat
  deliver(10, 0, words);  // the script does not answer for players
  for (auto& s : seats)
    EXPECT_FALSE(s->Human.has_value());
  deliver(10, 3, words);
  EXPECT_EQ(seats[2]->Human, "w1");

  // The voter, peer 2, is a real seat in all three packets, so just the target is wrong: 7 is past
  // the seats, 0 is no seat, and the last names none.
  PacketData vote = Ints({{1, 7}, {2, 1}});
  vote.SetString(3, "HUMAN");
  deliver(11, 2, vote);
  vote.SetInt(1, 0);
  deliver(11, 2, vote);
  deliver(11, 2, Ints({{2, 1}}));  // no voted peer
  for (auto& s : seats)
    EXPECT_EQ(s->HumanVotes->UpVotes, 0);

  // Words for bots come from the script, and the opcode picks the bot: 19 the second, 20 the
  // third.
  deliver(20, 0, words);  // third bot, but the session has two
  EXPECT_FALSE(seats[3]->Human.has_value());
  deliver(19, 0, PacketData().SetString(1, "Bob"));
  EXPECT_EQ(seats[3]->Human, "Bob") << "second bot sits at peer 4";
  EXPECT_FALSE(seats[3]->Animal.has_value()) << "a missing word is no answer";

  // A letter accepted in round A would take the fee and could add a round, so both are compared
  // with their values from before.
  const int coins = dev.profile->playerStats->playerCoins;
  deliver(2, 0, Ints({{1, 0}}));          // no letter index
  deliver(2, 4, Ints({{1, 0}, {2, 3}}));  // a device cannot give letters
  EXPECT_EQ(dev.profile->playerStats->playerCoins, coins);
  EXPECT_EQ(dev.gm->RoundsData.size(), 1u);

  dev.gm->TimerText->SetText("x");
  deliver(102, 0, PacketData().SetLong(1, 5));  // no elapsed seconds
  EXPECT_EQ(dev.gm->TimerText->GetText(), "x");

  dev.gm->playerDisconnectCalled = true;
  deliver(10, 3, PacketData().SetString(1, "late"));
  EXPECT_EQ(seats[2]->Human, "w1") << "nothing lands after leaving";
}

TEST(SessionStart, PacketsBeforeReadyAreIgnoredInEverySession) {
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 1};
  ASSERT_TRUE(dev.loaded);
  dev.sm->OnPacketReceived({200, 0, {}});
  dev.sm->OnPacketReceived({100, 0, {}});
  EXPECT_FALSE(dev.sm->GameStarted);
  EXPECT_EQ(dev.sm->liveActivePlayers, 0);
  dev.Join(kFour);
  dev.sm->OnPacketReceived({100, 0, {}});
  EXPECT_TRUE(dev.sm->GameStarted);
  // A new round's session: until its ready, its 100 does nothing.
  dev.cm->MatchFoundMessageCBCK(test::MatchFound(kFour));
  // Set after the match-found message, so the start at the end shows that a stale flag does not
  // block the new session once Step has made it ready.
  dev.sm->packet100Called = true;  // as the last session left it
  dev.sm->GameStarted = false;
  dev.sm->OnPacketReceived({100, 0, {}});
  EXPECT_FALSE(dev.sm->GameStarted);
  dev.world->Step();
  dev.sm->OnPacketReceived({100, 0, {}});
  EXPECT_TRUE(dev.sm->GameStarted);
}

// Round A costs 12 - 7 = 5 coins and counts one game played; round B changes neither.
TEST_F(Session, EntryFeeIsTakenWithTheLetterOfRoundA) {
  struct Case {
    const char* round;
    int coins, played;
  };
  for (Case c : {Case{"A", 7, 1}, Case{"B", 12, 0}}) {
    dev.cm->Round = c.round;
    dev.profile->playerStats->playerCoins = 12;
    dev.profile->playerStats->playerGamePlayed = 0;
    // Forgets the letter of the case before, so that both cases start alike.
    dev.gm->receivedAlphabets.clear();
    Script(2, Ints({{1, 0}, {2, 4}}));
    EXPECT_EQ(dev.profile->playerStats->playerCoins, c.coins) << c.round;
    EXPECT_EQ(dev.profile->playerStats->playerGamePlayed, c.played) << c.round;
  }
}

// Key 2 holds the elapsed seconds. Word entry shows 41 minus them (1 gives 40, 11 gives 30) and
// stops at zero; the vote step shows 6 minus them, on its own text.
TEST_F(Session, ClockTicksDriveTheCountdownOfThePhase) {
  Script(100);
  Script(102, Ints({{2, 1}}));
  EXPECT_EQ(dev.gm->TimerText->GetText(), "00 : 40");
  Script(102, Ints({{2, 41}}));
  EXPECT_EQ(dev.gm->TimerText->GetText(), "00 : 00");
  dev.sm->WordsIFUpdated();
  Script(102, Ints({{2, 2}}));
  EXPECT_EQ(dev.gm->TimerText->GetText(), "00 : 00") << "a vote step's tick before it opened";
  Script(12);
  Script(102, Ints({{2, 2}}));
  EXPECT_EQ(dev.gm->TimerText_WCS->GetText(), "00 : 04");
  EXPECT_EQ(dev.gm->TimerText->GetText(), "00 : 00");
  // A new session's first tick is word entry's again.
  dev.cm->MatchFoundMessageCBCK(test::MatchFound(kFour));
  dev.world->Step();
  Script(102, Ints({{2, 11}}));
  EXPECT_EQ(dev.gm->TimerText->GetText(), "00 : 30");
}

TEST_F(Session, TimeStampsGoOutOnlyWhileWordEntryRuns) {
  struct Case {
    double startAfter;
    size_t stamps;
  };
  // Word entry 3 s after the start keeps the loop going (0, 5, 10 s);
  // after 6 s the loop has ended at its first wake-up.
  for (Case c : {Case{3, 3}, Case{6, 1}}) {
    // A fresh hub and device for each case, as a started session and a filled log would spoil the
    // count.
    test::FakeRelayHub h;
    RoundDevice d{h, 1};
    d.Join(kFour);
    h.Send(100, {});
    test::Run({&d}, c.startAfter);
    h.Send(103, {});
    // Both cases last 11.5 s in total: long enough for the stamp at 10 s, too short for one at 15
    // s.
    test::Run({&d}, 11.5 - c.startAfter);
    auto stamps = ScriptGot(h, 101, 1);
    EXPECT_EQ(stamps.size(), c.stamps) << c.startAfter;
    for (auto& log : h.Log())
      if (log.packet.opCode == 101) {
        EXPECT_EQ(log.intent, DeliveryIntent::UNRELIABLE);
        EXPECT_EQ(log.targets, std::vector<int>{0});
        // The bound is a time in milliseconds; one sent in seconds would be about a thousand times
        // smaller and fail.
        EXPECT_GT(log.packet.data.GetLong(1).value_or(0), 1'600'000'000'000);
      }
  }
}

// Minutes wrap at the hour, so 3605 s, 60 minutes and 5 seconds, shows 00 : 05. Negative time
// shows as zero.
TEST(Countdown, SecondsToMinutesAndSeconds) {
  struct Case {
    int seconds;
    const char* text;
  };
  for (Case c :
       {Case{125, "02 : 05"}, {3605, "00 : 05"}, {40, "00 : 40"}, {0, "00 : 00"}, {-3, "00 : 00"}})
    EXPECT_EQ(LittleFunctionsManager::SecondsToMinutesAndSeconds(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace qv
