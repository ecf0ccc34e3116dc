#include "qv/headless/headless_client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "qv/engine/desktop_device.h"
#include "qv/engine/main_loop.h"
#include "qv/game/ads/network_ad_sdk.h"
#include "qv/game/register.h"
#include "qv/services/world_services.h"

namespace qv {

HeadlessClient::HeadlessClient(HeadlessClientOptions options) : options_(std::move(options)) {
  WorldServices services;
  services.random =
      options_.seed ? std::make_unique<StdRandom>(*options_.seed) : std::make_unique<StdRandom>();
  auto device = std::make_unique<HeadlessDevice>(options_.appVersion, options_.deviceLanguage);
  device_ = device.get();
  services.device = std::move(device);
  // Tests may bring their own relay client; the social network's client logs
  // in to the development account named in the settings, without a browser.
  services.realtime = options_.realtime;
  services.settings = options_.settings;

  world_ = std::make_unique<World>(MakeWorldServices(std::move(services), options_.profileDir));
  world_->SetTimeScale(options_.timeScale);
  // The ad SDK draws into the world's own ad views.
  world_->services().ads = std::make_unique<NetworkAdSdk>(*world_, options_.settings.ads);
  device_->onQuit = [w = world_.get()] { w->RequestQuit(); };
  RegisterGameControllers(world_->registry());
  world_->SetSceneDirectory(options_.sceneDir.empty() ? std::string(QV_SCENE_DIR)
                                                      : options_.sceneDir);
  SceneLoadResult loaded = world_->LoadScene(options_.firstScene);
  if (!loaded.ok)
    error_ = loaded.error.empty() ? "cannot load " + options_.firstScene : loaded.error;
}

HeadlessClient::~HeadlessClient() = default;

void RunClients(const std::function<std::vector<HeadlessClient*>()>& clients,
                const std::function<bool()>& keepRunning, RunOptions options) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / (options.fps > 0 ? options.fps : 60.0)));
  auto last = Clock::now();
  auto frameEnd = last + period;
  while (keepRunning()) {
    auto now = Clock::now();
    double dt = std::chrono::duration<double>(now - last).count();
    dt = std::clamp(dt, 0.0, kMaxFrameSeconds);
    last = now;
    // Every client sees the same frame length: they are one beat, stepped in
    // turn, as the engine does for one world.
    for (HeadlessClient* c : clients())
      if (c)
        c->Step(dt);
    auto after = Clock::now();
    if (after >= frameEnd + period)
      frameEnd = after + period;  // far behind: start the beat again here
    if (after < frameEnd)
      std::this_thread::sleep_until(frameEnd);
    frameEnd += period;
  }
}

}  // namespace qv
