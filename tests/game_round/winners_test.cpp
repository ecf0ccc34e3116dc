// The ranking of a round's results with this device's bots, and what the
// local player gets for a place over the rounds of a match.

#include <gtest/gtest.h>

#include <optional>

#include "round_world.h"

namespace qv {
namespace {

using test::RoundDevice;

struct Result {
  std::string name;  // "bot..." for a bot
  int points;
  std::optional<int> listed = {};  // the script's count, when not the device's
};

class Winners : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dev.loaded); }
  // Seats the players in order, scores the bots as the device would and
  // delivers the script's packet with the people.
  void Rank(const std::vector<Result>& seats) {
    dev.gm->tempPlayerList.clear();
    PacketData packet;
    int people = 0;
    for (size_t i = 0; i < seats.size(); ++i) {
      auto seat = std::make_shared<PlayerData>();
      seat->RTPlayer->Name = seat->RTPlayer->DisplayName = seats[i].name;
      seat->RTPlayer->UserId = seats[i].name == "P1" ? "u1" : "id-" + seats[i].name;
      seat->RTPlayer->peerId = static_cast<int>(i) + 1;
      seat->Points = seats[i].points;
      dev.gm->tempPlayerList.push_back(seat);
      if (!IsBotName(seats[i].name) && people < 3) {
        packet.SetString(1 + people, *seat->RTPlayer->UserId)
            .SetInt(4 + people, seats[i].listed.value_or(seats[i].points));
        ++people;
      }
    }
    packet.SetInt(7, people);
    dev.gm->SaveBotsScore();
    dev.gm->StartCoroutine(dev.gm->UpdateWinners(RTPacket{9, 0, packet}));
  }
  std::vector<std::string> Ranked() {
    std::vector<std::string> names;
    for (auto& p : dev.gm->TempWinnersList)
      names.push_back(p->Name + "#" + std::to_string(p->peerId));
    return names;
  }
  test::FakeRelayHub hub;
  RoundDevice dev{hub, 1, 0};
};

TEST_F(Winners, PeopleAreFoundByUserIdNotByTheirNames) {
  // Two people who chose the same name; a third calls himself by a bot's.
  dev.gm->tempPlayerList.clear();
  const std::vector<std::pair<std::string, std::string>> seats = {
      {"Ann", "u-a"}, {"Ann", "u-b"}, {"botA03", "u-c"}};
  for (size_t i = 0; i < seats.size(); ++i) {
    auto seat = std::make_shared<PlayerData>();
    seat->RTPlayer->Name = seats[i].first;
    seat->RTPlayer->UserId = seats[i].second;
    seat->RTPlayer->peerId = static_cast<int>(i) + 1;
    dev.gm->tempPlayerList.push_back(seat);
  }
  PacketData packet;
  packet.SetString(1, "u-b").SetInt(4, 40).SetString(2, "u-a").SetInt(5, 10);
  packet.SetString(3, "u-c").SetInt(6, 50).SetInt(7, 3);
  dev.gm->SaveBotsScore();
  dev.gm->BotsResult.clear();
  dev.gm->StartCoroutine(dev.gm->UpdateWinners(RTPacket{9, 0, packet}));
  EXPECT_EQ(Ranked(), (std::vector<std::string>{"Ann#2", "Ann#1"}))
      << "a bot's seat is never ranked as a person";
  EXPECT_EQ(dev.gm->tempPlayerList[1]->RTPlayer->points, 40);
  EXPECT_EQ(dev.gm->tempPlayerList[0]->RTPlayer->points, 10);
}

TEST_F(Winners, PeopleGoAheadOfBotsWithTheSamePoints) {
  struct Case {
    std::vector<Result> seats;
    std::vector<std::string> ranking;
  };
  const std::vector<Case> cases{
      {{{"botA01", 30}, {"Ann", 30}, {"Cal", 20}}, {"Ann#2", "botA01#1", "Cal#3"}},
      {{{"botA01", 40}, {"Ann", 40}, {"Cal", 0}, {"botA04", 40}},
       {"Ann#2", "botA04#4", "botA01#1", "Cal#3"}},
      {{{"Ann", 25}, {"botA02", 30}}, {"botA02#2", "Ann#1"}},
  };
  for (auto& c : cases) {
    Rank(c.seats);
    EXPECT_EQ(Ranked(), c.ranking);
    EXPECT_EQ(dev.gm->Winners.size(), std::min<size_t>(3, c.seats.size()));
    EXPECT_TRUE(dev.gm->winnersArranged);
  }
}

