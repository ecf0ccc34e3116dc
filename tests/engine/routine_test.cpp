#include <gtest/gtest.h>

#include "qv/engine/world.h"

namespace qv {
namespace {

Routine WaitThenMark(double seconds, bool* done) {
  co_await WaitSeconds(seconds);
  *done = true;
}

TEST(Routine, TimedWaitResumesAfterItsGameTimeAndNotAFrameEarlier) {
  World world;
  bool done = false;
  world.scheduler().Start(nullptr, WaitThenMark(2.5, &done));
  // 2.5 s at the fixed step is 150 frames.
  for (int i = 0; i < 149; ++i) world.Step();
  EXPECT_FALSE(done) << "resumed at " << world.Time();
  world.Step();
  EXPECT_TRUE(done);
  EXPECT_GE(world.Time(), 2.5);
}

}  // namespace
}  // namespace qv
