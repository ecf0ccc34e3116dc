#pragma once
// The logged-in player's profile in the main scene: the player record sent
// into matches and the statistics. Every change of the statistics goes
// through AssignPlayerData, which levels up, shows and saves them. The
// profile fill on the first frame shows who is logged in and loads the
// statistics. The profile screen's social status, its social connect and log
// out buttons and the invitation to download live here too.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/engine/behaviour.h"
#include "qv/game/account/player_stats.h"
#include "qv/game/matchmaking/game_player.h"

namespace qv {

class ProfileManager : public Behaviour {
 public:
  const char* TypeName() const override { return "ProfileManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Start() override;

  // Shows the login's picture and name and loads the statistics.
  void ProfileFill();
  void LoadPlayerStats();
  // The answer's "player_Data": taken field by field in order; the first
  // missing or non-number field ends the handling there, without a refresh.
  void OnPlayerStatsLoaded(const nlohmann::json& playerData);
  void ShowPicture(const Picture& picture);

  // The profile screen (the main scene's social status and buttons).
  void FBLoginProfileScreen();
  void ResettingSocialLoginManagerRefs();
  void DisconnectButtonFunctionality();
  void checkFbStatus();
  void SetFbStatuses(bool status);
  void InviteFriendsToDownload();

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
  std::vector<Element*> PlayerImageUI;
  std::vector<Element*> PlayerNameUI;
  Element* DisconnectButtonPO = nullptr;
  Element* FBConnectButtonPO = nullptr;
  // The connect header, one text per interface language.
  std::vector<Element*> HeaderTextPO;
};

}  // namespace qv
