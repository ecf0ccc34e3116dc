// Round scoring against the designer's letter tables of the main scene.

#include <gtest/gtest.h>

#include "game_world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"

namespace qv {
namespace {

class Scoring : public ::testing::Test {
 protected:
  void SetUp() override {
    world = test::MakeGameWorld();
    ASSERT_TRUE(world->LoadScene("MainScene").ok);
    // One frame lets every controller run its Start before the test changes anything, so a late
    // Start cannot overwrite the state set below.
    world->Step();
    gm = world->Get<GameManager>();
    ASSERT_NE(gm, nullptr);
    world->Get<GamePlayLanguageController>()->ChangeToEnglish();
    Start("A", "A");
  }
  // A fresh round with its letter written into every seat.
  void Start(const std::string& roundLetter, const std::string& letter) {
    world->Get<ChallengeManager>()->Round = roundLetter;
    gm->RoundsData.clear();
    for (const char* r : {"A", "B", "C"}) {
      gm->RoundsData.push_back(std::make_shared<Round>(std::string(r)));
      if (roundLetter == r)
        break;
    }
    gm->db_SetAlphabet(letter, 1);
  }
  // Seats count from 0 here, and the current round must have an entry, since the result is
  // dereferenced without a check.
  PlayerData& Seat(int i) { return *gm->CurrentRoundEntry()->PlayersData[static_cast<size_t>(i)]; }
  // The letter set up by the fixture is an English one, so it is written again after the language
  // change.
  void Arabic(const std::string& letter) {
    world->Get<GamePlayLanguageController>()->ChangeToArabic();
    gm->db_SetAlphabet(letter, 1);
  }

  std::unique_ptr<World> world;
  GameManager* gm = nullptr;
};

TEST_F(Scoring, VotesDecideAcceptance) {
  struct Case {
    int up, down, points;
  };
  // One false vote alone does not refuse; two do; with a true vote only
  // strictly more false votes refuse.
  for (Case c :
       {Case{0, 0, 10}, {0, 1, 10}, {0, 2, 0}, {1, 1, 10}, {1, 2, 0}, {2, 2, 10}, {2, 3, 0}}) {
    // Each case gets new entries, so votes and points from the case before cannot leak in.
    Start("A", "A");
    Seat(0).Human = "Adam";
    Seat(0).HumanVotes->UpVotes = c.up;
    Seat(0).HumanVotes->DownVotes = c.down;
    gm->CalculatePoints();
    EXPECT_EQ(Seat(0).Points, c.points) << "votes " << c.up << "/" << c.down;
    // Votes are up minus down whatever the verdict. For 2 up and 3 down the answer is refused with
    // 0 points, and the seat still records -1.
    EXPECT_EQ(Seat(0).Votes, c.up - c.down) << "refused answers still count their votes";
  }
}

TEST_F(Scoring, AnswersThatDoNotBeginWithTheLetterScoreNothingAndCountNoVotes) {
  // An answer needs more than one character. The three up votes are there to show that such an
  // answer drops them, unlike one refused by vote.
  Seat(0).Human = "a";  // one character, though it is the letter
  Seat(0).HumanVotes->UpVotes = 3;
  Seat(1).Animal = "Bear";
  Seat(1).AnimalVotes->DownVotes = 2;
  Seat(2).Plant = " Apple";  // leading blank: first unit is not the letter
  gm->CalculatePoints();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Seat(i).Points, 0) << "seat " << i;
    EXPECT_EQ(Seat(i).Votes, 0) << "seat " << i;
  }
  EXPECT_TRUE(gm->pointsCalculated);
}

TEST_F(Scoring, FirstLetterCaseFollowsTheLetterEntry) {
  EXPECT_TRUE(gm->CheckBeginingOfWord("a", "apple")) << "scene entries hold both forms";
  // Narrows the entry to the capital form, so "apple" fails against it. The comparison is exact,
  // and both cases pass in the scene because its table lists both.
  gm->englishAlphabets = {qv::Alphabets{"A", {"A"}}};
  EXPECT_TRUE(gm->CheckBeginingOfWord("A", "Apple"));
  EXPECT_FALSE(gm->CheckBeginingOfWord("A", "apple"));
  gm->englishAlphabets.clear();
  EXPECT_FALSE(gm->CheckBeginingOfWord("A", "Apple")) << "a letter without entry accepts nothing";
}

TEST_F(Scoring, DuplicatesAcrossSeatsIgnoreCaseButNotBlanks) {
  // An accepted answer is worth 10, or 5 when another seat has the same one in that category.
  // Seats 0 and 3 therefore get 5 each, while "Apples" is a different word and earns seat 4 the
  // full 10.
  Seat(0).Thing = "Apple";
  Seat(3).Thing = "apple";
  Seat(4).Thing = "Apples";
  Seat(1).Human = "Anna";
  Seat(2).Human = "Anna ";  // trailing blank makes it another answer
  Seat(5).Country = "Austria";
  Seat(4).Country = "AUSTRIA";
  // Seat 4 ends with 10 from "Apples" and nothing from the refused country. Seat 5 still drops to
  // 5, so duplicates are looked for without regard to votes.
  Seat(4).CountryVotes->DownVotes = 2;  // refused, yet still a duplicate for the other seat
  gm->CalculatePoints();
  EXPECT_EQ(Seat(0).Points, 5);
  EXPECT_EQ(Seat(3).Points, 5);
  EXPECT_EQ(Seat(4).Points, 10);
  EXPECT_EQ(Seat(1).Points, 10);
  EXPECT_EQ(Seat(2).Points, 10);
  EXPECT_EQ(Seat(5).Points, 5);
  // The second argument counts seats from 1, so 6 is seat 5 with "Austria". An unknown category
  // and the number 7, one past the last seat, give false.
  EXPECT_TRUE(gm->CheckingDuplicacyofAnswers("PLACE", 6)) << "PLACE and COUNTRY name one category";
  EXPECT_FALSE(gm->CheckingDuplicacyofAnswers("COLOUR", 1));
  EXPECT_FALSE(gm->CheckingDuplicacyofAnswers("THING", 7));
}

