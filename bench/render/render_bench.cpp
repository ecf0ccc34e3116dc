// What the window client costs on this machine, measured for the whole
// process (every thread: the game step, events, drawing, presenting and any
// driver threads) and, beside it, the private X server that shows the frames.
//
//   1. Every frame drawn: the word-checking screen with six seats, each frame
//      drawn whole as when something on it moves. CPU per frame, wall time
//      per frame, resident memory.
//   2. In play: the word-entry screen with six seats, its clock and one
//      field changing every frame, drawn as the game draws it (only what
//      changed, where the renderer keeps its frame).
//   3. At rest: the home screen in the game's own real-time loop (60 frames a
//      second) for a few seconds, first drawing every frame (the baseline: the
//      client before it rested), then skipping frames like the one on screen.
//      The process's CPU as a share of one core, and the ratio of the two.
//
//   render_bench [--width 1080] [--height 1920] [--frames 300] [--rest-seconds 5]
//                [--renderer default|software|opengl]
//
// Prints figures; the targets (4 ms a frame, 200 MB, a few percent at rest)
// are for reading them, never asserted.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "qv/bench/process.h"
#include "qv/engine/main_loop.h"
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

// Every thread of this process, user and system time.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0)
      return std::stoi(line.substr(8));
  return -1;
}

void ShowOnly(qv::World& world, const std::string& screen) {
  world.SceneRoot().ForEach([&](qv::Element& e) {
    if (e.name.ends_with("Screen"))
      e.SetActive(e.name == screen);
  });
}

}  // namespace

