#include "game/session/session_manager.h"

#include "qv/engine/world.h"

namespace qv {

void SessionManager::Awake() {
  world().ClaimInstance(this);
}

void SessionManager::SendingRoundPoints(const std::string& playerName, int points) {
  if (!session)
    return;
  PacketData data;
  data.SetString(1, playerName).SetInt(2, points);
  session->sendData(8, DeliveryIntent::RELIABLE, data, {});
}

}  // namespace qv
