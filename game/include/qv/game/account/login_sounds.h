#pragma once
// The login plays its sounds through the audio manager's players, found by
// the "AudioManager" tag: "Click" takes a clip and plays it, "Error" plays.

#include <string>

#include "qv/engine/world.h"

namespace qv {

inline void PlayLoginSound(World& world, const char* player, const std::string& clip = "") {
  Element* manager = world.FindWithTag("AudioManager");
  Element* source = manager ? manager->FindDescendant(player) : nullptr;
  if (!source || !source->audio)
    return;
  if (!clip.empty())
    source->audio->clip = clip;
  // Switched off, as the audio manager's own effects: not started at all.
  if (!source->audio->muted)
    world.PlayAudio(source);
}

}  // namespace qv
