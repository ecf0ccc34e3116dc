/*
 * Holds the element trees, the controllers, the services and the game clock, and moves them
 * forward one frame at a time. A frame polls the services, starts and updates controllers, ticks
 * the scheduler, advances a pending scene load and last frees what was destroyed. Destruction has
 * two stages: flags and callbacks come at once, while memory is released by FlushDestroyed, which
 * a FlushHold puts off. Callbacks may add or destroy controllers, so the loops over them go by
 * index.
 */
#include "qv/engine/world.h"

#include <algorithm>

#include "qv/engine/scene_builder.h"
#include "qv/platform/null_services.h"

namespace qv {

// --- Behaviour ---------------------------------------------------------------

RoutineHandle Behaviour::StartCoroutine(Routine routine) {
  return world_->scheduler().Start(this, std::move(routine));
}
void Behaviour::StopCoroutine(RoutineHandle handle) {
  world_->scheduler().Stop(handle);
}
void Behaviour::StopAllCoroutines() {
  world_->scheduler().StopAll(this);
}
// Timed calls run under &invokeOwner_ and coroutines under the controller itself. CancelInvoke
// therefore leaves coroutines alone, and StopAllCoroutines leaves timed calls alone.
RoutineHandle Behaviour::Invoke(double delay, std::function<void()> fn) {
  return world_->scheduler().Invoke(&invokeOwner_, delay, std::move(fn));
}
RoutineHandle Behaviour::InvokeRepeating(double firstDelay, double interval,
                                         std::function<void()> fn) {
  return world_->scheduler().InvokeRepeating(&invokeOwner_, firstDelay, interval, std::move(fn));
}
void Behaviour::CancelInvoke() {
  world_->scheduler().StopAll(&invokeOwner_);
}

// --- World -------------------------------------------------------------------

World::World(WorldServices services) : services_(std::move(services)) {
  // Every slot holds an object; what the program did not bring is null.
  WorldServices& s = services_;
  if (!s.prefs)
    s.prefs = std::make_unique<NullKeyValueStore>();
  if (!s.secrets)
    s.secrets = std::make_unique<NullProtectedStore>();
  if (!s.random)
    s.random = std::make_unique<NullRandom>();
  if (!s.device)
    s.device = std::make_unique<NullDevice>();
  if (!s.web)
    s.web = std::make_unique<NullWebRequests>();
  if (!s.backend)
    s.backend = std::make_unique<NullBackend>();
  if (!s.socialSdk)
    s.socialSdk = std::make_unique<NullSocialSdk>();
  if (!s.realtime)
    s.realtime = NullRealtimeFactory();
  if (!s.audio)
    s.audio = std::make_unique<NullAudio>();
  if (!s.push)
    s.push = std::make_unique<NullPushMessaging>();
  if (!s.ads)
    s.ads = std::make_unique<NullAdSdk>();
  sceneRoot_.world_ = this;
  persistentRoot_.world_ = this;
}

World::~World() {
  // Controllers go first: their OnDestroy may still look at elements. What
  // they destroy or create meanwhile must not reshuffle the list we walk.
  HoldFlush();
  // The size is read on each pass, so a controller added by an OnDestroy gets its own turn as
  // well.
  for (size_t i = 0; i < behaviours_.size(); ++i) {
    Behaviour* b = behaviours_[i].get();
    if (!b->destroyed_) {
      // Set before the callback, so that a controller destroying itself in OnDestroy is not
      // handled twice.
      b->destroyed_ = true;
      b->OnDestroy();
    }
    scheduler_.StopAll(b);
    scheduler_.StopAll(&b->invokeOwner_);
  }
  // Runs in the destructor body, while the element trees and the scheduler still exist.
  behaviours_.clear();
}

void World::Step(double realSeconds) {
  StepNanos(SecondsToNanos(realSeconds));
}

// Runs whole frames and may overshoot: if a frame adds 20 ms, Advance(0.05) takes three and ends
// at 60 ms.
void World::Advance(double seconds) {
  const Nanos target = SecondsToNanos(seconds);
  Nanos passed = 0;
  // Frozen time (or a scale so small that a frame adds nothing) would never
  // add up: count real time instead.
  if (timeScale_ <= 0 || static_cast<Nanos>(static_cast<double>(fixedStep_) * timeScale_) <= 0) {
    // The scaled step is cut to whole nanoseconds: 20,000,000 ns at a scale of 0.00000001 is 0.2
    // ns, hence 0. Such a scale is treated like frozen time.
    for (Nanos t = 0; t < target; t += fixedStep_)
      Step();
    return;
  }
  while (passed < target) {
    Nanos before = time_;
    Step();
    passed += time_ - before;
  }
}

bool World::AdvanceUntil(const std::function<bool()>& pred, double maxSeconds) {
  const Nanos limit = time_ + SecondsToNanos(maxSeconds);
  // With time frozen, the limit counts real time so that the wait ends.
  const Nanos realLimit = unscaledTime_ + SecondsToNanos(maxSeconds);
  // The condition is tested before the limits, so one that holds already needs no frame, and one
  // that comes true in the last frame still counts.
  while (!pred()) {
    if (time_ >= limit)
      return false;
    if (unscaledTime_ >= realLimit &&
        static_cast<Nanos>(static_cast<double>(fixedStep_) * timeScale_) <= 0)
      return false;
    Step();
  }
  return true;
}

void World::StepNanos(Nanos realDelta) {
  inStep_ = true;
  ++frame_;
  // Only game time is scaled: a real 16 ms at scale 0.5 adds 8 ms to time_ and 16 ms to
  // unscaledTime_.
  const Nanos scaled = static_cast<Nanos>(static_cast<double>(realDelta) * timeScale_);
  time_ += scaled;
  unscaledTime_ += realDelta;
  deltaTime_ = static_cast<double>(scaled) / kNanosPerSecond;
  // A back press is held until the next frame begins and then shows for that one frame, so all
  // controllers see it whatever their order.
  backDown_ = backPending_;
  backPending_ = false;
  // Must precede the controllers' turn: waits they begin are measured from this time and marked
  // with this frame, by which Tick knows to leave them for the next.
  scheduler_.SetClock(time_, frame_);

  // Network completions and notifications arrive here, on the main thread.
  services_.web->Poll();
  services_.backend->Poll();
  services_.socialSdk->Poll();
  services_.push->Poll();
  services_.ads->Poll();

  // Controllers created during this pass wait for the next frame.
  const size_t count = behaviours_.size();
  for (size_t i = 0; i < count && i < behaviours_.size(); ++i) {
    Behaviour* b = behaviours_[i].get();
    // Start runs once, in the first frame that finds the controller active. All Starts of a frame
    // come before its first Update, and a controller switched on after this loop has no Update
    // until it has been started.
    if (!b->destroyed_ && !b->started_ && b->IsActiveAndEnabled()) {
      b->started_ = true;
      b->Start();
    }
  }
  for (size_t i = 0; i < count && i < behaviours_.size(); ++i) {
    Behaviour* b = behaviours_[i].get();
    if (!b->destroyed_ && b->started_ && b->IsActiveAndEnabled())
      b->Update();
  }

  scheduler_.Tick(time_, frame_);

  if (pendingLoad_) {
    // Progress rises by 0.3 per frame up to 0.9, and the frame after that loads: from 0 that is
    // three frames of climbing and a load in the fourth. Our own reference keeps the operation
    // alive once the slot is cleared.
    auto op = pendingLoad_;
    if (op->progress < 0.9f) {
      op->progress = std::min(0.9f, op->progress + 0.3f);
    } else {
      // Cleared before loading, so that an Awake in the new scene can request another load without
      // having it wiped.
      pendingLoad_.reset();
      FlushDestroyed();
      auto result = LoadScene(op->scene);
      op->failed = !result.ok;
      op->error = result.error;
      op->progress = 1.0f;
      // Set on failure too, so a caller has to look at failed and error as well.
      op->isDone = true;
    }
  }
  FlushDestroyed();
  backDown_ = false;
  inStep_ = false;
}

Element* World::FindByName(std::string_view name) {
  // Persistent elements win over scene elements of the same name.
  if (auto* e = persistentRoot_.FindDescendant(name))
    return e;
  return sceneRoot_.FindDescendant(name);
}

Element* World::Find(std::string_view nameOrPath) {
  auto slash = nameOrPath.find('/');
  if (slash == std::string_view::npos)
    return FindByName(nameOrPath);
  // Only the first part is searched for by name; the rest is followed from there, as in
  // "Menu/Play".
  Element* head = FindByName(nameOrPath.substr(0, slash));
  return head ? head->FindPath(nameOrPath.substr(slash + 1)) : nullptr;
}

Element* World::FindWithTag(std::string_view tag) {
  Element* found = nullptr;
  auto visit = [&](Element& e) {
    if (!found && e.tag == tag && !e.IsDestroyed() && !e.isTemplate)
      found = &e;
  };
  persistentRoot_.ForEach(visit);
  if (!found)
    sceneRoot_.ForEach(visit);
  return found;
}

std::vector<Element*> World::FindAllWithTag(std::string_view tag) {
  std::vector<Element*> out;
  auto visit = [&](Element& e) {
    if (e.tag == tag && !e.IsDestroyed() && !e.isTemplate)
      out.push_back(&e);
  };
  persistentRoot_.ForEach(visit);
  sceneRoot_.ForEach(visit);
  return out;
}

// Copies the template, puts the copy under parent or, without one, under the scene root, and then
// wakes its controllers. Attaching comes first so that Awake and the binding already see the clone
// in its place.
Element* World::Instantiate(const Element& templ, Element* parent) {
  auto clone = templ.Clone();
  Element* raw = (parent ? parent : &sceneRoot_)->AddChild(std::move(clone));
  SceneBuilder builder(*this, "<instantiate " + templ.name + ">");
  builder.BindSubtree(raw);
  return raw;
}

void World::Destroy(Element* element, double delaySeconds) {
  if (!element || element->IsDestroyed())
    return;
  if (delaySeconds > 0) {
    // Runs under the world's own owner, so that stopping a controller's timers does not cancel it.
    scheduler_.Invoke(&worldOwner_, delaySeconds, [this, element] {
      // The element may be gone already; look it up among the living.
      bool alive = false;
      auto check = [&](Element& e) { alive = alive || &e == element; };
      sceneRoot_.ForEach(check);
      persistentRoot_.ForEach(check);
      if (alive)
        Destroy(element);
    });
    return;
  }
  {
    // Every controller of the subtree goes, even those after the first.
    FlushHold hold(*this);
    element->ForEach([this](Element& e) {
      // The whole subtree is flagged and its controllers are told now, but the elements stay in
      // the tree until the next flush.
      e.destroyed_ = true;
      // Dropped here because the pointer would otherwise outlive the field.
      if (&e == selectedField_)
        selectedField_ = nullptr;
      const size_t count = behaviours_.size();
      for (size_t i = 0; i < count && i < behaviours_.size(); ++i)
        if (behaviours_[i]->element_ == &e)
          DestroyBehaviour(behaviours_[i].get());
    });
    destroyQueue_.push_back(element);
  }
}

// A controller that was enabled gets OnDisable before OnDestroy. Unless flushing is held, b is
// freed before this returns, so a caller that still needs it must take a FlushHold first.
void World::DestroyBehaviour(Behaviour* b) {
  if (!b || b->destroyed_)
    return;
  if (b->wasEnabled_) {
    // Cleared before the callback, so that a nested call does not send OnDisable a second time.
    b->wasEnabled_ = false;
    b->OnDisable();
  }
  b->destroyed_ = true;
  b->OnDestroy();
  scheduler_.StopAll(b);
  scheduler_.StopAll(&b->invokeOwner_);
  // Both instance maps drop the controller at once, so that a lookup cannot return one that is
  // about to be freed.
  for (auto it = instances_.begin(); it != instances_.end();)
    it = it->second == b ? instances_.erase(it) : std::next(it);
  for (auto it = instancesByName_.begin(); it != instancesByName_.end();)
    it = it->second == b ? instancesByName_.erase(it) : std::next(it);
  behaviourDestroyQueue_.push_back(b);
  if (!FlushHeld())
    FlushDestroyed();
}

void World::FlushDestroyed() {
  // The queue is taken over first, so that anything queued while elements are being freed waits
  // for the next flush.
  auto queue = std::move(destroyQueue_);
  destroyQueue_.clear();
  for (Element* e : queue) {
    // RemoveChild hands back ownership, and discarding the result frees the element. One that
    // ClearScene has taken out of the tree has no parent and is freed with the graveyard.
    if (Element* parent = e->Parent())
      parent->RemoveChild(e);
  }
  // Must follow the loop, because the queue may still point at elements kept here.
  graveyard_.clear();
  if (!behaviourDestroyQueue_.empty()) {
    auto dead = std::move(behaviourDestroyQueue_);
    behaviourDestroyQueue_.clear();
    std::erase_if(behaviours_, [&](auto& b) {
      return std::find(dead.begin(), dead.end(), b.get()) != dead.end();
    });
  }
}

void World::DontDestroyOnLoad(Element* element) {
  if (!element || element->Parent() == &persistentRoot_)
    return;
  // The whole top-level branch moves, not just the element: for A/B/C in the scene, passing C
  // keeps A and all below it. An element outside the scene tree is left where it is.
  Element* top = element;
  while (top->Parent() && top->Parent() != &sceneRoot_ && top->Parent() != &persistentRoot_)
    top = top->Parent();
  if (top->Parent() != &sceneRoot_)
    return;
  persistentRoot_.AddChild(sceneRoot_.RemoveChild(top));
}

// Only registers the controller; the caller has to wake and enable it. The list may be reallocated
// by this, so iterators into it do not survive.
Behaviour* World::AddBehaviour(Element* element, std::unique_ptr<Behaviour> behaviour) {
  Behaviour* raw = behaviour.get();
  raw->element_ = element;
  raw->world_ = this;
  behaviours_.push_back(std::move(behaviour));
  return raw;
}

// The nearest controller of that type above the sender wins, then the registered instance, then
// the first live one whose element is not a template.
Behaviour* World::ResolveActionTarget(Element* from, const std::string& typeName) {
  for (Element* e = from; e; e = e->Parent())
    for (auto& b : behaviours_)
      if (b->element_ == e && !b->destroyed_ && typeName == b->TypeName())
        return b.get();
  if (auto* b = InstanceByName(typeName))
    return b;
  for (auto& b : behaviours_)
    if (!b->destroyed_ && typeName == b->TypeName() && !b->element_->isTemplate)
      return b.get();
  return nullptr;
}

void World::UpdateEnabled(Behaviour* b) {
  if (b->destroyed_)
    return;
  bool now = b->IsActiveAndEnabled();
  if (now == b->wasEnabled_)
    return;
  // Stored before the callback, so that a callback that switches the element again compares with
  // the right state.
  b->wasEnabled_ = now;
  if (now)
    b->OnEnable();
  else
    b->OnDisable();
}

void World::OnActiveChanged(Element* element) {
  const size_t count = behaviours_.size();
  for (size_t i = 0; i < count && i < behaviours_.size(); ++i) {
    Behaviour* b = behaviours_[i].get();
    // Controllers anywhere below the element are affected. UpdateEnabled then skips those whose
    // state stays the same, such as children of another inactive parent.
    for (Element* e = b->element_; e; e = e->Parent())
      if (e == element) {
        UpdateEnabled(b);
        break;
      }
  }
}

void World::ClearScene() {
  // Copied because removing children changes the list being walked. All roots are destroyed before
  // any is detached, so an OnDestroy can still find the rest of the scene.
  std::vector<Element*> roots;
  for (auto& c : sceneRoot_.Children())
    roots.push_back(c.get());
  FlushHold hold(*this);
  for (Element* r : roots)
    Destroy(r);
  // Loaded from inside a frame or a button's action: the old scene leaves the
  // tree now and is freed once its callers are done with it.
  for (Element* r : roots)
    graveyard_.push_back(sceneRoot_.RemoveChild(r));
}

// Loads at once; on failure the current scene stays and the result says why.
SceneLoadResult World::LoadScene(const std::string& name) {
  SceneBuilder builder(*this, sceneDir_ + "/" + name + ".json");
  auto result = builder.Load(name);
  return result;
}

// Only files the request; StepNanos carries it out. There is a single slot, so a second request
// takes the place of one still waiting.
std::shared_ptr<SceneLoadOperation> World::LoadSceneAsync(const std::string& name) {
  auto op = std::make_shared<SceneLoadOperation>();
  op->scene = name;
  pendingLoad_ = op;
  return op;
}

bool World::Press(std::string_view nameOrPath) {
  return Press(Find(nameOrPath));
}

bool World::Press(Element* button) {
  if (!button || !button->button || !button->button->interactable || !button->ActiveInHierarchy())
    return false;
  // The list may change while it runs (a scene reload): run a copy, and keep
  // what the actions destroy alive until they are all done.
  FlushHold hold(*this);
  auto actions = button->button->onClick;
  // The button is passed as the sender, from which ResolveActionTarget climbs to find the
  // controller.
  for (auto& a : actions)
    if (a.fn)
      a.fn(ActionArgs{a.arg, button});
  return true;
}

bool World::Type(std::string_view nameOrPath, const std::string& text) {
  Element* field = Find(nameOrPath);
  if (!field || !SelectField(field))
    return false;
  // The field's own actions may have closed it or taken it away.
  if (SelectedField() != field)
    return false;
  std::string value = text;
  // A limit of 0 means none. It counts the bytes of the string: with a limit of 5, "abcdefg"
  // becomes "abcde".
  if (field->input->characterLimit && value.size() > field->input->characterLimit)
    value.resize(field->input->characterLimit);
  field->SetText(value);
  return true;
}

// A selection that has gone stale is dropped when asked for, so hiding or disabling a field needs
// no extra step.
Element* World::SelectedField() {
  Element* f = selectedField_;
  if (f && (f->IsDestroyed() || !f->input || !f->input->interactable || !f->ActiveInHierarchy()))
    selectedField_ = nullptr;
  return selectedField_;
}

bool World::SelectField(Element* field) {
  // Null clears the selection and still returns false; a field that cannot be selected leaves the
  // old selection in place.
  if (!field) {
    selectedField_ = nullptr;
    return false;
  }
  if (field->IsDestroyed() || !field->input || !field->input->interactable ||
      !field->ActiveInHierarchy())
    return false;
  // Selecting the same field again does not run its actions a second time.
  if (SelectedField() == field)
    return true;
  // Set before the actions run, so that they see the new selection and may change it.
  selectedField_ = field;
  FlushHold hold(*this);
  auto actions = field->input->onSelect;
  for (auto& a : actions)
    if (a.fn)
      a.fn(ActionArgs{a.arg, field});
  return true;
}

// Reaches every controller that is not destroyed, including inactive ones and those not yet
// started. The hold keeps the list from shrinking under the index.
void World::SetPaused(bool paused) {
  FlushHold hold(*this);
  const size_t count = behaviours_.size();
  for (size_t i = 0; i < count && i < behaviours_.size(); ++i)
    if (!behaviours_[i]->destroyed_)
      behaviours_[i]->OnApplicationPause(paused);
}

void World::SetFocus(bool focused) {
  FlushHold hold(*this);
  const size_t count = behaviours_.size();
  for (size_t i = 0; i < count && i < behaviours_.size(); ++i)
    if (!behaviours_[i]->destroyed_)
      behaviours_[i]->OnApplicationFocus(focused);
}

void World::PlayAudio(Element* source) {
  if (!source || !source->audio)
    return;
  // The part records playing and playCount itself, so they are kept up even when the audio service
  // is the null one.
  source->audio->playing = true;
  source->audio->playCount++;
  // Muted music still starts (silent), so that unmuting it is heard at once.
  services_.audio->Play(*source);
}

void World::StopAudio(Element* source) {
  if (!source || !source->audio)
    return;
  source->audio->playing = false;
  services_.audio->Stop(*source);
}

}  // namespace qv
