// Controller lifecycle, destroying elements and the single-instance rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/engine/scene_builder.h"
#include "qv/engine/world.h"

namespace qv {
namespace {

using ::testing::ElementsAre;

// Writes every lifecycle call into a shared log as "<element>.<call>".
struct Probe : Behaviour {
  const char* TypeName() const override { return "Probe"; }
  std::vector<std::string>* log = nullptr;
  std::function<void(Probe&)> onUpdate;
  // The element's name is read at the time of the call, so the element must still exist when
  // OnDestroy logs. Without a log the probe stays silent.
  void Note(const char* what) {
    if (log)
      log->push_back(gameObject()->name + "." + what);
  }
  void Awake() override { Note("Awake"); }
  void OnEnable() override { Note("OnEnable"); }
  void OnDisable() override { Note("OnDisable"); }
  void Start() override { Note("Start"); }
  void Update() override {
    Note("Update");
    if (onUpdate)
      onUpdate(*this);
  }
  void OnDestroy() override { Note("OnDestroy"); }
};

class WorldTest : public ::testing::Test {
 protected:
  // The log is attached before the probe is handed to the world, so no call can be missed. The
  // expected logs below begin with Start: adding a controller to an active element in code logs
  // neither Awake nor OnEnable.
  Probe* Add(Element* e) {
    auto p = std::make_unique<Probe>();
    p->log = &log;
    return static_cast<Probe*>(world.AddBehaviour(e, std::move(p)));
  }
  std::vector<std::string> log;  // outlives the world, whose end still logs
  World world;
};

TEST_F(WorldTest, EveryStartRunsBeforeTheFirstUpdatesAndLateComersWaitAFrame) {
  auto* a = Add(world.SceneRoot().AddChild("a"));
  Add(world.SceneRoot().AddChild("b"));
  // The element is added in the middle of frame 1, while updates are running. It gets no call in
  // that frame; in frame 2 its Start runs ahead of everyone's Update, and its own Update comes
  // last, in order of adding.
  a->onUpdate = [&](Probe& self) {
    if (world.FrameCount() == 1)
      Add(world.SceneRoot().AddChild("late"));
    self.onUpdate = nullptr;
  };
  world.Step();
  EXPECT_THAT(log, ElementsAre("a.Start", "b.Start", "a.Update", "b.Update"));
  log.clear();
  world.Step();
  EXPECT_THAT(log, ElementsAre("late.Start", "a.Update", "b.Update", "late.Update"));
}

TEST_F(WorldTest, InactiveControllerWaitsForActivationAndSetActiveCallsEnableAndDisable) {
  auto* parent = world.SceneRoot().AddChild("parent");
  auto* child = parent->AddChild("child");
  // Deactivated before the controller is added, so the controller has never been enabled when the
  // first frame runs.
  child->SetActive(false);
  Add(child);
  world.Step();
  EXPECT_TRUE(log.empty());

  child->SetActive(true);
  child->SetActive(true);  // no change, no call
  world.Step();
  EXPECT_THAT(log, ElementsAre("child.OnEnable", "child.Start", "child.Update"));

  log.clear();
  parent->SetActive(false);  // hiding an ancestor disables too
  world.Step();
  child->SetActive(false);  // already hidden in the hierarchy: nothing
  // The child's own flag is off by now, so showing the parent changes nothing for it. The next
  // line makes it visible again and causes the single OnEnable.
  parent->SetActive(true);
  child->SetActive(true);
  world.Step();
  // No second Start: it runs once in a controller's life, however often the element is hidden and
  // shown.
  EXPECT_THAT(log, ElementsAre("child.OnDisable", "child.OnEnable", "child.Update"));
}

TEST_F(WorldTest, DestroyDuringAFrameTakesEffectAtItsEnd) {
  auto* doomed = world.SceneRoot().AddChild("doomed");
  auto* p = Add(doomed);
  bool seenAfterDestroy = false;
  int ticks = 0;
  // The counter comes in as a parameter, not a capture. Parameters are copied into the coroutine's
  // frame, whereas captures live in the lambda object and are not.
  auto count = [](int* n) -> Routine {
    for (;;) {
      co_await NextFrame();
      ++*n;
    }
  };
  world.Step();
  p->StartCoroutine(count(&ticks));
  // The killer is added after the doomed element, so the doomed Update has already run in this
  // frame when Destroy is called, and OnDestroy lands after both updates.
  Add(world.SceneRoot().AddChild("killer"))->onUpdate = [&](Probe& self) {
    world.Destroy(doomed);
    // Still in the tree for the rest of this frame.
    seenAfterDestroy = world.FindByName("doomed") == doomed;
    self.onUpdate = nullptr;
  };
  log.clear();
  world.Step();
  EXPECT_TRUE(seenAfterDestroy);
  EXPECT_EQ(world.FindByName("doomed"), nullptr);
  EXPECT_THAT(log,
              ElementsAre("killer.Start", "doomed.Update", "killer.Update", "doomed.OnDestroy"));
  log.clear();
  // Taken after the frame that destroyed the owner. Half a second more would raise the count if
  // the routine were still being resumed.
  int before = ticks;
  world.Advance(0.5);
  EXPECT_EQ(ticks, before) << "routines die with their owner";
  EXPECT_EQ(std::count(log.begin(), log.end(), "doomed.Update"), 0);
}

TEST_F(WorldTest, DestroyAfterADelay) {
  auto* e = world.SceneRoot().AddChild("e");
  world.Destroy(e, 1.0);
  // 0.95 is short of the one second delay and the next call brings the total to 1.05, so the test
  // does not hinge on the exact frame in which the delay runs out.
  world.Advance(0.95);
  EXPECT_EQ(world.FindByName("e"), e);
  world.Advance(0.1);
  EXPECT_EQ(world.FindByName("e"), nullptr);

  // A delayed destroy of something already gone does nothing.
  auto* f = world.SceneRoot().AddChild("f");
  world.Destroy(f, 1.0);
  // Outside a frame this removes the element at once, while the delayed request is still pending.
  // When that falls due during the Advance below, it must not act on the freed element.
  world.Destroy(f);
  world.Advance(2.0);
  EXPECT_EQ(world.SceneRoot().ChildCount(), 0u);
}

TEST_F(WorldTest, DestroyOutsideAFrameTakesEveryControllerOfTheElement) {
  auto* e = world.SceneRoot().AddChild("e");
  Add(e);
  // A second controller on the same element, so that removal has to collect them all and not stop
  // at the first match.
  Add(e);
  Add(e->AddChild("kid"));
  world.Step();
  log.clear();
  world.Destroy(e);
  // Counted, not listed in order, so the test does not fix whether parent or child goes first.
  EXPECT_EQ(std::count(log.begin(), log.end(), "e.OnDestroy"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "kid.OnDestroy"), 1);
  EXPECT_TRUE(world.Behaviours().empty());
  world.Step();  // nothing left that could touch the freed element
}

// --- the single instance of a controller class ---------------------------------

struct Manager : Behaviour {
  const char* TypeName() const override { return "Manager"; }
  void Awake() override { ClaimInstance(); }
  // Kept apart from Awake so that a test can make the claim by hand for a controller added in
  // code. The world's answer is remembered because a refused copy may be gone a frame later.
  void ClaimInstance() { claimed = world().ClaimInstance(this); }
  bool claimed = false;
};

// Both elements carry the same class, so the outcome depends on their order in the text: "first"
// claims the place and "second" is refused.
constexpr const char* kTwoManagers = R"({"elements": [
  {"name": "first", "controllers": [{"type": "Manager"}]},
  {"name": "second", "controllers": [{"type": "Manager"}]}
]})";

