#pragma once
// The real-time loop of the programs: steps a world with the real time that
// passed, then sleeps the rest of the frame. Tests never use it; they step
// the virtual clock themselves.

#include <functional>

#include "qv/engine/routine.h"
#include "qv/engine/world.h"

namespace qv {

// A frame never counts more than this much time, so that a stall (a debugger,
// a suspended laptop) does not fire every pending wait at once.
inline constexpr double kMaxFrameSeconds = 0.1;

// Runs until keepRunning() is false or the world asks to quit.
void RunRealtime(World& world, double fps, std::function<bool()> keepRunning);

// The same loop on a clock of the caller's, so that its pacing can be checked
// without waiting. now() is monotonic nanoseconds; sleepUntil(t) returns at t.
struct LoopClock {
  std::function<Nanos()> now;
  std::function<void(Nanos)> sleepUntil;
};
void RunRealtime(World& world, double fps, std::function<bool()> keepRunning,
                 const LoopClock& clock);

}  // namespace qv
