#pragma once
// Gathers the players of the next match. For now it holds the round letter
// and the match round text that the match records and the leave packet read;
// random matchmaking, the roster, friend challenges and bot fill come with
// the matchmaking work and grow this class.

#include <memory>
#include <string>
#include <vector>

#include "game/match/records.h"
#include "game/matchmaking/game_player.h"
#include "qv/engine/behaviour.h"

namespace qv {

class ChallengeManager : public Behaviour {
 public:
  const char* TypeName() const override { return "ChallengeManager"; }
  void Awake() override;

  // Leaves a half-built or running challenge. Today it only stops word entry
  // and hides the loaders; the challenge work adds the listeners, the roster
  // and the play screen.
  void LeaveCurrentChallenge();

  // The round letter: "A", "B" or "C"; null before any matchmaking.
  NullableString Round = std::string("A");
  // Carried by the leave packet; no operation of the game assigns it yet.
  std::string Matchround;
  std::vector<std::shared_ptr<GamePlayer>> AcceptedRequestGamePlayers;
  std::vector<std::string> AcceptedRequestUserIds;
  bool matchMakingStarted = false;
  bool isPlaying = false;
  bool ScreenUpdated = false;
};

}  // namespace qv
