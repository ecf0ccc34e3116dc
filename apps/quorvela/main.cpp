// quorvela: the game on a desktop. One world with the real services, the
// game's controllers, and a window that shows it at 60 frames a second.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <SDL.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "qv/engine/desktop_device.h"
#include "qv/engine/file_stores.h"
#include "qv/engine/main_loop.h"
#include "qv/engine/sdl/audio.h"
#include "qv/engine/sdl/window.h"
#include "qv/engine/world.h"
#ifdef QV_HAVE_GAME
#include "game/register.h"
#endif

namespace {

struct Options {
  std::string contentRoot = QV_CONTENT_ROOT;
  std::string sceneDir = QV_DEFAULT_SCENE_DIR;
  std::string themePath;
  std::string firstScene = "SocialLoginScene";
  std::string profile = "default";
  int width = 540, height = 960;
  double fps = 60;
  bool withServer = false;
};

// Starts quorvela-server on this machine so the game has someone to talk
// to. Not yet: the server is run on its own for now, and this is where the
// desktop game will start it in the background.
bool StartBackgroundServer(const Options& options) {
  if (options.withServer)
    spdlog::warn("starting quorvela-server from the game is not ready; start it yourself");
  return false;
}

bool HaveDisplay() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("SDL_VIDEODRIVER");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Quorvela, the word game"};
  app.add_option("--content", o.contentRoot, "folder that holds assets/");
  app.add_option("--scenes", o.sceneDir, "folder of the scene files");
  app.add_option("--theme", o.themePath, "the look (default: <scenes>/theme.json)");
  app.add_option("--scene", o.firstScene, "scene to open with");
  app.add_option("--profile", o.profile, "name of the player's data folder");
  app.add_option("--width", o.width, "window width")->check(CLI::Range(200, 8000));
  app.add_option("--height", o.height, "window height")->check(CLI::Range(200, 8000));
  app.add_option("--fps", o.fps, "frames a second")->check(CLI::Range(1.0, 240.0));
  app.add_flag("--with-server", o.withServer, "start quorvela-server in the background");
  CLI11_PARSE(app, argc, argv);
  if (o.themePath.empty())
    o.themePath = o.sceneDir + "/theme.json";

  // Without a display there is nothing to show; say so plainly.
  if (!HaveDisplay()) {
    std::fprintf(stderr,
                 "quorvela: no display (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                 "quorvela is the game with a window; run it on a desktop, or under Xvfb: xvfb-run "
                 "-a quorvela\n");
    return 2;
  }
  qv::sdl::WindowOptions wo;
  wo.width = o.width;
  wo.height = o.height;
  wo.themePath = o.themePath;
  wo.assets = qv::sdl::AssetPaths{o.contentRoot, o.contentRoot + "/assets"};
  std::string error;
  auto window = qv::sdl::Window::Open(wo, &error);
  if (!window) {
    std::fprintf(stderr,
                 "quorvela: %s\nquorvela is the game with a window; it needs a display to run.\n",
                 error.c_str());
    return 2;
  }

  StartBackgroundServer(o);

  qv::WorldServices services;
  const auto data = qv::DefaultDataFolder(o.profile);
  services.prefs = std::make_unique<qv::FileKeyValueStore>(data);
  services.secrets = std::make_unique<qv::FileProtectedStore>(data);
  services.random = std::make_unique<qv::StdRandom>();
  auto device = std::make_unique<qv::DesktopDevice>();
  qv::DesktopDevice* devicePtr = device.get();
  services.device = std::move(device);
  auto audio = std::make_unique<qv::sdl::SdlAudio>(wo.assets);
  qv::sdl::SdlAudio* audioPtr = audio.get();
  services.audio = std::move(audio);

  qv::World world(std::move(services));
  devicePtr->SetQuitHandler([&world] { world.RequestQuit(); });
  {
    int w = 0, h = 0;
    SDL_GetWindowSize(window->sdlWindow(), &w, &h);
    devicePtr->SetScreenSize(w, h);
  }
#ifdef QV_HAVE_GAME
  qv::RegisterGameControllers(world.registry());
#else
  spdlog::warn("built without the game library: scenes load without their controllers");
#endif
  world.SetSceneDirectory(o.sceneDir);
  auto loaded = world.LoadScene(o.firstScene);
  if (!loaded.ok) {
    std::fprintf(stderr, "quorvela: cannot open the scene %s:\n%s\n", o.firstScene.c_str(),
                 loaded.error.c_str());
    return 1;
  }

  Uint64 last = SDL_GetPerformanceCounter();
  const double freq = static_cast<double>(SDL_GetPerformanceFrequency());
  qv::RunRealtime(world, o.fps, [&] {
    Uint64 now = SDL_GetPerformanceCounter();
    double dt = static_cast<double>(now - last) / freq;
    last = now;
    if (!window->PumpEvents(world))
      return false;
    int w = 0, h = 0;
    SDL_GetWindowSize(window->sdlWindow(), &w, &h);
    devicePtr->SetScreenSize(w, h);
    audioPtr->Update(world);
    window->Render(world, dt);
    window->Present();
    return true;
  });
  return 0;
}