TEST_F(Scoring, FullAndEmptySeats) {
  Seat(0).Human = "Adam";
  Seat(0).Animal = "Ant";
  Seat(0).Plant = "Acacia";
  Seat(0).Thing = "Anvil";
  Seat(0).Country = "Angola";
  gm->CalculatePoints();
  // Five categories at 10 each, with no duplicates because the other seats are empty. Empty
  // answers must not count as duplicates of each other or earn points.
  EXPECT_EQ(Seat(0).Points, 50);
  EXPECT_EQ(Seat(1).Points, 0);
  EXPECT_EQ(Seat(1).Votes, 0);
}

TEST_F(Scoring, ArabicLettersAndTheirTypedForms) {
  struct Case {
    const char* letter;
    const char* word;
    bool counts;
  };
  Arabic("أ");
  // The first unit of the word is looked up among the forms listed for the letter. A mark or
  // tatweel in front therefore becomes that first unit and hides the real letter; skipping such
  // marks would turn those cases true.
  for (Case c : {
           Case{"أ", "أسد", true},
           {"أ", "اسد", true},      // bare alef
           {"أ", "إبراهيم", true},  // alef with hamza below
           {"أ", "آمنة", true},     // alef with madda
           {"ك", "کلب", true},      // Persian kaf
           {"ي", "یاسمین", true},   // Persian yeh
           {"ب", "بطة", true},
           {"ب", "\u064Eبطة", false},  // leading fatha
           {"ب", "\u0640بطة", false},  // leading tatweel
           {"ب", "\u200Fبطة", false},  // leading right-to-left mark
           {"ت", "ةمر", false},        // teh marbuta counts for no letter
           {"ب", "ب", false},          // one unit
       })
    EXPECT_EQ(gm->CheckBeginingOfWord(c.letter, c.word), c.counts) << c.letter << " " << c.word;
  EXPECT_FALSE(gm->CheckBeginingOfWord("A", "Apple"))
      << "an Arabic match reads the Arabic table only";
}

TEST_F(Scoring, WithoutARoundEntryScoringDisconnects) {
  world->Get<ChallengeManager>()->Round = "C";
  // Round C needs index 2. Resizing to two leaves just indexes 0 and 1, so the lookup finds no
  // entry for the current round.
  gm->RoundsData.resize(2);
  gm->CalculatePoints();
  EXPECT_FALSE(gm->pointsCalculated);
  EXPECT_TRUE(gm->playerDisconnectCalled);
  EXPECT_TRUE(gm->AlertBox->ActiveSelf());
  EXPECT_EQ(gm->AlertMainTextLTR->GetText(), "SERVER ERROR!");
}

TEST_F(Scoring, RoundPointsAreReportedAndBotsKeepTheirScore) {
  std::vector<test::SentPacket> sent;
  auto* sm = world->Get<SessionManager>();
  // The relay takes the place of the session, so packets land in sent and not on a network.
  sm->session = std::make_unique<test::RecordingRelay>(&sent);
  auto* profile = world->Get<ProfileManager>();
  // The same id is given to the player in seat 0, which is how that seat is known to be the local
  // player's.
  profile->Player->UserId = "u-me";
  profile->Player->Name = "Mona";
  auto me = std::make_shared<RTPlayer>();
  me->UserId = "u-me";
  auto bot = std::make_shared<RTPlayer>();
  bot->Name = "botA01";
  bot->UserId = "u-bot";
  Seat(0).RTPlayer = me;
  Seat(1).RTPlayer = bot;
  // Two different accepted answers, so the local player and the bot score 10 each.
  Seat(0).Human = "Adam";
  Seat(1).Human = "Ali";
  gm->tempPlayerList = {gm->CurrentRoundEntry()->PlayersData[0],
                        gm->CurrentRoundEntry()->PlayersData[1]};
  gm->votes = 3;
  // A non-zero start shows that the round is added to the total: 7 plus 10 gives the 17 expected
  // below.
  gm->totalPoints = 7;

  gm->StartCoroutine(gm->CalculatingRoundPoints());
  // One frame is enough for the routine to calculate, send and store the results checked below.
  world->Step();

  EXPECT_EQ(gm->totalPoints, 17);
  EXPECT_EQ(gm->totalLikes, 3);
  EXPECT_FALSE(gm->ProceedButton->ActiveSelf());
  // One packet for two players: the bot's points are not sent but kept in BotsResult.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opCode, 8);
  EXPECT_EQ(sent[0].intent, DeliveryIntent::RELIABLE);
  EXPECT_EQ(sent[0].data.GetString(1), "Mona");
  // The packet carries the points of this round, 10, and not the running total of 17.
  EXPECT_EQ(sent[0].data.GetInt(2), 10);
  ASSERT_EQ(gm->BotsResult.size(), 1u);
  EXPECT_EQ(gm->BotsResult[0], bot) << "the session's own player object";
  EXPECT_EQ(bot->points, 10);
}

}  // namespace
}  // namespace qv
