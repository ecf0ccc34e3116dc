#include "game/account/profile_manager.h"

#include "qv/engine/world.h"

namespace qv {

void ProfileManager::Awake() {
  world().ClaimInstance(this);
}

}  // namespace qv
