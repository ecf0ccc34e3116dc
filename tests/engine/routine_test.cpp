/*
 * Checks when routines and timed calls resume, counted in frames of a world that moves only when a
 * test calls Step or Advance. Small coroutines write to variables of the test through pointers,
 * and the test compares those after a known number of frames. The variables therefore have to
 * outlive the routine. The later tests stop routines from outside, from within themselves and from
 * each other, and change the time scale.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  for (int i = 0; i < 149; ++i)
    world.Step();
  EXPECT_FALSE(done) << "resumed at " << world.Time();
  world.Step();
  EXPECT_TRUE(done);
  EXPECT_GE(world.Time(), 2.5);
}

// Records what a routine did and in which frame, so that tests read as the
// steps they check.
struct Trace {
  World* world;
  std::vector<std::string> steps;
  void Mark(const std::string& what) {
    // Gives entries such as "a:begin@1", the step and the frame count at that moment.
    steps.push_back(what + "@" + std::to_string(world->FrameCount()));
  }
};

Routine Steps(Trace* t, std::string name) {
  t->Mark(name + ":begin");
  co_await NextFrame();
  t->Mark(name + ":next");
  // A wait of zero seconds does not pass straight through; it costs one frame like NextFrame.
  co_await WaitSeconds(0);
  t->Mark(name + ":zero");
  co_await WaitSeconds(1.0);
  t->Mark(name + ":end");
}

TEST(Routine, RunsToItsFirstWaitWhenStartedAndEachWaitTakesAtLeastAFrame) {
  World world;
  Trace t{&world};
  // Moves to frame 1 first, so that a step recorded inside Start can be told from one recorded in
  // a fresh world.
  world.Step();
  auto handle = world.scheduler().Start(nullptr, Steps(&t, "a"));
  EXPECT_EQ(t.steps, (std::vector<std::string>{"a:begin@1"}));
  EXPECT_TRUE(world.scheduler().IsRunning(handle));
  world.Step();
  world.Step();
  EXPECT_EQ(t.steps, (std::vector<std::string>{"a:begin@1", "a:next@2", "a:zero@3"}));
  // The last wait began in frame 3 and one second is 60 frames, which gives frame 63.
  world.Advance(1.0);
  EXPECT_EQ(t.steps.back(), "a:end@63");
  EXPECT_FALSE(world.scheduler().IsRunning(handle));
  EXPECT_EQ(world.scheduler().RunningCount(), 0u);
}

TEST(Routine, RoutineThatNeverWaitsFinishesInStartAndGetsNoHandle) {
  World world;
  bool ran = false;
  // The pointer is a parameter because parameters are copied into the coroutine's frame, while
  // captures would stay in the lambda object.
  auto body = [](bool* r) -> Routine {
    *r = true;
    // Without a co_ keyword the body would not be a coroutine at all.
    co_return;
  };
  auto handle = world.scheduler().Start(nullptr, body(&ran));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(handle);
  EXPECT_EQ(world.scheduler().RunningCount(), 0u);
}

Routine WaitForFlag(const bool* flag, int* resumedInFrame, World* world) {
  co_await WaitUntil([flag] { return *flag; });
  *resumedInFrame = static_cast<int>(world->FrameCount());
}

TEST(Routine, WaitUntilPollsEveryFrameAndPassesAtOnceWhenAlreadyTrue) {
  World world;
  bool flag = false;
  int resumed = -1;
  world.scheduler().Start(nullptr, WaitForFlag(&flag, &resumed, &world));
  // Ten seconds of polling a false condition must leave the -1 in place.
  world.Advance(10);
  EXPECT_EQ(resumed, -1);
  flag = true;
  world.Step();
  EXPECT_EQ(resumed, static_cast<int>(world.FrameCount()));

  int atOnce = -1;
  world.scheduler().Start(nullptr, WaitForFlag(&flag, &atOnce, &world));
  EXPECT_EQ(atOnce, static_cast<int>(world.FrameCount())) << "a true condition does not suspend";
}

// A controller whose Update starts a condition wait that a later controller
// satisfies in the same frame: the wait still resumes only next frame.
struct StartsWait : Behaviour {
  const char* TypeName() const override { return "StartsWait"; }
  bool* flag = nullptr;
  int resumed = -1;
  bool started = false;
  void Update() override {
    // Update runs each frame, and without this guard every frame would start another wait.
    if (started)
      return;
    started = true;
    StartCoroutine(WaitForFlag(flag, &resumed, &world()));
  }
};
struct SetsFlag : Behaviour {
  const char* TypeName() const override { return "SetsFlag"; }
  bool* flag = nullptr;
  void Update() override { *flag = true; }
};

TEST(Routine, ConditionWaitBegunInAnUpdateResumesTheFrameAfter) {
  World world;
  bool flag = false;
  // The order of the two controllers matters. If SetsFlag updated first, the condition would
  // already be true, the wait would not suspend and resumed would be 1 instead of 2.
  auto* e = world.SceneRoot().AddChild("e");
  auto* w = static_cast<StartsWait*>(world.AddBehaviour(e, std::make_unique<StartsWait>()));
  w->flag = &flag;
  static_cast<SetsFlag*>(world.AddBehaviour(e, std::make_unique<SetsFlag>()))->flag = &flag;
  world.Step();
  EXPECT_EQ(w->resumed, -1);
  world.Step();
  EXPECT_EQ(w->resumed, 2);
}

// Has no end of its own: it runs until it is stopped or its scheduler goes away.
Routine Ticker(std::vector<int>* out, int id, double every) {
  for (;;) {
    co_await WaitSeconds(every);
    out->push_back(id);
  }
}

TEST(Routine, SeveralSideBySideAndStoppingOneOrAllOfAnOwner) {
  World world;
  std::vector<int> out;
  // Only the addresses serve as owners; the values are not read.
  int ownerA = 0, ownerB = 0;
  auto a1 = world.scheduler().Start(&ownerA, Ticker(&out, 1, 1.0));
  world.scheduler().Start(&ownerA, Ticker(&out, 2, 1.0));
  world.scheduler().Start(&ownerB, Ticker(&out, 3, 0.5));
  // Ticker 3 fires at 0.5 and 1.0, the other two at 1.0 only.
  world.Advance(1.0);
  // Same wake time resumes in start order.
  EXPECT_EQ(out, (std::vector<int>{3, 1, 2, 3}));
  EXPECT_EQ(world.scheduler().RunningCount(&ownerA), 2u);

  out.clear();
  world.scheduler().Stop(a1);
  world.scheduler().Stop(a1);  // twice is harmless
  world.Advance(1.0);
  EXPECT_EQ(out, (std::vector<int>{3, 2, 3}));

  out.clear();
  world.scheduler().StopAll(&ownerA);
  world.Advance(1.0);
  EXPECT_EQ(out, (std::vector<int>{3, 3}));
  EXPECT_EQ(world.scheduler().RunningCount(&ownerA), 0u);
  EXPECT_EQ(world.scheduler().RunningCount(&ownerB), 1u);
}

Routine StopsItself(Scheduler* s, RoutineHandle* self, int* count) {
  for (;;) {
    ++*count;
    // The first pass runs inside Start, before the caller has stored the handle in self. By the
    // third pass Start has long returned, so the handle can be used.
    if (*count == 3)
      s->Stop(*self);
    co_await NextFrame();
  }
}

Routine StopsItsOwner(Scheduler* s, const int* owner, bool* after) {
  co_await NextFrame();
  s->StopAll(owner);
  *after = true;  // the routine runs on to its next wait
  co_await NextFrame();
  *after = false;
}

TEST(Routine, RoutineStoppingItselfOrItsOwnerEndsAtItsNextWait) {
  World world;
  int count = 0;
  RoutineHandle self;
  self = world.scheduler().Start(nullptr, StopsItself(&world.scheduler(), &self, &count));
  world.Advance(1.0);
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(world.scheduler().IsRunning(self));

  int owner = 0;
  bool after = false;
  std::vector<int> out;
  // An interval of 0.01 s is shorter than a frame, so this ticker is due in the very first one.
  // The routine below stops the owner in that same frame, hence at most one entry in out.
  world.scheduler().Start(&owner, Ticker(&out, 1, 0.01));
  world.scheduler().Start(&owner, StopsItsOwner(&world.scheduler(), &owner, &after));
  world.Advance(1.0);
  // Still true, because the routine never got past its second wait to clear it.
  EXPECT_TRUE(after);
  EXPECT_EQ(world.scheduler().RunningCount(&owner), 0u);
  EXPECT_LE(out.size(), 1u);
}

// An outer routine starts an inner one that stops the outer while the outer
// is still running Start: the outer must end cleanly, not be torn down
// mid-call.
Routine Inner(Scheduler* s, RoutineHandle* outer) {
  s->Stop(*outer);
  co_await NextFrame();
}
Routine Outer(Scheduler* s, RoutineHandle* outer, bool* afterInner) {
  // Lets the first Start return and the test store the handle before Inner uses it to stop this
  // routine.
  co_await NextFrame();
  s->Start(nullptr, Inner(s, outer));
  *afterInner = true;
  co_await NextFrame();
  *afterInner = false;
}

TEST(Routine, RoutineStoppedByARoutineItStartedEndsAtItsNextWait) {
  World world;
  RoutineHandle outer;
  bool afterInner = false;
  outer = world.scheduler().Start(nullptr, Outer(&world.scheduler(), &outer, &afterInner));
  world.Advance(0.1);
  EXPECT_TRUE(afterInner);
  EXPECT_FALSE(world.scheduler().IsRunning(outer));
}

TEST(Routine, TimeScaleSpeedsWaitsUpAndZeroFreezesThem) {
  struct Case {
    double scale;
    double realSeconds;
    bool done;
  };
  // A wait of 2.5 game seconds takes 1.25 real seconds at scale 2 and 5 at scale 0.5; the cases
  // lie just on either side of those.
  const Case cases[] = {{2.0, 1.2, false},
                        {2.0, 1.26, true},
                        {0.5, 4.9, false},
                        {0.5, 5.1, true},
                        {0.0, 100.0, false}};
  for (const auto& c : cases) {
    World world;
    world.SetTimeScale(c.scale);
    bool done = false;
    world.scheduler().Start(nullptr, WaitThenMark(2.5, &done));
    // The cast rounds down: 1.26 s is 75.6 frames and runs 75, which at double speed is exactly
    // 2.5 s.
    int frames = static_cast<int>(c.realSeconds / world.FixedStep());
    for (int i = 0; i < frames; ++i)
      world.Step();
    EXPECT_EQ(done, c.done) << "scale " << c.scale << " after " << c.realSeconds << " s";
  }
}

TEST(Routine, AdvanceReturnsWhenTimeIsFrozenOrScaledToNothing) {
  // Game time stands still or barely moves here, so a loop that waited for it to advance by a
  // second would hardly end. Both calls have to count unscaled time, and the tolerance of 0.02
  // allows for one frame.
  for (double scale : {0.0, 1e-12}) {
    World world;
    world.SetTimeScale(scale);
    world.Advance(1.0);
    EXPECT_NEAR(world.UnscaledTime(), 1.0, 0.02) << scale;
    EXPECT_FALSE(world.AdvanceUntil([] { return false; }, 1.0)) << scale;
  }
}

TEST(Invoke, DelayedAndRepeatingCallsUntilCancelled) {
  World world;
  int once = 0, every = 0;
  int owner = 0;
  world.scheduler().Invoke(&owner, 1.0, [&] { ++once; });
  auto rep = world.scheduler().InvokeRepeating(&owner, 0.5, 1.0, [&] { ++every; });
  // Stops short of the first call at 0.5 s, and the next 0.1 s carries the clock just past it.
  // Staying between the due times keeps rounding out of the counts.
  world.Advance(0.45);
  EXPECT_EQ(every, 0);
  world.Advance(0.1);
  EXPECT_EQ(every, 1);
  world.Advance(2.0);  // t = 2.55: calls at 0.5, 1.5, 2.5
  EXPECT_EQ(once, 1);
  EXPECT_EQ(every, 3);
  world.scheduler().Stop(rep);
  world.Advance(5.0);
  EXPECT_EQ(every, 3);

  // Cancelling before the delay is over means never.
  auto h = world.scheduler().Invoke(&owner, 1.0, [&] { ++once; });
  world.Advance(0.5);
  // Half of the delay has passed; the second that follows would have covered the rest.
  world.scheduler().Stop(h);
  world.Advance(1.0);
  EXPECT_EQ(once, 1);
}

struct Invoker : Behaviour {
  const char* TypeName() const override { return "Invoker"; }
  int calls = 0, ticks = 0;
  void Start() override {
    InvokeRepeating(0.1, 0.1, [this] { ++calls; });
    StartCoroutine(Count());
  }
  Routine Count() {
    for (;;) {
      co_await NextFrame();
      ++ticks;
    }
  }
};

TEST(Invoke, CancelInvokeStopsTimedCallsButNotRoutines) {
  World world;
  auto* b = static_cast<Invoker*>(
      world.AddBehaviour(world.SceneRoot().AddChild("e"), std::make_unique<Invoker>()));
  // Five periods of 0.1 s and half of another, so a small shift in the start does not change the
  // count.
  world.Advance(0.55);
  EXPECT_EQ(b->calls, 5);
  b->CancelInvoke();
  // The count so far is the mark to beat: it must go on rising after the timed calls have ended.
  int ticks = b->ticks;
  world.Advance(1.0);
  EXPECT_EQ(b->calls, 5);
  EXPECT_GT(b->ticks, ticks);
}

}  // namespace
}  // namespace qv