TEST_F(Winners, RewardsFollowThePlacesOfTheMatch) {
  struct Case {
    const char* what;
    std::vector<int> places;  // local place (1-based) in rounds A, B, C
    int coins, gamesWon, winTimeCount;
    bool levelUp = false;  // a level reached before the final pays 10 coins
  };
  for (Case c : {Case{"first in all three", {1, 1, 1}, 10, 1, 0},
                 Case{"first in A and C", {1, 2, 1}, 5, 1, 0},
                 Case{"second in the final", {3, 3, 2}, 3, 1, 0},
                 Case{"second in the final after a level", {3, 3, 2}, 3, 1, 0, true}}) {
    dev.gm->EndMatch();
    dev.profile->playerStats = std::make_shared<PlayerStats>();
    int stars = 0;
    const char* rounds[] = {"A", "B", "C"};
    for (size_t r = 0; r < 3; ++r) {
      dev.cm->Round = rounds[r];
      dev.gm->GamePlaybool = false;  // no next-round matchmaking in this test
      std::vector<std::string> order{"X", "Y", "Z"};
      order.insert(order.begin() + (c.places[r] - 1), "P1");
      const int points[3] = {50, 40, 30};
      std::vector<Result> seats;
      for (size_t i = 0; i < 3; ++i)
        seats.push_back({order[i], points[i]});
      const int mine = points[c.places[r] - 1];
      if (c.levelUp && r == 2)
        dev.gm->ShowLevelUp(2);
      Rank(seats);
      stars += mine;
      test::Run({&dev}, 6);
    }
    const PlayerStats& s = *dev.profile->playerStats;
    EXPECT_EQ(s.playerCoins, c.coins) << c.what;
    EXPECT_EQ(s.playerGameWon, c.gamesWon) << c.what;
    EXPECT_EQ(s.playerStars, stars) << c.what;
    EXPECT_EQ(dev.gm->winTimeCount, c.winTimeCount) << c.what;
    const int won = (c.coins == 10 ? 5 : c.coins) + (c.levelUp ? 10 : 0);
    EXPECT_EQ(dev.gm->totalCoins, won) << "the bonus is not a place's";
    EXPECT_TRUE(dev.gm->ProceedButton->ActiveSelf());
    // The final's own ending, with the match's totals.
    const std::string result = dev.gm->RoundResultText->GetText();
    EXPECT_EQ(result.rfind("Final: You came " + std::to_string(c.places[2]), 0), 0u) << result;
    EXPECT_NE(result.find(std::to_string(won) + " coins."), std::string::npos)
        << result << " (the result screen says " << dev.gm->RES_Coins->GetText() << ")";
  }
}

TEST_F(Winners, ThirdInRoundAGoesOnAndFourthInRoundBIsOut) {
  dev.Join({{"u1", "P1", 1}, {"uX", "X", 2}});
  hub.Send(100, {});
  test::Run({&dev}, 0.05);
  dev.cm->Round = "A";
  dev.gm->GamePlaybool = true;
  Rank({{"X", 50}, {"Y", 40}, {"P1", 30}});
  test::Run({&dev}, 2.5);
  EXPECT_EQ(dev.lfm->currentActiveScreen, 9);
  EXPECT_EQ(dev.gm->WinnerPosition_WS[2]->Child(2)->GetText(), "P1");
  EXPECT_EQ(dev.gm->WinnerPosition_WS[2]->Child(3)->Child(0)->GetText(), "30");
  EXPECT_EQ(dev.profile->playerStats->playerStars, 30);
  test::Run({&dev}, 10);
  EXPECT_EQ(dev.gm->RoundResultText->GetText(),
            "You came 3rd with 30 points.\nYou go on to round B.");
  EXPECT_EQ(dev.gm->RoundResultTextRTL->GetText(),
            "حللت في المركز 3 بـ 30 نقطة.\nتتأهل إلى الجولة ب.");
  EXPECT_EQ(dev.cm->Round, "B");
  auto requests = dev.backend->ArgsOf("requestMatchmaking");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["matchGroup"], "B0");
  EXPECT_EQ(dev.cm->Matchround, "B0");

  dev.Join({{"u1", "P1", 1}, {"uX", "X", 2}});
  hub.Send(100, {});
  test::Run({&dev}, 0.05);
  dev.cm->Round = "B";
  const int stars = dev.profile->playerStats->playerStars;
  Rank({{"X", 50}, {"Y", 40}, {"Z", 35}, {"P1", 30}});
  test::Run({&dev}, 6);
  EXPECT_EQ(dev.profile->playerStats->playerStars, stars);
  EXPECT_TRUE(dev.gm->ProceedButton->ActiveSelf());
  EXPECT_FALSE(dev.sm->GameStarted);
  EXPECT_TRUE(hub.ConnectedPeers().empty()) << "the relay session is closed";
  EXPECT_EQ(dev.cm->Round, "B") << "no next round";
  EXPECT_EQ(dev.gm->RoundResultText->GetText(),
            "You scored 30 points.\nOnly the best three go on: you are out of this match.");
}

