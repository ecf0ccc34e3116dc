#pragma once
// The relay session of the current round. For now it owns the session record
// and the relay client and sends the round points; creating sessions from a
// found match, the packet dispatcher and the other sending operations come
// with the session work.

#include <memory>
#include <string>
#include <vector>

#include "game/match/records.h"
#include "game/platform/realtime.h"
#include "qv/engine/behaviour.h"

namespace qv {

class SessionManager : public Behaviour {
 public:
  const char* TypeName() const override { return "SessionManager"; }
  void Awake() override;

  // Packet 8: the local player's name and points of the round, to the script.
  void SendingRoundPoints(const std::string& playerName, int points);

  std::shared_ptr<RTSessionInfo> rtSessionInfo = std::make_shared<RTSessionInfo>();
  // The relay client of the current match; a new one per match found.
  std::unique_ptr<RealtimeSession> session;
  bool GameStarted = false;
  int liveActivePlayers = 0;
  std::string HostPlayerUserId;
  std::vector<int> connectedPLayersStatus;
};

}  // namespace qv
