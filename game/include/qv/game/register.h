#pragma once
// Every controller of the game, registered by the name the scene files use.

#include "qv/engine/world.h"

namespace qv {

void RegisterGameControllers(ControllerRegistry& registry);

}  // namespace qv
