// The profile: the level rule, the statistics answer's failure rules, the
// new social player's coins, and the friends and invite lists.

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

// A bare profile holder with n level texts, outside any scene.
struct Profile {
  // Builds only what ProfileManager needs. The level texts are attached by hand before the first
  // step, since no scene is there to supply them.
  explicit Profile(size_t levelTexts = 0) : w(device) {
    root = w.world->SceneRoot().AddChild("Profile");
    auto owned = std::make_unique<ProfileManager>();
    pm = owned.get();
    w.world->AddBehaviour(root, std::move(owned));
    for (size_t i = 0; i < levelTexts; ++i) {
      Element* t = root->AddChild("Level" + std::to_string(i));
      // An element starts without a text part, so one is created for the manager to write to.
      t->text.emplace();
      pm->LevelText.push_back(t);
    }
    w.world->Step();
  }
  // Declared before w, which keeps references to its stores.
  Device device;
  AccountWorld w;
  Element* root = nullptr;
  ProfileManager* pm = nullptr;
};

// The stars gained are divided by a threshold in whole numbers. A quotient of 1 raises the level,
// 0 leaves it, and a larger one tries again with a higher threshold.
TEST(LevelRule, StepsThroughThresholdsAndLevelsUpAtMostOnce) {
  struct Case {
    int level, divisor, gained;
    int wantLevel, wantDivisor, wantCoins;
  };
  // The first threshold is the divisor plus 50 for each level above the first: level 3 with 200
  // gives 300, and 350 / 300 is 1. Another try adds 50, so 50 becomes 100 and 20 becomes 70. On a
  // level-up the threshold that matched is kept as the new divisor.
  const std::vector<Case> cases = {
      {1, 0, 100000, 1, 0, 0},   // threshold 0: never
      {1, 50, 120, 2, 100, 10},  // q 2 at 50, then q 1 at 100
      {1, 20, 60, 1, 20, 0},     // q 3 at 20, then q 0 at 70
      {1, 50, 49, 1, 50, 0},     {1, 50, 50, 2, 50, 10},
      {3, 200, 350, 4, 300, 10},  // threshold 200 + 150 - 50 = 300: q 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << "/" << c.divisor << "/" << c.gained);
    Profile p;
    PlayerStats& s = *p.pm->playerStats;
    s.playerLevel = c.level;
    s.divisor = c.divisor;
    // Only the difference between playerStars and TempStars counts as gained, so the common base
    // of 1000 must not affect the result.
    s.TempStars = 1000;
    s.playerStars = 1000 + c.gained;
    p.pm->CalculateLevel(s.playerLevel);
    EXPECT_EQ(s.playerLevel, c.wantLevel);
    EXPECT_EQ(s.divisor, c.wantDivisor);
    EXPECT_EQ(s.playerCoins, c.wantCoins);
    // A level-up moves the starting mark to the current stars, so the same stars cannot count
    // twice; otherwise it stays at 1000.
    EXPECT_EQ(s.TempStars, c.wantLevel != c.level ? s.playerStars : 1000);
  }
}

TEST(LevelRule, FourLevelTextsPrefixOnlyTheSecond) {
  Profile p(4);
  p.pm->playerStats->playerLevel = 7;
  p.pm->AssignPlayerData();
  std::vector<std::string> shown;
  for (Element* e : p.pm->LevelText)
    shown.push_back(e->GetText());
  EXPECT_EQ(shown, (std::vector<std::string>{"7", "lv.7", "7", "7"}));
}

// A complete answer for the cases to damage one field at a time. The json object sorts its keys,
// so the order in which fields are taken is the reader's and not the one written here.
json FullStats() {
  return {{"playerID", "u-1"},
          {"playerGamePlayed", 4},
          {"playerGameWon", 2},
          {"playerLevel", 3},
          {"playerHighScore", 90},
          {"playerBestWinStreak", 1},
          {"playerAchivementUnlocked", 0},
          {"playerCoins", 15},
          {"playerStars", 80},
          {"playerTempStars", 70},
          {"divisor", 100}};
}

// Fields are taken one after another, and the first bad one ends the reading. Earlier fields keep
// their new values, later ones their old values, and the closing refresh is skipped.
TEST(LoadedStats, NumbersMayBeTextButAnythingElseStopsAtThatField) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    int wantCoins;
    int wantLevel;
    bool saved;  // the profile refreshed (and so saved)
  };
  // The level is read before the coins: a bad level leaves both at 1 and 99, while bad coins still
  // let the level become 3. A fraction such as 15.5 is refused, not rounded.
  const std::vector<Case> cases = {
      {"coins as number", [](json&) {}, 15, 3, true},
      {"coins as text", [](json& j) { j["playerCoins"] = "15"; }, 15, 3, true},
      {"level not a number", [](json& j) { j["playerLevel"] = "three"; }, 99, 1, false},
      {"coins missing", [](json& j) { j.erase("playerCoins"); }, 99, 3, false},
      {"coins with a fraction", [](json& j) { j["playerCoins"] = 15.5; }, 99, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    PlayerStats& s = *p.pm->playerStats;
    // Starting values that differ from the answer's 15 and 3, so a field that was not taken can be
    // recognised.
    s.playerCoins = 99;
    s.playerLevel = 1;
    json data = FullStats();
    c.edit(data);
    p.pm->OnPlayerStatsLoaded(data);
    EXPECT_EQ(s.playerGamePlayed, 4);  // before every broken field: always taken
    EXPECT_EQ(s.playerCoins, c.wantCoins);
    EXPECT_EQ(s.playerLevel, c.wantLevel);
    // A save shows up as a logEvent call, so the cases that stop early must send none.
    EXPECT_EQ(p.w.backend->CountOf("logEvent") > 0, c.saved);
  }
}

}  // namespace
}  // namespace qv::test
