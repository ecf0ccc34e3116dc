#pragma once
// The logged-in player's profile in the main scene: the player record sent
// into matches and the statistics. Loading, showing, levelling and saving the
// statistics come with the profile work.

#include <memory>

#include "game/account/player_stats.h"
#include "game/matchmaking/game_player.h"
#include "qv/engine/behaviour.h"

namespace qv {

class ProfileManager : public Behaviour {
 public:
  const char* TypeName() const override { return "ProfileManager"; }
  void Awake() override;

  std::shared_ptr<GamePlayer> Player = std::make_shared<GamePlayer>();
  std::shared_ptr<PlayerStats> playerStats = std::make_shared<PlayerStats>();
};

}  // namespace qv
