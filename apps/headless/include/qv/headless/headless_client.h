#pragma once
// One headless game client: a world with the real services (stored settings
// and the protected store in a profile folder of its own, seedable random
// numbers, the web, backend and relay clients), every game controller
// registered and a scene loaded. Nothing is drawn. Many clients live side by
// side in one process and are stepped one after another on one thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/engine/world.h"
#include "qv/platform/device.h"
#include "qv/platform/settings.h"

namespace qv {

// The device of a client without a screen: a fixed version, language and
// size; addresses are never opened, only remembered; Quit asks the world to
// stop.
class HeadlessDevice : public Device {
 public:
  HeadlessDevice(std::string appVersion, std::string language)
      : version_(std::move(appVersion)), language_(std::move(language)) {}
  std::string AppVersion() const override { return version_; }
  std::string Language() const override { return language_; }
  int ScreenWidth() const override { return 1080; }
  int ScreenHeight() const override { return 1920; }
  void OpenUrl(const std::string& url) override { openedUrls.push_back(url); }
  void Quit() override {
    if (onQuit)
      onQuit();
  }

  std::vector<std::string> openedUrls;
  std::function<void()> onQuit;

 private:
  std::string version_;
  std::string language_;
};

struct HeadlessClientOptions {
  // Holds prefs.json and secrets.json; created when missing. A new folder is
  // a new device, so a new guest account.
  std::filesystem::path profileDir;
  GameSettings settings;
  std::optional<uint64_t> seed;  // none: seeded from the system
  double timeScale = 1;
  std::string sceneDir;  // empty: the game's own scenes
  std::string firstScene = "SocialLoginScene";
  std::string appVersion = "1.0.0";
  std::string deviceLanguage = "English";
  // Tests swap the relay client, e.g. for one with shorter timeouts.
  RealtimeFactory realtime;
};

class HeadlessClient {
 public:
  // Builds the world and loads the first scene; check ok() and error().
  explicit HeadlessClient(HeadlessClientOptions options);
  ~HeadlessClient();
  HeadlessClient(const HeadlessClient&) = delete;
  HeadlessClient& operator=(const HeadlessClient&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  World& world() { return *world_; }
  HeadlessDevice& device() { return *device_; }
  const HeadlessClientOptions& options() const { return options_; }

  // One frame in which realSeconds of real time passed (scaled by the
  // world's time scale for game time).
  void Step(double realSeconds) { world_->Step(realSeconds); }

 private:
  HeadlessClientOptions options_;
  HeadlessDevice* device_ = nullptr;
  std::unique_ptr<World> world_;
  std::string error_;
};

// Steps every client once per frame, one after another on this thread, with
// the real time that passed since its last frame (at most kMaxFrameSeconds),
// until keepRunning() is false. Clients may be added or removed between
// frames by keepRunning itself; null entries are skipped.
struct RunOptions {
  double fps = 60;
};
void RunClients(const std::function<std::vector<HeadlessClient*>()>& clients,
                const std::function<bool()>& keepRunning, RunOptions options = {});

}  // namespace qv
