#include "game/words/ai_manager.h"

#include "game/session/session_manager.h"
#include "qv/engine/world.h"

namespace qv {

void AIManager::Awake() {
  world().ClaimInstance(this);
}

void AIManager::GettingBots() {
  Ais.clear();
  auto* sm = world().Get<SessionManager>();
  rtsessioninfo_AI = sm ? sm->rtSessionInfo : nullptr;
  if (!rtsessioninfo_AI)
    return;
  for (auto& p : rtsessioninfo_AI->rtPlayerList)
    if (p && IsBotName(p->Name))
      Ais.push_back(p);
}

}  // namespace qv