// The session bus library SDL loads keeps a buffer for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  int width = 1080, height = 1920, frames = 300;
  double restSeconds = 5;
  std::string driver = "default";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--width")
      width = std::atoi(value().c_str());
    else if (a == "--height")
      height = std::atoi(value().c_str());
    else if (a == "--frames")
      frames = std::max(1, std::atoi(value().c_str()));
    else if (a == "--rest-seconds")
      restSeconds = std::max(1.0, std::atof(value().c_str()));
    else if (a == "--renderer")
      driver = value();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const std::string src = QV_SOURCE_DIR;
  if (auto e = qv::testing::StartVirtualDisplay(); !e.empty()) {
    std::fprintf(stderr, "render_bench: %s\n", e.c_str());
    return 1;
  }
  qv::sdl::WindowOptions o;
  o.width = width;
  o.height = height;
  o.themePath = src + "/game/scenes/theme.json";
  o.assets = qv::sdl::AssetPaths{src, src + "/assets"};
  if (driver != "default")
    o.renderDriver = driver;
  std::string error;
  auto window = qv::sdl::Window::Open(o, &error);
  if (!window) {
    std::fprintf(stderr, "render_bench: %s\n", error.c_str());
    return 1;
  }
  SDL_RendererInfo info{};
  SDL_GetRendererInfo(window->sdlRenderer(), &info);
  qv::World world;
  // The game's own screens when its scene is there, else the test scene's.
  std::string scene = src + "/game/scenes/MainScene.json", busy = "WordCheckingScreen",
              still = "HomeScreen";
  if (!std::filesystem::exists(scene)) {
    scene = src + "/tests/render/scenes/RenderTestScene.json";
    busy = "CheckScreen";
    still = "HomeScreen";
  }
  auto loaded = qv::sdl::LoadSceneLookOnly(world, scene, "bench");
  if (!loaded.ok) {
    std::fprintf(stderr, "render_bench: %s\n", loaded.error.c_str());
    return 1;
  }
  const int xserver = qv::testing::VirtualDisplayPid();
  const bool gameScene = busy == "WordCheckingScreen";

  // 1. Every frame drawn whole.
  ShowOnly(world, busy);
  auto frame = [&](bool force) {
    window->PumpEvents(world);
    world.Step(1.0 / 60);
    if (force)
      window->renderer().Invalidate();
    window->Render(world, 1.0 / 60);
    window->Present();
  };
  for (int i = 0; i < 30; ++i)  // warm the caches of texts and pictures
    frame(true);
  double cpu0 = ProcessCpuSeconds(), x0 = qv::bench::ProcessCpuSeconds(xserver);
  const auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i)
    frame(true);
  const double busyWall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double busyCpu = ProcessCpuSeconds() - cpu0;
  const double busyX = qv::bench::ProcessCpuSeconds(xserver) - x0;
  const long busyRss = ResidentKb();
  const int threads = Threads();

  // 2. A typical frame in play: the word-entry screen with six seats, its
  // clock showing a new figure and the focused field taking a letter (or
  // losing one) on every frame, drawn as the game draws it (what changed).
  struct Play {
    int frames = 0, drawn = 0;
    double cpu = 0, x = 0, wall = 0, damagedShare = 0;
  } play, paced;
  if (gameScene) {
    ShowOnly(world, "GameScreen");
    if (qv::Element* spinner = world.Find("SpinnerParentGO"))
      spinner->SetActive(false);
    for (int i = 0; i < 10; ++i)
      frame(false);
    qv::Element* field = world.Find("Round1IFs/Human");
    qv::Element* clock = world.Find("TimerText");
    auto push = [&](SDL_Event ev) { SDL_PushEvent(&ev); };
    if (auto r = field ? window->renderer().ScreenRect(field) : std::nullopt) {
      for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
        SDL_Event ev{};
        ev.type = type;
        ev.button.windowID = SDL_GetWindowID(window->sdlWindow());
        ev.button.button = SDL_BUTTON_LEFT;
        ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        ev.button.x = static_cast<int>(r->x + r->w / 2);
        ev.button.y = static_cast<int>(r->y + r->h / 2);
        push(ev);
      }
    }
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(window->sdlRenderer(), &w, &h);
    // The clock shows a new figure every clockEvery frames and the field
    // takes (or loses) a letter every typeEvery frames.
    auto playFrame = [&](Play& into, int i, int clockEvery, int typeEvery) {
      if (clock != nullptr && clock->text && i % clockEvery == 0)
        clock->text->value = std::to_string(90 - (i / clockEvery) % 90);
      if (i % typeEvery == 0) {
        SDL_Event ev{};
        ev.window.windowID = SDL_GetWindowID(window->sdlWindow());
        if ((i / typeEvery) % 2 == 0) {
          ev.type = SDL_TEXTINPUT;
          ev.text.windowID = ev.window.windowID;
          SDL_strlcpy(ev.text.text, "a", sizeof ev.text.text);
        } else {
          ev.type = SDL_KEYDOWN;
          ev.key.windowID = ev.window.windowID;
          ev.key.state = SDL_PRESSED;
          ev.key.keysym.sym = SDLK_BACKSPACE;
        }
        push(ev);
      }
      frame(false);
      if (window->renderer().Drew()) {
        ++into.drawn;
        double area = 0;
        for (const SDL_Rect& d : window->renderer().Damage())
          area += static_cast<double>(d.w) * d.h;
        into.damagedShare +=
            window->renderer().Damage().empty() ? 1.0 : area / (static_cast<double>(w) * h);
      }
    };
    auto measure = [&](int count, int clockEvery, int typeEvery) {
      Play p;
      for (int i = 0; i < 10; ++i)
        playFrame(p, i, clockEvery, typeEvery);
      p = Play{};
      const double c0 = ProcessCpuSeconds(), xs0 = qv::bench::ProcessCpuSeconds(xserver);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i)
        playFrame(p, i, clockEvery, typeEvery);
      p.frames = count;
      p.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      p.cpu = ProcessCpuSeconds() - c0;
      p.x = qv::bench::ProcessCpuSeconds(xserver) - xs0;
      return p;
    };
    play = measure(frames, 1, 1);
    // As in a match: the clock once a second and five letters a second at
    // 60 frames a second (the caret blinking too).
    paced = measure(std::max(frames, 180), 60, 12);
  }
  const long playRss = ResidentKb();

  // 3. At rest on the home screen, in the game's own loop: first drawing
  // every frame as the client did before it rested (the baseline), then as
  // it does now.
  ShowOnly(world, still);
  for (int i = 0; i < 30; ++i)
    frame(false);
  struct Rest {
    int drawn = 0, steps = 0;
    double wall = 0, cpu = 0, x = 0;
  };
  auto rest = [&](bool always) {
    Rest r;
    const double c0 = ProcessCpuSeconds(), xs0 = qv::bench::ProcessCpuSeconds(xserver);
    const auto start = std::chrono::steady_clock::now();
    qv::RunRealtime(world, 60, [&] {
      if (std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(restSeconds))
        return false;
      window->PumpEvents(world);
      if (always)
        window->renderer().Invalidate();
      window->Render(world, 1.0 / 60);
      window->Present();
      r.drawn += window->renderer().Drew() ? 1 : 0;
      ++r.steps;
      return true;
    });
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = ProcessCpuSeconds() - c0;
    r.x = qv::bench::ProcessCpuSeconds(xserver) - xs0;
    return r;
  };
  const Rest before = rest(true);
  const Rest now = rest(false);

  std::printf("scene             %s\n", scene.c_str());
  std::printf("window            %dx%d, SDL renderer \"%s\"%s, %d threads in the process\n", width,
              height, info.name, driver == "default" ? " (the game's choice)" : "", threads);
  std::printf("every frame drawn %s, %d frames\n", busy.c_str(), frames);
  std::printf("  process CPU     %.2f ms a frame, all threads (target < 4 ms)\n",
              1000 * busyCpu / frames);
  std::printf("  X server CPU    %.2f ms a frame\n", 1000 * busyX / frames);
  std::printf("  wall            %.2f ms a frame\n", 1000 * busyWall / frames);
  std::printf("  resident memory %.1f MB (target < 200 MB)\n", static_cast<double>(busyRss) / 1024);
  if (play.frames > 0) {
    std::printf(
        "in play           GameScreen, a new clock figure and a letter in one field every"
        " frame, %d frames (%d drawn)\n",
        play.frames, play.drawn);
    std::printf("  process CPU     %.2f ms a frame, all threads (target < 4 ms)\n",
                1000 * play.cpu / play.frames);
    std::printf("  X server CPU    %.2f ms a frame\n", 1000 * play.x / play.frames);
    std::printf("  wall            %.2f ms a frame\n", 1000 * play.wall / play.frames);
    std::printf("  drawn again     %.2f%% of the window a frame drawn\n",
                play.drawn ? 100 * play.damagedShare / play.drawn : 0.0);
    std::printf("  resident memory %.1f MB\n", static_cast<double>(playRss) / 1024);
    std::printf(
        "in play, paced    the clock once a second, five letters a second, at 60 frames a second:"
        " %d frames, %d drawn\n",
        paced.frames, paced.drawn);
    std::printf(
        "  process CPU     %.2f ms a frame drawn, %.2f ms a frame stepped; %.1f%% of one"
        " core at 60 frames a second\n",
        paced.drawn ? 1000 * paced.cpu / paced.drawn : 0.0, 1000 * paced.cpu / paced.frames,
        100 * paced.cpu / (paced.frames / 60.0));
  }
  std::printf("at rest           %s, %.0f s each in the game loop at 60 frames a second\n",
              still.c_str(), restSeconds);
  for (const auto& [name, r] :
       {std::pair<const char*, const Rest&>{"drawing every frame", before}, {"resting", now}}) {
    std::printf(
        "  %-19s %d frames stepped, %d drawn; process %.1f%% of one core (all threads),"
        " X server %.1f%%\n",
        name, r.steps, r.drawn, 100 * r.cpu / r.wall, 100 * r.x / r.wall);
  }
  std::printf("  ratio           resting / drawing every frame = %.3f\n",
              before.cpu > 0 ? (now.cpu / now.wall) / (before.cpu / before.wall) : 0.0);
  std::printf("  resident memory %.1f MB\n", static_cast<double>(ResidentKb()) / 1024);
  return 0;
}
