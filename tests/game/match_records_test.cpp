// The match records: which entry of RoundsData a round uses, and which seat
// each session player gets.

#include <gtest/gtest.h>

#include "game_world.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"

namespace qv {
namespace {

class MatchRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    world = test::MakeGameWorld();
    ASSERT_TRUE(world->LoadScene("MainScene").ok);
    gm = world->Get<GameManager>();
    cm = world->Get<ChallengeManager>();
    sm = world->Get<SessionManager>();
  }
  // Replaces the whole player list with fresh objects in the given order. Seats that took a player
  // from an earlier list keep it alive through their shared pointer until they are assigned again.
  void SessionOf(std::initializer_list<int> peerIds) {
    sm->rtSessionInfo->rtPlayerList.clear();
    for (int id : peerIds) {
      auto p = std::make_shared<RTPlayer>();
      p->peerId = id;
      p->UserId = "u" + std::to_string(id);
      sm->rtSessionInfo->rtPlayerList.push_back(p);
    }
  }
  std::unique_ptr<World> world;
  GameManager* gm = nullptr;
  ChallengeManager* cm = nullptr;
  SessionManager* sm = nullptr;
};

TEST_F(MatchRecords, RoundLetterGivesThePosition) {
  struct Case {
    NullableString round;
    int position;
  };
  // The null and empty rounds stand for a match whose round is not set yet; like the unknown "D",
  // they fall back to the first entry and not to an error.
  for (const Case& c : {Case{"A", 0}, {"B", 1}, {"C", 2}, {"D", 0}, {"", 0}, {std::nullopt, 0}}) {
    cm->Round = c.round;
    EXPECT_EQ(gm->GetEntryForRoundsDataList(), c.position) << c.round.value_or("(null)");
  }
}

TEST_F(MatchRecords, ARefusedLetterInRoundBLeavesTheExtraEntryToRoundC) {
  // One entry per letter packet: "A", then "B" refused, then "B" accepted.
  for (const char* r : {"A", "B", "B"})
    gm->RoundsData.push_back(std::make_shared<Round>(std::string(r)));
  cm->Round = "B";
  // Peer ids count from 1 and seats from 0, so peer 1 fills seat 0.
  gm->db_SetInputFields(1, "Bob", "Bear", "Bean", "Box", "Benin");
  cm->Round = "C";
  gm->db_SetInputFields(1, "Cal", "Cat", "Corn", "Cup", "Chad");
  EXPECT_EQ(gm->RoundsData[1]->PlayersData[0]->Human, "Bob");
  EXPECT_EQ(gm->RoundsData[2]->PlayersData[0]->Human, "Cal");
  EXPECT_FALSE(gm->RoundsData[0]->PlayersData[0]->Human.has_value());
  // Peer ids that name no seat are ignored.
  gm->db_SetInputFields(0, "x", "x", "x", "x", "x");
  gm->db_SetInputFields(7, "x", "x", "x", "x", "x");
  for (auto& seat : gm->RoundsData[2]->PlayersData)
    EXPECT_NE(seat->Animal, "x");
}

TEST_F(MatchRecords, SeatsFollowPeerIds) {
  gm->RoundsData.push_back(std::make_shared<Round>(std::string("A")));
  auto& seats = gm->RoundsData[0]->PlayersData;
  auto before4 = seats[4]->RTPlayer;

  // The list is deliberately out of order. Seat i must look for peer id i + 1, so copying the list
  // straight across would put peer 3 in seat 0.
  SessionOf({3, 1, 4, 2});
  gm->AddPlayerToDataBase();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(seats[static_cast<size_t>(i)]->RTPlayer->peerId, i + 1);
  EXPECT_EQ(seats[4]->RTPlayer, before4) << "seats beyond the head count keep their empty player";
  EXPECT_FALSE(seats[5]->RTPlayer->UserId.has_value());

  SessionOf({1, 3, 4});
  gm->AddPlayerToDataBase();
  // The gap is not closed up: seat 1 becomes null and loses the player it had from the earlier
  // call, and peer 3 is not moved down into it.
  EXPECT_EQ(seats[1]->RTPlayer, nullptr) << "nobody has peer id 2";

  SessionOf({1, 2, 3, 4, 5, 6});
  gm->AddPlayerToDataBase();
  // Compares pointers, so a copy with equal fields would fail.
  EXPECT_EQ(seats[5]->RTPlayer, sm->rtSessionInfo->rtPlayerList[5]);
  EXPECT_EQ(seats[5]->RTPlayer->peerId, 6);
  seats[5]->RTPlayer->points = 30;  // shared, not copied
  EXPECT_EQ(sm->rtSessionInfo->rtPlayerList[5]->points, 30);
  gm->db_SetInputFields(6, "Amy", "Ape", "Aloe", "Axe", "Aruba");
  EXPECT_EQ(seats[5]->Country, "Aruba");
}

TEST_F(MatchRecords, PreviousRoundPointsShowInTheirRow) {
  gm->currentPlayer = std::make_shared<PlayerData>();
  gm->currentPlayer->Points = 35;
  // The letter names the round being entered, and the points belong to the row before it: "B"
  // fills the round A row and "C" the round B row. "A" has no row before it, so nothing is
  // written.
  gm->AssignPointsOfLastRounds(std::string("A"));
  EXPECT_EQ(gm->Round1IFs[6]->GetText(), "");
  gm->AssignPointsOfLastRounds(std::string("B"));
  EXPECT_EQ(gm->Round1IFs[6]->GetText(), "35");
  // Changed from 35 so that rewriting the round A row would be noticed below.
  gm->currentPlayer->Points = 20;
  gm->AssignPointsOfLastRounds(std::string("C"));
  EXPECT_EQ(gm->Round2IFs[6]->GetText(), "20");
  EXPECT_EQ(gm->Round1IFs[6]->GetText(), "35") << "the round A row keeps what it showed";
  // "D" is not a round, so the last row stays empty even though points are at hand.
  gm->AssignPointsOfLastRounds(std::string("D"));
  EXPECT_EQ(gm->Round3IFs[6]->GetText(), "");
}

TEST(MatchWorlds, TwoWorldsKeepTheirOwnMatch) {
  // The language is stored before the scene loads, because the game manager takes it up from
  // there: 1 gives Arabic and 0 English.
  auto first = test::MakeGameWorld({{"Language", 1}});
  auto second = test::MakeGameWorld({{"Language", 0}});
  ASSERT_TRUE(first->LoadScene("MainScene").ok);
  ASSERT_TRUE(second->LoadScene("MainScene").ok);
  auto* a = first->Get<GameManager>();
  auto* b = second->Get<GameManager>();
  ASSERT_NE(a, b);
  EXPECT_EQ(a->currentLanguage, "Arabic");
  EXPECT_EQ(b->currentLanguage, "English");
  // Set in the first world alone. The second keeps its own round and stays at entry 0, which it
  // would not if the two shared a challenge manager.
  first->Get<ChallengeManager>()->Round = "B";
  EXPECT_EQ(a->GetEntryForRoundsDataList(), 1);
  EXPECT_EQ(b->GetEntryForRoundsDataList(), 0);
  a->RoundsData.push_back(std::make_shared<Round>(std::string("A")));
  EXPECT_TRUE(b->RoundsData.empty());
}

}  // namespace
}  // namespace qv
