#pragma once
// Gathers the players of the next match. Random matchmaking asks the backend
// for a company of the round's match group, shows the waiting screen with the
// players gathered so far and a 20-second countdown, and when the backend
// gives up the host turns the company into a pending match and fills the
// empty seats with bot accounts. A found match goes to the relay session.
// The roster lists and the player cards of the play and waiting screens are
// kept in step with the backend's match updates here, and the game screen's
// slots are filled when the game starts. Friend challenges grow this class
// with their own handlers.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/engine/behaviour.h"
#include "qv/game/match/records.h"
#include "qv/game/matchmaking/game_player.h"

namespace qv {

class ChallengeInvitationPersonal;

class ChallengeManager : public Behaviour {
 public:
  const char* TypeName() const override { return "ChallengeManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Start() override;
  void OnDestroy() override;

  // The first-frame setup; match end runs it again.
  void FirstFrameSetup();
  // Stops the matchmaking countdown and hides it: a match was found or the
  // match ended.
  void StopCountdown();

  // --- random matchmaking --------------------------------------------------
  // Starts matchmaking for the current round letter and match language.
  void ProceedingToRandomUserSelection();
  Routine StartRandomUserSelection();
  Routine RandomTimerFunctionality(double T);
  void MatchFoundMessageCBCK(const nlohmann::json& message);
  void StartLoader();
  void InstantiateGamePlayerPart1(const std::string& name, bool isfb, const Picture& profilepic,
                                  Element* parent);
  Routine GetFBPicture(std::shared_ptr<GamePlayer> item, int index);
  void AddMatchMakingListners();
  void RemoveMatchMakingListners();
  void RemoveChallengeListners();
  void ChallengeWithdrawnApi();
  void Notification_Message(const std::string& message, const std::vector<std::string>& users);
  // Round letter followed by "0" (English) or "1" (Arabic); empty for any
  // other match language.
  std::string MatchGroupCode() const;

  // --- the roster ------------------------------------------------------------
  void MatchUpdatedMessageCBCK(const nlohmann::json& message);
  void AddLocalPlayer();
  Routine InstantiateGamePlayer(std::shared_ptr<GamePlayer> _item, std::string name, bool isfb,
                                Picture profilepic);
  void EmptyPlayScreen();
  void AssignPlayersToGamePlayScreen();
  void ResetLevelHeader(bool value);

  // --- bot fill --------------------------------------------------------------
  void MatchNotFoundMessageCBCK(const nlohmann::json& message);
  Routine CreatePendingMatch(std::string round);
  // A bot account's display name; any other name comes back unchanged.
  static std::string AssignNameToBots(const std::string& BotName);

  // --- friend challenges, host side --------------------------------------
  void SendInvitesToPlayers();
  void AddChallengeListner();
  void AddMessageListner();
  void challengeAcceptedMessageCBCK(const nlohmann::json& message);
  void challengeDeclineMessage(const nlohmann::json& message);
  void challengeExpiredMessageCBCK(const nlohmann::json& message);
  void challengeStartedMessageCBCK(const nlohmann::json& message);
  void ScriptMessage(const nlohmann::json& message);
  void UpdateGameFriendPlayerInfo(int tempIndex);
  // Resets the play screen and the challenge state.
  void LeaveCurrentChallenge();
  void PlayScreenCrossButton_Func();
  void OnLeavechallengeConfirmed();
  void ChangeStateOfLanguageButtons(bool value);
  // The start and end of a challenge as UTC instants ("2026-12-24T20:15:00Z").
  static std::string UtcInstant(std::chrono::system_clock::time_point t);

  // --- friend challenges, invitee side -------------------------------------
  void challengeIssuedMessageCBCK(const nlohmann::json& message);
  void challengeWithdrawnMessage(const nlohmann::json& message);
  void RemoveSpecificChallenger(const std::string& challengeID);
  Routine GetChallengerProfilePic(std::shared_ptr<GamePlayer> ChallengerPlayer);
  // What an accepted invitation does once the backend has taken it.
  void InvitationAccepted(const std::string& hostID, const std::string& language,
                          const std::string& challengeInstanceId,
                          const std::string& itemChallengeId);
  void CreateChallengerAndPlayer(const std::string& itemChallengeId);
  // Creates an invitation item (a notified or a listed challenge).
  ChallengeInvitationPersonal* CreateInvitation(const std::shared_ptr<GamePlayer>& challenger,
                                                const std::string& message, int timerCount,
                                                bool showTimer);

  // The round letter: "A", "B" or "C"; null before any matchmaking.
  NullableString Round = std::string("A");
  // The match group code of the running matchmaking: the leave packet and
  // the matchmaking cancel carry it, so the script and the backend know
  // which match group the player leaves.
  std::string Matchround;
  std::string hostUserId;
  std::vector<std::shared_ptr<GamePlayer>> AcceptedRequestGamePlayers;
  std::vector<std::string> AcceptedRequestUserIds;
  std::vector<std::string> InvitePlayers;
  std::vector<std::shared_ptr<GamePlayer>> ChallengerList;
  std::vector<std::string> Participants;
  int participantsCount = 0;
  bool listRefreshed = false;
  // "added", "removed" or empty: how the last change of the participant
  // count went.
  std::string updateStatus;
  std::string RunningChallengeID;
  bool IsChallenger = false;
  bool ChallengeExpired = false;
  bool ChallengeAccepted = false;
  bool matchMakingStarted = false;
  bool isPlaying = false;
  bool ScreenUpdated = false;

  // Friend challenges.
  Element* ChallengedPlayersProfileLoader = nullptr;
  Element* ChallengeInvitationTemplate = nullptr;
  Element* LeaveChallenge_PopUp = nullptr;
  Element* CountDowntext = nullptr;
  Element* EnglishButton = nullptr;
  Element* ArabicButton = nullptr;
  std::string challengeLanguage;
  int playersInvited = 0;
  std::string _challengerUserId;
  const std::string inviteEnglish = " has challenged you to play Quorvela in ";
  const std::string inviteArabic = "وقد تحدى لك للعب راة كورفيلا في عربى ";
  // The invitation item started most recently (null once it is gone).
  ChallengeInvitationPersonal* invitationInstance = nullptr;

  // The play screen's and the waiting screen's card containers, and the card.
  Element* GamePlayersTransform = nullptr;
  Element* GamePlayersTransformPart1 = nullptr;
  Element* GamePlayerTemplate = nullptr;
  Element* levelHeader_eng = nullptr;
  Element* levelHeader_arabic = nullptr;
  Element* WaitingForPlayersAcceptanceText = nullptr;
  // The game screen: the opponent slots and their players' user ids, and the
  // local player's own slot.
  std::vector<Element*> OtherPlayers;
  std::vector<std::string> otherPlayerIds;
  Element* DefaultPlayerDp = nullptr;
  Element* lvText = nullptr;
  Element* playerNametext = nullptr;
  // The waiting screen's countdown.
  Element* RandomTimer = nullptr;
  Element* RandomTimerText = nullptr;
  RoutineHandle RandomTimerObject;

  std::weak_ptr<bool> AliveToken() const { return alive_; }

 private:
  void SetWaitingText(const std::string& english, const std::string& arabic);
  // Takes a participant of a backend notification into the roster with a
  // waiting-screen card; the picture is the card's until the social picture
  // arrives.
  void AddParticipant(const nlohmann::json& participant, const Picture& fbPicture);
  RoutineHandle loaderRepeat_;
  // Answers that arrive after the controller is gone must not touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
