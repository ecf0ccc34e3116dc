#pragma once
// The gameplay controller of the main scene: the records of the running
// match, the scoring of a round, and the screens, popups and alert that the
// whole main scene shows through it. One per world.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "game/match/records.h"
#include "game/shell/alert_box.h"
#include "qv/engine/behaviour.h"

namespace qv {

class GameManager : public Behaviour {
 public:
  const char* TypeName() const override { return "GameManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void OnEnable() override;

  // --- match records ---------------------------------------------------------
  // Position in RoundsData of the current round, from ChallengeManager.Round.
  int GetEntryForRoundsDataList() const;
  // The record of the current round, or null when RoundsData has none.
  std::shared_ptr<Round> CurrentRoundEntry() const;
  // Seats the current session's players by peer id (seat i = peer id i + 1).
  void AddPlayerToDataBase();
  void db_SetAlphabet(const std::string& alphabet, int peerid);
  void db_SetInputFields(int peerid, const std::string& human, const std::string& animal,
                         const std::string& plant, const std::string& thing,
                         const std::string& country);

  // --- scoring ---------------------------------------------------------------
  void CalculatePoints();
  bool CheckBeginingOfWord(const std::string& alphabet, const std::string& word) const;
  bool CheckingDuplicacyofAnswers(const std::string& wordHeader, int playerpeerid);
  Routine CalculatingRoundPoints();
  void AssignPointsOfLastRounds(const NullableString& roundValue);
  void SaveBotsScore();

  // --- match end -------------------------------------------------------------
  // Leaves the match's session and shows the server-error alert. The full
  // match reset (EndMatch, pausing, the matchmaking cancel) comes with the
  // match-end work.
  void DisconnectPlayer();
  void ResetScreens();

  // --- screens and alerts ----------------------------------------------------
  void ShowAlert(const AlertTexts& alert);
  void ShowStatusPopUp(const std::string& ltr, const std::string& rtl);
  void RemoveStatusPopUp();

  // Match state.
  std::string currentLanguage = "English";
  std::vector<std::shared_ptr<Round>> RoundsData;
  std::vector<int> receivedAlphabets;
  NullableString selectedAlphabet;
  std::vector<std::string> Alphabets;
  std::vector<std::string> ArabicAlphabets;
  std::vector<qv::Alphabets> englishAlphabets;
  std::vector<qv::Alphabets> arabicAlphabets;
  bool SpinningCompleteBool = false;
  float rotationSpeedHigh = 13.846154f;
  float rotationSpeedLow = 1.3846154f;
  bool GamePlaybool = false;
  bool internetStatus = false;
  bool playerDisconnectCalled = false;
  std::vector<std::shared_ptr<PlayerData>> tempPlayerList;
  std::shared_ptr<PlayerData> currentPlayer;
  int playersPeerId = 0;
  int votes = 0;
  bool pointsCalculated = false;
  std::vector<std::shared_ptr<RTPlayer>> BotsResult;
  std::vector<std::shared_ptr<RTPlayer>> TempWinnersList;
  std::vector<std::shared_ptr<RTPlayer>> Winners;
  bool winnersArranged = false;
  int winTimeCount = 0;
  int totalPoints = 0;
  int totalCoins = 0;
  int totalLikes = 0;
  std::shared_ptr<RTSessionInfo> BlankClass = std::make_shared<RTSessionInfo>();
  float aspectRatio = 0;

  // Screens, popups and the alert.
  std::vector<Element*> Screens;
  Element* AlertBox = nullptr;
  Element* AlertMainTextLTR = nullptr;
  Element* AlertMainTextRTL = nullptr;
  Element* AlertDescriptionLTR = nullptr;
  Element* AlertDescriptionRTL = nullptr;
  Element* GameExitPopup = nullptr;
  Element* MatchExitPopup = nullptr;
  Element* GameDisconnectedPopup = nullptr;
  Element* RegistrationPopup = nullptr;
  Element* VersionUpdatePopup = nullptr;
  Element* StatusPopUp = nullptr;
  Element* StatusLTR = nullptr;
  Element* StatusRTL = nullptr;
  Picture DefaultProfilePic;
  std::vector<Element*> ScreensToBeOptimized;

  // Match screens.
  Element* Loader = nullptr;
  Element* Loader_WCS = nullptr;
  std::vector<Element*> Round1IFs, Round2IFs, Round3IFs;
  Element* EndGameButtonGO = nullptr;
  Element* TimerText = nullptr;
  Element* TimerText_WCS = nullptr;
  Element* WaitingForPlayersText = nullptr;
  Element* SpinnerParentGO = nullptr;
  Element* EnglishSpinnerGO = nullptr;
  Element* ArabicSpinnerGO = nullptr;
  Element* EnglishSpinnerText = nullptr;
  Element* ArabicSpinnerText = nullptr;
  Element* SpinnerCloseButton = nullptr;
  std::vector<Element*> Players_WCS, TextFields_WCS, RTLTextFields_WCS, TrueButtons_WCS,
      FalseButtons_WCS, TrueText_WCS, FalseText_WCS;
  Element* WordHeader_WCS = nullptr;
  Element* RTLWordHeader_WCS = nullptr;
  std::vector<Element*> WinnerPosition_WS;
  Element* ProceedButton = nullptr;
  Element* HomeButton = nullptr;
  Element* playerStatsPopup = nullptr;
  // The popup's figures: stars earned this round and votes given.
  Element* playerStatsStarsText = nullptr;
  Element* playerStatsVotesText = nullptr;
  Element* playerStatsContainer = nullptr;
  Element* playerStatsCoinText = nullptr;
  Element* playerLevelText = nullptr;
  Element* playerstatsCoinHolder = nullptr;
  Element* playerstatsLevelHolder = nullptr;
  Element* RES_Points = nullptr;
  Element* RES_Coins = nullptr;
  Element* RES_Likes = nullptr;
  std::string ButtonClickSound;
  std::string InputFieldClickSound;

 private:
  std::vector<Element*>* RowForRound(const NullableString& round);
};

}  // namespace qv
