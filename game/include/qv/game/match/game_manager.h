#pragma once
// The gameplay controller of the main scene: the records of the running
// match and everything one device does in a round (the letter wheel, word
// entry, word checking and voting, scoring, winners and rewards, the way to
// the next round and out of the match), and the shell duties of the main
// scene (connectivity, version check, back key, registration and exit). One
// per world. The work is split over game_manager_*.cpp by subject.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "qv/engine/behaviour.h"
#include "qv/game/match/records.h"
#include "qv/game/shell/alert_box.h"
#include "qv/platform/realtime.h"
#include "qv/protocol/round_state.h"

namespace qv {

class GameManager : public Behaviour {
 public:
  const char* TypeName() const override { return "GameManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void OnEnable() override;
  void Start() override;
  void Update() override;
  void OnApplicationPause(bool paused) override;
  void OnApplicationFocus(bool focused) override;

  // --- match records ---------------------------------------------------------
  // Position in RoundsData of the current round, from ChallengeManager.Round.
  int GetEntryForRoundsDataList() const;
  // The record of the current round, or null when RoundsData has none.
  std::shared_ptr<Round> CurrentRoundEntry() const;
  // Seats the current session's players by peer id (seat i = peer id i + 1).
  void AddPlayerToDataBase();
  void db_SetAlphabet(const std::string& alphabet, int peerid);
  // A missing word (a packet without that field) is stored as no answer.
  void db_SetInputFields(int peerid, const NullableString& human, const NullableString& animal,
                         const NullableString& plant, const NullableString& thing,
                         const NullableString& country);

  // --- letter and wheel ------------------------------------------------------
  Routine SetAlphabetFunctionality(RTPacket _packetRecieved);
  Routine AlphabetSpinner();
  Routine StopSpinnerAtAlphabet();
  bool SpinningCompleteFunc() const { return SpinningCompleteBool; }
  std::string PickAlphabetFunctionality();
  std::string PickArabicAlphabetFunctionality();
  // The wheel's stop angle for a letter in a match language, in single
  // precision as the wheel turns.
  static float StopAngleFor(const std::string& letter, const std::string& matchLanguage);

  // --- play and word entry ---------------------------------------------------
  void PlayOnline();
  Routine StartPlay();
  void AssignInputFieldsToPlay(const std::string& language);
  void AssignInputFieldsToPlay_Functinoality(const NullableString& _Round, const std::string& _tag);
  Routine StartTimerFunctionality();
  void ActivateDeactivateInputFields(bool Value);
  void ActivateDeactivateInputField_func(std::vector<Element*>& _InputField, bool _value);
  void EndGameClickedFunctionality();
  void EndGamePlayTimer();
  void EndTimerFunctionality();
  void Endtimer();
  Routine ProceedButtonFunctionality();
  void UpdateIFofPlayers(const RTPacket& _packetRecieved);
  Routine WaitbeforeStartingWCS();

  // --- word checking and voting ----------------------------------------------
  void WCSStartFunctionality();
  // The word-checking screen with every seat's card, before the first step.
  void PrepareWordChecking();
  void ActivateDeactivateButtons(bool value);
  Routine SetWordCheckerFields();
  Routine CalculateCurrentPlayers();
  Routine ChangeWordHeaderFields(std::string Word);
  void CheckForEmptyWords(int i);
  // Hides the marks of the step before: the votes cast and the same answers.
  void ClearVoteMarks();
  void SendTrueFalseValue(Element* buttonGO);
  void SendTrueFalseValue_sub(Element* buttonGO, int boolValue);
  void sendTrueFalseValue_func(int _index, int _count, const std::string& _header);
  void db_ManageWCS(int playerpeerid, int boolint, int senderpeerid,
                    const std::string& wordheader_wcs);
  void DisplayTFTextValues(const std::string& temptext);
  void UpdateTFValues(const VotesOutput& votesList, int peerid);
  void StartTimer_WCS();
  void OnTimerStop();
  Routine CounterWCSStop();
  // Uploads the local player's answer of a category with its votes.
  void Upload_Word_Functionality(const std::string& _name, int _upVote, int _downVote,
                                 const std::string& _UploadWord);

  // --- scoring ---------------------------------------------------------------
  void CalculatePoints();
  bool CheckBeginingOfWord(const std::string& alphabet, const std::string& word) const;
  bool CheckingDuplicacyofAnswers(const std::string& wordHeader, int playerpeerid);
  Routine CalculatingRoundPoints();
  void AssignPointsOfLastRounds(const NullableString& roundValue);
  void SaveBotsScore();

  // --- winners, rewards, next round ------------------------------------------
  Routine UpdateWinners(RTPacket _packet);
  Routine DisplayWinners();
  bool winnersArrangedFunc() const { return winnersArranged; }
  void GiveWinnersRewardsAfterEachRound();
  void GiveWinnersRewardsAfterFinalRound();
  void ShowRoundResult(const std::string& round);
  void StartNextRound();
  Routine NextRoundButtonFuntionality();
  void ChangeRoundAccordingly();
  void Assign_RES();
  // The round-result popup after a level-up.
  void ShowLevelUp(int newLevel);

  // --- rejoin ----------------------------------------------------------------
  // Puts this device where the round is after its seat came back: the votes
  // as the script counted them, and the screen, step and clock of the phase
  // the round is in (the answers came just before, one packet per seat).
  void ApplyRoundState(const proto::RoundState& state);
  // The vote step this device shows: 0 before the first, 1..5 a category,
  // -1 while typing or before.
  int ShownVoteStep() const;
  // Skips to vote step `step` (1..5; 6: the round's points) as if the steps
  // before had run here. With openNow the step's buttons open at once (the
  // others are voting on it already) instead of after the lead-in between
  // two steps.
  void JumpToVoteStep(int step, bool openNow = false);
  // JumpToVoteStep on a word-checking screen just prepared, with nothing of
  // the steps before running.
  void GoToVoteStep(int step, bool openNow);
  // Back between two vote steps: the word-checking screen waits under its
  // loader for the next step to open (packet 12) as the other devices run
  // their lead-in to it. Announcing it now would start it on the referee
  // before the others show it, and they would fall a step behind for the
  // rest of the round.
  void WaitForVoteStep(int step);
  // Called as a vote step opens: a device waiting for it shows it now.
  void OnVoteStepOpened();
  void ShowWordCheckingFromScratch();
  // The records of a round this run of the app never saw begin (it was
  // started again during the match): the rounds before it with this
  // player's points, the round's letter and seats. False without a letter.
  bool RestoreRound(const proto::RoundState& state);

  // --- match end -------------------------------------------------------------
  // How a device leaves its match. Every way goes through ExitMatch, so each
  // ends with the same reset as EndMatch.
  enum class MatchExit {
    kFinished,   // the match is over for this device: only the way home is left
    kByPlayer,   // the player chose to leave (the match-exit popup, back while waiting)
    kPaused,     // the app was paused or resumed
    kLostRelay,  // the relay connection of the running round went away
  };
  void ExitMatch(MatchExit how);
  // A match is running or forming on this device: it has rounds, waits in
  // matchmaking, or plays a session.
  bool MatchInProgress() const;
  void EndMatch();
  void EndMatchByForce();
  // Leaves the match's sessions and shows the server-error alert: for real
  // failures (a round record gone).
  void DisconnectPlayer();
  // The leaving part of DisconnectPlayer, without an alert.
  void LeaveMatchSessions();
  void WithdrawFromMatchmaking();
  void OnPausingGame();
  void ResetScreens();
  void ResetGame();
  Routine Wait();
  void PlayScreenLoaderUpdate();
  void DotsApplication(const std::string& dots);

  // --- connectivity, version, back key and exit ------------------------------
  bool CheckInternetConnectivityStatus();
  void PoorOrNoInternet(const std::string& status);
  Routine CheckForConnection();
  Routine GetVersion();
  void cancelVersionUpdate();
  void ShowRegistrationPopup(int exitValue);
  void OpenRegistrationPage();
  void HideRegistrationPopup();
  void ExitGame();
  void RateUsFunctionality();
  void OpenUrlLink(const std::string& Url);
  void ButtonClickedSoundfunctionality();
  void InputFiledAndVotingSoundFunctionality();
  void HandleBackKey();
  // Sounds and music through the audio manager, when there is one.
  void PlayErrorSound();
  void PlayMenuMusic();
  void PlayWinnersMusic();
  void PlayWheelSound();
  void StopWheelSound();
  // Adverts through the advert controller, when there is one.
  void ShowInterstitialAd();
  void ShowBannerAd();
  void RequestBannerAd();
  void HideBannerAd();
  // The waiting screen's tips.
  void ResetHints();
  void RecordHint();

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
  // True while the wheel turns (not during its pause on the letter): the
  // window must keep drawing frames for it.
  bool WheelMoving() const { return wheelMoving_; }
  float rotationSpeedHigh = 13.846154f;
  float rotationSpeedLow = 1.3846154f;
  bool GamePlaybool = false;
  bool internetStatus = false;
  bool playerDisconnectCalled = false;
  // This device's match has ended (the final shown, or the player is out);
  // the result screens are left by the way home.
  bool matchOver = false;
  std::vector<std::shared_ptr<PlayerData>> tempPlayerList;
  std::shared_ptr<PlayerData> currentPlayer;
  int playersPeerId = 0;
  int votes = 0;
  // The vote steps of this round the script has closed (packet 7). A step
  // opened after its close takes no votes: the referee would refuse them and
  // they would count on this device alone.
  int voteStepsOver = 0;
  // A vote step is open on the script now: its packet 12 came, its 7 not yet.
  bool voteStepOpen = false;
  // The vote step a device that came back between two steps waits for; 0: none.
  int awaitedVoteStep = 0;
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
  std::string myVersion;
  NullableString playStoreVersion;
  std::string forceValue;
  int isExit = 0;
  int dotsCounter = 0;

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
  // Shown while a running match's connection is being got back.
  Element* ReconnectingPopup = nullptr;
  // Offers to go back into a match the player is still seated in.
  Element* RejoinPopup = nullptr;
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
  // What the round meant for the local player: place, points, on or out; the
  // final's totals.
  Element* RoundResultText = nullptr;
  Element* RoundResultTextRTL = nullptr;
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
  // Sets the loader's two texts and shows it.
  void ShowMatchLoader(const std::string& english, const std::string& arabic);
  // The local player's user id, empty when no profile exists.
  std::string LocalUserId() const;
  bool IsLocal(const std::shared_ptr<RTPlayer>& player) const;
  // Each new letter of a round stops the wheel and letter routines of the
  // letter it replaces.
  int letterGeneration_ = 0;
  // The wheels' rest orientation, as the scene places them.
  Vec3 englishWheelRest_, arabicWheelRest_;
  bool wheelMoving_ = false;
  // Backend answers that arrive after the controller is gone must not touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