// Arabic counts 0 and 3 to 10 with the plural noun and the others with the
// singular; the final's totals fit one line in English.
TEST_F(Winners, RoundOverTextsCountInBothLanguages) {
  struct Case {
    const char* round;
    int points, matchPoints, coins;
    const char* en;
    const char* ar;
    int ahead = 0;  // players ranked before this one
  };
  const Case cases[] = {
      {"A", 5, 5, 0, "You came 1st with 5 points.\nYou go on to round B.",
       "حللت في المركز 1 بـ 5 نقاط.\nتتأهل إلى الجولة ب."},
      {"B", 10, 40, 0, "You came 1st with 10 points.\nYou go on to round C.",
       "حللت في المركز 1 بـ 10 نقاط.\nتتأهل إلى الجولة ج."},
      {"C", 15, 103, 10,
       "Final: You came 1st with 15 points.\nYou won the match!\nMatch total: 103 points, 15 "
       "coins.",
       "النهائي: حللت في المركز 1 بـ 15 نقطة.\nفزت بالمباراة!\nفي هذه المباراة: 103 نقاط و15 "
       "عملة."},
      {"C", 2, 111, 0,
       "Final: You came 1st with 2 points.\nYou won the match!\nMatch total: 111 points, 5 "
       "coins.",
       "النهائي: حللت في المركز 1 بـ 2 نقطة.\nفزت بالمباراة!\nفي هذه المباراة: 111 نقطة و5 "
       "عملات."},
      {"C", 25, 80, 0, "Final: You came 4th with 25 points.\nMatch total: 80 points, 0 coins.",
       "النهائي: حللت في المركز 4 بـ 25 نقطة.\nفي هذه المباراة: 80 نقطة و0 عملات.", 3},
  };
  for (const Case& c : cases) {
    auto me = std::make_shared<RTPlayer>();
    me->Name = "P1";
    me->UserId = "u1";
    me->points = c.points;
    dev.gm->TempWinnersList.assign(static_cast<size_t>(c.ahead), std::make_shared<RTPlayer>());
    dev.gm->TempWinnersList.push_back(me);
    dev.gm->totalPoints = c.matchPoints;
    dev.gm->totalCoins = c.coins;
    dev.gm->ShowRoundResult(c.round);
    EXPECT_EQ(dev.gm->RoundResultText->GetText(), c.en);
    EXPECT_EQ(dev.gm->RoundResultTextRTL->GetText(), c.ar);
  }
}

// The popup with the round's stars and votes sits on the winners screen and is
// hidden when that screen is left: every round's winners screen shows it again.
TEST_F(Winners, EveryRoundsWinnersScreenShowsItsStarsPopup) {
  dev.gm->GamePlaybool = true;
  const std::vector<std::pair<std::string, int>> rounds = {{"A", 30}, {"B", 45}};
  for (const auto& [round, points] : rounds) {
    dev.Join({{"u1", "P1", 1}, {"uX", "X", 2}});
    hub.Send(100, {});
    test::Run({&dev}, 0.05);
    dev.cm->Round = round;
    Rank({{"P1", points}, {"X", 20}});
    test::Run({&dev}, 2.5);
    ASSERT_EQ(dev.lfm->currentActiveScreen, 9) << round;
    EXPECT_TRUE(dev.gm->playerStatsPopup->ActiveSelf()) << "round " << round;
    EXPECT_EQ(dev.gm->playerStatsStarsText->GetText(), std::to_string(points)) << round;
    test::Run({&dev}, 10);
    EXPECT_FALSE(dev.gm->playerStatsPopup->ActiveSelf()) << "left with its screen";
  }
}

// The device counted 50 for its player, but the referee 0 (the answers were
// lost on the way): the place, the round-over text, the match's points and
// the stars all follow the referee, whose count every other device shows.
TEST_F(Winners, ThisPlayersPointsAreTheRefereesWhereTheyDiffer) {
  dev.cm->Round = "A";
  dev.gm->GamePlaybool = false;
  dev.gm->pointsCalculated = true;
  dev.gm->totalPoints = 50;  // added up by the device's own scoring
  Rank({{"X", 40}, {"P1", 50, 0}, {"botA03", 20}});
  test::Run({&dev}, 6);
  EXPECT_EQ(Ranked(), (std::vector<std::string>{"X#1", "botA03#3", "P1#2"}));
  EXPECT_EQ(dev.gm->totalPoints, 0);
  EXPECT_EQ(dev.gm->tempPlayerList[1]->Points, 0);
  EXPECT_EQ(dev.profile->playerStats->playerStars, 0);
  EXPECT_EQ(dev.gm->RoundResultText->GetText(),
            "You came 3rd with 0 points.\nYou go on to round B.");
}

}  // namespace
}  // namespace qv
