#pragma once
// The bots of the current session. Every device lists them in the order of
// the session's player list, so position k names the same bot everywhere:
// that position is how the bots' word packets address them. Fetching the
// bots' words from the word service comes with the bot-word work.

#include <memory>
#include <string>
#include <vector>

#include "game/match/records.h"
#include "qv/engine/behaviour.h"

namespace qv {

class AIManager : public Behaviour {
 public:
  const char* TypeName() const override { return "AIManager"; }
  void Awake() override;

  // Rebuilds Ais from the session's player list; runs at every game start.
  void GettingBots();
  // The host asks the word service for one bot's words of the letter; the
  // request joins with the bot-word work.
  void GetBotPlayersWords(const std::string& /*alphabet*/) {}

  std::vector<std::shared_ptr<RTPlayer>> Ais;
  std::shared_ptr<RTSessionInfo> rtsessioninfo_AI;
};

}  // namespace qv
