// Every scene file loads with every game controller registered: each field a
// controller binds names an element that exists, each button calls an action
// that some controller offers, and each designer value has the right shape.

#include <filesystem>

#include <gtest/gtest.h>

#include "game_world.h"

namespace qv {
namespace {

TEST(SceneFiles, EveryScene_LoadsAndBinds) {
  int scenes = 0;
  for (auto& entry : std::filesystem::directory_iterator(QV_SCENE_DIR)) {
    // The renderer's look sheet lives beside the scenes but is not one.
    if (entry.path().extension() != ".json" || entry.path().filename() == "theme.json")
      continue;
    ++scenes;
    auto world = test::MakeGameWorld();
    const auto name = entry.path().stem().string();
    auto result = world->LoadScene(name);
    EXPECT_TRUE(result.ok) << result.error;
    world->Advance(0.1);  // first frames: every controller starts and updates
  }
  EXPECT_GE(scenes, 2) << "the login scene and the main scene";
}

}  // namespace
}  // namespace qv
