#include "game/matchmaking/challenge_manager.h"

#include "game/match/game_manager.h"
#include "qv/engine/world.h"

namespace qv {

void ChallengeManager::Awake() {
  world().ClaimInstance(this);
}

void ChallengeManager::LeaveCurrentChallenge() {
  if (auto* gm = world().Get<GameManager>()) {
    gm->GamePlaybool = false;
    if (gm->Loader)
      gm->Loader->SetActive(false);
    if (gm->Loader_WCS)
      gm->Loader_WCS->SetActive(false);
  }
}

}  // namespace qv
