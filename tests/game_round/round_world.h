#pragma once
// Devices of one round for the round's unit tests: each device is a world
// with the main scene, in-memory services and a relay session joined to a
// shared FakeRelayHub under its peer id. The test plays the relay-side
// script as peer 0. Time only moves when the test steps the worlds.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/register.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/game/words/ai_manager.h"
#include "support/fake_backend.h"
#include "support/fake_device.h"
#include "support/fake_push.h"
#include "support/fake_relay.h"
#include "support/fake_web.h"
#include "support/memory_stores.h"

namespace qv::test {

struct Seat {
  std::string id;
  std::string name;
  int peer;
};

inline nlohmann::json MatchFound(const std::vector<Seat>& seats) {
  nlohmann::json participants = nlohmann::json::array();
  for (auto& s : seats)
    participants.push_back({{"id", s.id},
                            {"displayName", s.name},
                            {"peerId", s.peer},
                            {"online", true},
                            {"externalIds", nlohmann::json::object()}});
  return {{"matchId", "m1"},
          {"host", "127.0.0.1"},
          {"port", 4012},
          {"accessToken", "t"},
          {"participants", participants}};
}

class RoundDevice {
 public:
  RoundDevice(FakeRelayHub& hub, int peer, int coins = 12) : peer(peer) {
    WorldServices s;
    auto prefs = std::make_unique<MemoryKeyValueStore>();
    this->prefs = prefs.get();
    s.prefs = std::move(prefs);
    auto device = std::make_unique<FakeDevice>();
    this->device = device.get();
    s.device = std::move(device);
    s.random = std::make_unique<FixedRandom>();
    auto web = std::make_unique<FakeWeb>();
    this->web = web.get();
    s.web = std::move(web);
    auto backend = std::make_unique<FakeBackend>();
    this->backend = backend.get();
    s.backend = std::move(backend);
    s.realtime = hub.Factory({peer});
    auto push = std::make_unique<FakePush>();
    this->push = push.get();
    s.push = std::move(push);
    world = std::make_unique<World>(std::move(s));
    RegisterGameControllers(world->registry());
    world->SetSceneDirectory(QV_SCENE_DIR);
    auto result = world->LoadScene("MainScene");
    loaded = result.ok;
    if (!loaded)
      std::fprintf(stderr, "MainScene: %s\n", result.error.c_str());
    if (!loaded)
      return;
    world->Step();
    gm = world->Get<GameManager>();
    sm = world->Get<SessionManager>();
    cm = world->Get<ChallengeManager>();
    profile = world->Get<ProfileManager>();
    glc = world->Get<GamePlayLanguageController>();
    lfm = world->Get<LittleFunctionsManager>();
    ai = world->Get<AIManager>();
    profile->Player->UserId = "u" + std::to_string(peer);
    profile->Player->Name = "P" + std::to_string(peer);
    profile->playerStats->playerCoins = coins;
    glc->ChangeToEnglish();
  }

  // Hands the found match to the session and lets the relay report ready.
  void Join(const std::vector<Seat>& seats) {
    cm->MatchFoundMessageCBCK(MatchFound(seats));
    world->Step();
  }

  int peer;
  std::unique_ptr<World> world;
  bool loaded = false;
  MemoryKeyValueStore* prefs = nullptr;
  FakeDevice* device = nullptr;
  FakeWeb* web = nullptr;
  FakeBackend* backend = nullptr;
  FakePush* push = nullptr;
  GameManager* gm = nullptr;
  SessionManager* sm = nullptr;
  ChallengeManager* cm = nullptr;
  ProfileManager* profile = nullptr;
  GamePlayLanguageController* glc = nullptr;
  LittleFunctionsManager* lfm = nullptr;
  AIManager* ai = nullptr;
};

// Steps every device one frame at a time until seconds of game time passed.
inline void Run(const std::vector<RoundDevice*>& devices, double seconds) {
  const int frames = static_cast<int>(seconds * 60) + 1;
  for (int f = 0; f < frames; ++f)
    for (auto* d : devices)
      d->world->Step();
}

// Packets of one opcode the script received from a peer.
inline std::vector<RTPacket> ScriptGot(const FakeRelayHub& hub, int op, int from = -1) {
  std::vector<RTPacket> out;
  for (auto& p : hub.Received())
    if (p.opCode == op && (from < 0 || p.sender == from))
      out.push_back(p);
  return out;
}

inline PacketData Ints(std::initializer_list<std::pair<int, int32_t>> fields) {
  PacketData d;
  for (auto& [i, v] : fields)
    d.SetInt(i, v);
  return d;
}

}  // namespace qv::test
