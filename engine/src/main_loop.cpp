#include "qv/engine/main_loop.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qv {

void RunRealtime(World& world, double fps, std::function<bool()> keepRunning) {
  using Clock = std::chrono::steady_clock;
  LoopClock clock{
      [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
      },
      [](Nanos t) {
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(t)));
      }};
  RunRealtime(world, fps, std::move(keepRunning), clock);
}

void RunRealtime(World& world, double fps, std::function<bool()> keepRunning,
                 const LoopClock& clock) {
  const Nanos period = SecondsToNanos(1.0 / (fps > 0 ? fps : 60.0));
  const Nanos maxFrame = SecondsToNanos(kMaxFrameSeconds);
  Nanos last = clock.now();
  Nanos frameEnd = last + period;
  while ((!keepRunning || keepRunning()) && !world.QuitRequested()) {
    Nanos now = clock.now();
    world.Step(static_cast<double>(std::clamp<Nanos>(now - last, 0, maxFrame)) / kNanosPerSecond);
    last = now;
    Nanos after = clock.now();
    if (after >= frameEnd + period) {
      // More than a frame behind (a stall, a slow frame): start the beat
      // again from here rather than running frames back to back to catch up.
      frameEnd = after + period;
    }
    if (after < frameEnd)
      clock.sleepUntil(frameEnd);
    frameEnd += period;
  }
}

}  // namespace qv
