#pragma once
// Gathers the players of the next match. Here: the round letter, the match
// group code, the start of random matchmaking and the hand-over of a found
// match to the relay session, and leaving a challenge as far as the round
// needs it. The waiting screen's countdown and dots, the roster, friend
// challenges and bot fill grow this class with the matchmaking work.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/match/records.h"
#include "game/matchmaking/game_player.h"
#include "qv/engine/behaviour.h"

namespace qv {

class ChallengeManager : public Behaviour {
 public:
  const char* TypeName() const override { return "ChallengeManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Start() override;
  void OnDestroy() override;

  // The first-frame setup; match end runs it again.
  void FirstFrameSetup();

  // Starts matchmaking for the current round letter and match language.
  void ProceedingToRandomUserSelection();
  Routine StartRandomUserSelection();
  void MatchFoundMessageCBCK(const nlohmann::json& message);
  void AddMatchMakingListners();
  void RemoveMatchMakingListners();
  // Round letter followed by "0" (English) or "1" (Arabic); empty for any
  // other match language.
  std::string MatchGroupCode() const;

  // Leaves a half-built or running challenge and brings the play screen back
  // to idle as far as the round needs it.
  void LeaveCurrentChallenge();
  void EmptyPlayScreen();
  void AddLocalPlayer();
  void ResetLevelHeader(bool english);
  // Bot display names and the play-screen roster come with the matchmaking
  // work; until then a bot shows its account name.
  std::string AssignNameToBots(const std::string& BotName) const { return BotName; }
  void AssignPlayersToGamePlayScreen() {}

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
  std::string RunningChallengeID;
  bool IsChallenger = false;
  bool ChallengeExpired = false;
  bool ChallengeAccepted = false;
  bool matchMakingStarted = false;
  bool isPlaying = false;
  bool ScreenUpdated = false;
  // The game screen's opponent slots and their players' user ids.
  std::vector<Element*> OtherPlayers;
  std::vector<std::string> otherPlayerIds;
  Element* RandomTimer = nullptr;
  Element* RandomTimerText = nullptr;

 private:
  // Answers that arrive after the controller is gone must not touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
