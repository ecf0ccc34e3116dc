#pragma once
// A scene as the designer sees it: its elements and looks without its
// controllers, so a screen can be drawn and judged before, or without, the
// game's code. Buttons keep the engine's own actions (show, hide).

#include <string>

#include "qv/engine/world.h"

namespace qv::sdl {

SceneLoadResult LoadSceneLookOnly(World& world, const std::string& sceneFile,
                                  const std::string& sceneName);

}  // namespace qv::sdl
