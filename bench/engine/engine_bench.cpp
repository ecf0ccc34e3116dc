// What one frame costs with a scene loaded and nothing due, with a thousand
// routines waiting, and how long the main scene takes to load. Figures only:
// the targets (an idle frame under 20 us, the main scene under 50 ms on one
// core) are read off the output, never asserted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qv/engine/desktop_device.h"
#include "qv/engine/file_stores.h"
#include "qv/engine/scene_builder.h"
#include "qv/engine/world.h"

#ifdef QV_BENCH_WITH_GAME
#include "qv/game/register.h"
#endif

namespace qv {
namespace {

namespace fs = std::filesystem;

// --- a synthetic scene the size of the main one --------------------------------

// A screen controller like the game's: refs to its title and rows, values,
// an action for its buttons, a cheap Update.
struct SynthPanel : Behaviour {
  const char* TypeName() const override { return "SynthPanel"; }
  Element* title = nullptr;
  std::vector<Element*> rows;
  double delay = 0;
  int presses = 0;
  void Bind(Binder& b) override {
    b.Ref("title", title);
    b.Refs("rows", rows);
    b.Value("delay", delay);
    b.Offer("Press", [this] { ++presses; });
  }
  void Update() override {
    if (presses < 0)
      title->SetText("never");
  }
};

// 15 screens of 100 elements: a title and 11 rows, each row a label, a
// button with a label and an icon, a field with its text display and a
// hidden badge.
std::string SynthScene() {
  nlohmann::json elements = nlohmann::json::array();
  for (int s = 0; s < 15; ++s) {
    std::string screen = "Screen" + std::to_string(s);
    nlohmann::json children = nlohmann::json::array();
    children.push_back({{"name", screen + "Title"}, {"text", "Title"}});
    nlohmann::json rowNames = nlohmann::json::array();
    for (int r = 0; r < 11; ++r) {
      std::string row = screen + "Row" + std::to_string(r);
      rowNames.push_back(row);
      children.push_back({{"name", row},
                          {"rect", {{"x", 0}, {"y", r * 80}, {"w", 900}, {"h", 70}}},
                          {"children",
                           {{{"name", "Label"}, {"text", {{"value", "Row"}, {"rtl", r % 2 == 1}}}},
                            {{"name", "Button"},
                             {"button", {{"onClick", {{{"call", "SynthPanel.Press"}}}}}},
                             {"children",
                              {{{"name", "Caption"}, {"text", "Go"}},
                               {{"name", "Icon"}, {"image", "icons/go.png"}}}}},
                            {{"name", "Field"},
                             {"input", {{"display", "Text"}, {"limit", 20}}},
                             {"children", {{{"name", "Text"}, {"text", ""}}}}},
                            {{"name", "Badge"}, {"active", false}, {"text", "!"}}}}});
    }
    // 1 + 1 + 11 * 8 = 90 so far; pad with plain decorations to 100.
    for (int d = 0; d < 10; ++d)
      children.push_back({{"name", screen + "Deco" + std::to_string(d)}, {"image", "deco.png"}});
    elements.push_back({{"name", screen},
                        {"active", s == 0},
                        {"controllers",
                         {{{"type", "SynthPanel"},
                           {"refs", {{"title", screen + "Title"}, {"rows", rowNames}}},
                           {"values", {{"delay", 0.5}}}}}},
                        {"children", children}});
  }
  return nlohmann::json({{"elements", elements}}).dump();
}

struct Fixture {
  fs::path dir;
  std::string sceneDir;
  std::string sceneName;
  bool game = false;

  Fixture() {
    dir = fs::temp_directory_path() / ("qv_bench_engine_" + std::to_string(::getpid()));
    fs::create_directories(dir / "scenes");
    std::ofstream(dir / "scenes" / "Synthetic.json") << SynthScene();
  }
  ~Fixture() { fs::remove_all(dir); }