// A world given nothing still holds an object in every slot, and the null
// services answer as an unreachable outside world would: on the next frame,
// never from inside the call, and with an error.
TEST(NullServices, EverySlotHoldsAnObjectThatFailsLaterNotAtOnce) {
  World world;
  WorldServices& s = world.services();
  ASSERT_TRUE(s.prefs && s.secrets && s.random && s.device && s.web && s.backend && s.socialSdk &&
              s.realtime && s.audio && s.push && s.ads);
  // This slot holds a function that makes sessions, so its result has to be checked as well as the
  // slot itself.
  EXPECT_TRUE(s.realtime());

  std::vector<std::string> answers;
  s.backend->Request("getAccountDetails", nlohmann::json::object(), [&](const BackendResponse& r) {
    answers.push_back(r.hasErrors ? "backend error" : "backend ok");
  });
  s.web->Get("https://127.0.0.1:1/", {},
             [&](const WebResponse& r) { answers.push_back(r.Failed() ? "web error" : "web ok"); });
  s.socialSdk->LogInWithReadPermissions({"email"}, [&](const SocialLoginResult& r) {
    answers.push_back(r.error.empty() ? "login ok" : "login error");
  });
  // All three requests have been made and none has called back yet. A callback from inside the
  // request would reach callers that are still halfway through their own work.
  EXPECT_TRUE(answers.empty());
  world.Step(0.016);
  // The answers do not follow the order of the requests: the backend was asked first, yet the web
  // service answers first.
  EXPECT_THAT(answers, ElementsAre("web error", "backend error", "login error"));
  EXPECT_FALSE(s.backend->IsAvailable());
  EXPECT_FALSE(s.socialSdk->IsLoggedIn());

  // The stores remember for the world's life.
  s.prefs->SetInt("Language", 1);
  s.secrets->Set("AT", "secret");
  EXPECT_EQ(s.prefs->GetInt("Language"), 1);
  EXPECT_EQ(s.secrets->Get("AT"), "secret");
}

TEST(Instance, SecondCopyDestroysItselfAndTwoWorldsKeepTheirOwn) {
  World one, two;
  for (World* w : {&one, &two}) {
    // Each world has its own registry, and the type must be in it before the text is loaded,
    // because the text names controllers by string.
    w->registry().Add<Manager>("Manager");
    auto result = SceneBuilder(*w, "two.json").LoadFromText("two", kTwoManagers);
    ASSERT_TRUE(result.ok) << result.error;
  }
  for (World* w : {&one, &two}) {
    // The refused copy is still to be removed when loading ends, so a frame runs before the
    // checks.
    w->Step();
    auto* m = w->Get<Manager>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->gameObject()->name, "first");
    EXPECT_EQ(w->FindByName("second"), nullptr);
    EXPECT_EQ(w->Behaviours().size(), 1u);
  }
  EXPECT_NE(one.Get<Manager>(), two.Get<Manager>());

  // When the instance goes, a new copy may take its place.
  one.Destroy(one.FindByName("first"));
  EXPECT_EQ(one.Get<Manager>(), nullptr);
  auto* fresh = static_cast<Manager*>(
      one.AddBehaviour(one.SceneRoot().AddChild("third"), std::make_unique<Manager>()));
  // Adding a controller in code does not run Awake, so the claim is made by hand. It succeeds
  // because destroying "first" freed the place.
  fresh->ClaimInstance();
  EXPECT_TRUE(fresh->claimed);
  EXPECT_EQ(one.Get<Manager>(), fresh);
  EXPECT_EQ(two.Get<Manager>()->gameObject()->name, "first");
}

}  // namespace
}  // namespace qv
