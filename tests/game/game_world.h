/*
 * MakeGameWorld moves the fake settings and device into a World, registers the game's controllers
 * and sets the scene folder; loading a scene is left to the test, since a scene's controllers are
 * looked up in that registry. RecordingRelay is not installed here: a test puts it into the
 * session manager itself. What it sends goes to a vector the test owns, which can be read while
 * the world still holds the relay.
 */
#pragma once
// A client world for the game's unit tests: in-memory settings, a device of
// a chosen language, a relay client that records what it sends, and every
// game controller registered.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qv/engine/world.h"
#include "qv/game/register.h"

namespace qv::test {

// The two kinds live in separate maps, so a key read as the other kind gives the fallback. Setting
// one name as both kinds keeps both values, and DeleteKey removes both. The maps are public so
// that tests can seed and inspect them directly.
class MemoryPrefs : public KeyValueStore {
 public:
  int GetInt(const std::string& k, int fallback) const override {
    auto it = ints.find(k);
    return it == ints.end() ? fallback : it->second;
  }
  std::string GetString(const std::string& k, const std::string& fallback) const override {
    auto it = strings.find(k);
    return it == strings.end() ? fallback : it->second;
  }
  bool HasKey(const std::string& k) const override { return ints.count(k) || strings.count(k); }
  void SetInt(const std::string& k, int v) override { ints[k] = v; }
  void SetString(const std::string& k, const std::string& v) override { strings[k] = v; }
  void DeleteKey(const std::string& k) override {
    ints.erase(k);
    strings.erase(k);
  }
  void DeleteAll() override {
    ints.clear();
    strings.clear();
  }
  void Save() override {}
  std::map<std::string, int> ints;
  std::map<std::string, std::string> strings;
};

class FixedDevice : public Device {
 public:
  explicit FixedDevice(std::string language) : language_(std::move(language)) {}
  std::string AppVersion() const override { return "1.0.0"; }
  std::string Language() const override { return language_; }
  int ScreenWidth() const override { return 1080; }
  int ScreenHeight() const override { return 1920; }
  void OpenUrl(const std::string&) override {}
  void Quit() override {}

 private:
  std::string language_;
};

struct SentPacket {
  int32_t opCode;
  DeliveryIntent intent;
  PacketData data;
  std::vector<int> targets;
};

class RecordingRelay : public RealtimeSession {
 public:
  // The log is borrowed, not owned, and must stay alive for as long as anything may still be sent.
  explicit RecordingRelay(std::vector<SentPacket>* log) : log_(log) {}
  void configure(const std::string&, int, const std::string&, PeerHandler, PeerHandler,
                 ReadyHandler, PacketHandler) override {}
  void connect() override {}
  void disconnect() override { disconnected = true; }
  void sendData(int32_t op, DeliveryIntent intent, const PacketData& data,
                const std::vector<int>& targets) override {
    log_->push_back({op, intent, data, targets});
  }
  void Poll() override {}
  bool disconnected = false;

 private:
  std::vector<SentPacket>* log_;
};

// Prefs are seeded before the world exists, as a device's stored settings are.
inline std::unique_ptr<World> MakeGameWorld(std::map<std::string, int> storedInts = {},
                                            std::string deviceLanguage = "English") {
  WorldServices services;
  auto prefs = std::make_unique<MemoryPrefs>();
  prefs->ints = std::move(storedInts);
  services.prefs = std::move(prefs);
  services.device = std::make_unique<FixedDevice>(std::move(deviceLanguage));
  auto world = std::make_unique<World>(std::move(services));
  // This has to come before any LoadScene, which needs the controller types by name.
  RegisterGameControllers(world->registry());
  world->SetSceneDirectory(QV_SCENE_DIR);
  return world;
}

// The cast is unchecked and holds just for worlds whose prefs slot was filled with a MemoryPrefs,
// as MakeGameWorld does.
inline MemoryPrefs& Prefs(World& w) {
  return static_cast<MemoryPrefs&>(*w.services().prefs);
}

}  // namespace qv::test
