#pragma once
// One client on the way into a match: the round's test device, with a
// connectivity page that answers, and helpers that speak for the backend's
// matchmaking. Time only moves when the test steps the world.

#include <string>
#include <vector>

#include "game_round/round_world.h"

namespace qv::test {

inline nlohmann::json Participant(const std::string& id, const std::string& name,
                                  const std::string& fb = "") {
  nlohmann::json p = {{"id", id},
                      {"displayName", name},
                      {"online", true},
                      {"externalIds", nlohmann::json::object()}};
  if (!fb.empty())
    p["externalIds"]["FB"] = fb;
  return p;
}

inline nlohmann::json Update(std::vector<nlohmann::json> participants,
                             std::vector<std::string> removed = {}) {
  return {{"participants", participants}, {"removedPlayers", removed}};
}

class MatchmakingDevice : public RoundDevice {
 public:
  explicit MatchmakingDevice(FakeRelayHub& hub, int peer = 1) : RoundDevice(hub, peer) {
    web->SetSyncAnswer("connectivity",
                       {200, "<html itemscope itemtype=\"http://schema.org/WebPage\">"});
  }

  // Play on the play screen, then the 2.5-second probe.
  void PressPlay() {
    lfm->SwitchScreen(4);
    world->Press("PlayButtonGO");
    world->Advance(2.6);
  }
  void AnswerMatchmaking() {
    backend->Answer("requestMatchmaking", FakeBackend::Ok());
    world->Step();
  }
  void Push(const std::string& name, nlohmann::json data) {
    backend->Push(name, std::move(data));
    world->Step();
  }
  // The names on the live cards of a container, in order.
  std::vector<std::string> Cards(Element* container) const {
    std::vector<std::string> names;
    for (auto& c : container->Children())
      if (!c->IsDestroyed())
        names.push_back(c->FindPath("Name")->GetText());
    return names;
  }
  std::vector<std::string> WaitingCards() const { return Cards(cm->GamePlayersTransformPart1); }
  std::string Countdown() const { return cm->RandomTimerText->GetText(); }
  std::string WaitingText() const { return gm->WaitingForPlayersText->Child(0)->GetText(); }
};

}  // namespace qv::test
