// CPU time per frame of the word-checking screen with six seats, and the
// process's resident memory. Prints figures; the targets (4 ms a frame,
// 200 MB) are for reading them, never asserted.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <ctime>

#include "qv/engine/sdl/preview.h"
#include "qv/engine/sdl/window.h"
#include "virtual_display.h"

namespace {

long ResidentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// The session bus library SDL loads keeps a buffer for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

// The game's thread only: a GPU driver that draws on threads of its own is
// not the game's frame time.
int main() {
  const std::string src = QV_SOURCE_DIR;
  if (auto e = qv::testing::StartVirtualDisplay(); !e.empty()) {
    std::fprintf(stderr, "render_bench: %s\n", e.c_str());
    return 1;
  }
  qv::sdl::WindowOptions o;
  o.themePath = src + "/game/scenes/theme.json";
  o.assets = qv::sdl::AssetPaths{src, src + "/assets"};
  std::string error;
  auto window = qv::sdl::Window::Open(o, &error);
  if (!window) {
    std::fprintf(stderr, "render_bench: %s\n", error.c_str());
    return 1;
  }
  qv::World world;
  // The game's own word-checking screen when its scene is there, else ours.
  std::string scene = src + "/game/scenes/MainScene.json", screen = "WordCheckingScreen";
  if (!std::filesystem::exists(scene))
    scene = src + "/tests/render/scenes/RenderTestScene.json", screen = "CheckScreen";
  auto loaded = qv::sdl::LoadSceneLookOnly(world, scene, "bench");
  if (!loaded.ok) {
    std::fprintf(stderr, "render_bench: %s\n", loaded.error.c_str());
    return 1;
  }
  world.SceneRoot().ForEach([&](qv::Element& e) {
    if (e.name.ends_with("Screen"))
      e.SetActive(e.name == screen);
  });
  for (int i = 0; i < 30; ++i) {  // warm the caches of texts and pictures
    window->Render(world, 1.0 / 60);
    window->Present();
  }
  const int frames = 600;
  double renderCpu = 0, worst = 0;
  const auto wallStart = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    window->PumpEvents(world);
    world.Step();
    double t0 = CpuSeconds();
    window->Render(world, 1.0 / 60);
    window->Present();
    double dt = CpuSeconds() - t0;
    renderCpu += dt;
    worst = std::max(worst, dt);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  std::printf("screen            %s (%s)\n", screen.c_str(), scene.c_str());
  std::printf("frames            %d at %dx%d, renderer %s\n", frames, o.width, o.height,
              "SDL default");
  std::printf("cpu per frame     %.3f ms mean, %.3f ms worst (target < 4 ms)\n",
              1000 * renderCpu / frames, 1000 * worst);
  std::printf("wall per frame    %.3f ms\n", 1000 * wall / frames);
  std::printf("resident memory   %.1f MB (target < 200 MB)\n",
              static_cast<double>(ResidentKb()) / 1024);
  return 0;
}
