#pragma once
// The logged-in player's profile in the main scene: the player record sent
// into matches and the statistics. Every change of the statistics goes
// through AssignPlayerData, which levels up, shows and saves them. Loading
// the statistics and the profile fill come with the profile work.

#include <memory>
#include <vector>

#include "game/account/player_stats.h"
#include "game/matchmaking/game_player.h"
#include "qv/engine/behaviour.h"

namespace qv {

class ProfileManager : public Behaviour {
 public:
  const char* TypeName() const override { return "ProfileManager"; }
  void Bind(Binder& b) override;
  void Awake() override;

  void AssignPlayerData();
  void CalculateLevel(int playerLevel);
  void SavePlayerStats();
  void CheckForFbNewPlayer();

  std::shared_ptr<GamePlayer> Player = std::make_shared<GamePlayer>();
  std::shared_ptr<PlayerStats> playerStats = std::make_shared<PlayerStats>();
  Element* GamesPlayedText = nullptr;
  Element* GamesWonText = nullptr;
  Element* HighScoreText = nullptr;
  Element* BestWinStreakText = nullptr;
  Element* AchievementUnlockedText = nullptr;
  std::vector<Element*> LevelText;
  std::vector<Element*> CoinsText;
  std::vector<Element*> Pointstext;
};

}  // namespace qv