  std::unique_ptr<World> MakeWorld(bool wantGame) {
    WorldServices services;
    services.prefs = std::make_unique<FileKeyValueStore>(dir / "profile");
    services.secrets = std::make_unique<FileProtectedStore>(dir / "profile");
    services.random = std::make_unique<StdRandom>(1);
    services.device = std::make_unique<DesktopDevice>();
    auto world = std::make_unique<World>(std::move(services));
    world->registry().Add<SynthPanel>("SynthPanel");
    world->SetSceneDirectory((dir / "scenes").string());
#ifdef QV_BENCH_WITH_GAME
    if (wantGame) {
      RegisterGameControllers(world->registry());
      world->SetSceneDirectory(QV_SCENE_DIR);
    }
#else
    (void)wantGame;
#endif
    return world;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// The main scene when the game is linked and it loads; else the synthetic one.
std::unique_ptr<World> LoadedWorld(bool wantGame, std::string* label) {
  if (wantGame) {
    auto world = Shared().MakeWorld(true);
    auto result = world->LoadScene("MainScene");
    if (result.ok) {
      *label = "MainScene";
      return world;
    }
    std::fprintf(stderr, "main scene did not load, benching the synthetic one:\n%s\n",
                 result.error.c_str());
  }
  auto world = Shared().MakeWorld(false);
  auto result = world->LoadScene("Synthetic");
  if (!result.ok)
    std::fprintf(stderr, "%s\n", result.error.c_str());
  *label = "Synthetic";
  return world;
}

size_t CountElements(Element& root) {
  size_t n = 0;
  root.ForEach([&](Element&) { ++n; });
  return n - 1;
}

void Describe(benchmark::State& state, World& world, const std::string& label) {
  state.SetLabel(label + ", " + std::to_string(CountElements(world.SceneRoot())) + " elements, " +
                 std::to_string(world.Behaviours().size()) + " controllers");
}

void BM_IdleFrame(benchmark::State& state) {
  std::string label;
  auto world = LoadedWorld(state.range(0) != 0, &label);
  world->Advance(1.0);  // past every Start and first-frame routine
  for (auto _ : state)
    world->Step();
  Describe(state, *world, label);
}

Routine LongWait() {
  co_await WaitSeconds(1e6);
}
Routine NeverTrue(const bool* flag) {
  co_await WaitUntil([flag] { return *flag; });
}

void BM_FrameWith1000TimedWaits(benchmark::State& state) {
  std::string label;
  auto world = LoadedWorld(state.range(0) != 0, &label);
  world->Advance(1.0);
  int owner = 0;
  for (int i = 0; i < 1000; ++i)
    world->scheduler().Start(&owner, LongWait());
  for (auto _ : state)
    world->Step();
  Describe(state, *world, label);
  state.counters["routines"] = static_cast<double>(world->scheduler().RunningCount());
}

// Conditions are polled every frame: this is what 1,000 of them cost.
void BM_FrameWith1000ConditionWaits(benchmark::State& state) {
  std::string label;
  auto world = LoadedWorld(state.range(0) != 0, &label);
  world->Advance(1.0);
  static bool flag = false;
  int owner = 0;
  for (int i = 0; i < 1000; ++i)
    world->scheduler().Start(&owner, NeverTrue(&flag));
  for (auto _ : state)
    world->Step();
  Describe(state, *world, label);
}

void BM_LoadScene(benchmark::State& state) {
  std::string label;
  {
    auto probe = LoadedWorld(state.range(0) != 0, &label);
    Describe(state, *probe, label);
  }
  const bool game = label == "MainScene";
  for (auto _ : state) {
    state.PauseTiming();
    auto world = Shared().MakeWorld(game);
    state.ResumeTiming();
    auto result = world->LoadScene(game ? "MainScene" : "Synthetic");
    benchmark::DoNotOptimize(result.ok);
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
  }
}

#ifdef QV_BENCH_WITH_GAME
#define QV_SCENES ->Arg(1)->Arg(0)
#else
#define QV_SCENES ->Arg(0)
#endif

BENCHMARK(BM_IdleFrame) QV_SCENES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWith1000TimedWaits) QV_SCENES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWith1000ConditionWaits) QV_SCENES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadScene) QV_SCENES->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
