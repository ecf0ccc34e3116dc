#pragma once
// The player's persistent statistics as the backend stores them.

#include <string>

namespace qv {

class PlayerStats {
 public:
  std::string playerID;
  int playerGamePlayed = 0;
  int playerGameWon = 0;
  int playerLevel = 0;
  int playerHighScore = 0;
  int playerBestWinStreak = 0;
  int playerAchivementUnlocked = 0;
  int playerCoins = 0;
  int playerStars = 0;
  int TempStars = 0;
  int divisor = 0;
};

}  // namespace qv
