#pragma once
// One client is one world: its clock, its scheduler, its element tree, the
// controllers of its scene and its own services. Nothing here is shared
// between worlds, so one process can step many clients one after another.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "qv/engine/behaviour.h"
#include "qv/engine/element.h"
#include "qv/engine/scheduler.h"
#include "qv/platform/ads.h"
#include "qv/platform/backend.h"
#include "qv/platform/device.h"
#include "qv/platform/key_value_store.h"
#include "qv/platform/push.h"
#include "qv/platform/realtime.h"
#include "qv/platform/settings.h"
#include "qv/platform/social.h"
#include "qv/platform/web.h"

namespace qv {

// Plays the audio parts of elements; the headless engine plays nothing.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual void Play(Element& source) = 0;
  virtual void Stop(Element& source) = 0;
};

class NullAudio : public AudioOutput {
 public:
  void Play(Element&) override {}
  void Stop(Element&) override {}
};

// Everything a world reaches outside itself. Unit tests put doubles here.
// The world puts the null implementation (qv/platform/null_services.h) in
// every slot left empty, so that a controller always finds an object: it
// never asks whether a service is there. The members are destroyed in the
// reverse of their order, the ads first and the stored settings last, so a
// service may keep a reference to one declared above it (the backend and
// the social network's client refer to the protected store, the social
// network's client also to the web requests and the device).
struct WorldServices {
  std::unique_ptr<KeyValueStore> prefs;
  std::unique_ptr<ProtectedStore> secrets;
  std::unique_ptr<Random> random;
  std::unique_ptr<Device> device;
  std::unique_ptr<WebRequests> web;
  std::unique_ptr<BackendService> backend;
  std::unique_ptr<SocialSdk> socialSdk;
  std::unique_ptr<PushMessaging> push;
  RealtimeFactory realtime;
  std::unique_ptr<AudioOutput> audio;
  std::unique_ptr<AdSdk> ads;
  GameSettings settings;
};

using BehaviourFactory = std::function<std::unique_ptr<Behaviour>()>;

class ControllerRegistry {
 public:
  void Add(const std::string& typeName, BehaviourFactory factory) {
    factories_[typeName] = std::move(factory);
  }
  template <typename T>
  void Add(const std::string& typeName) {
    Add(typeName, [] { return std::make_unique<T>(); });
  }
  const BehaviourFactory* Find(const std::string& typeName) const {
    auto it = factories_.find(typeName);
    return it == factories_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, BehaviourFactory> factories_;
};

struct SceneLoadResult {
  bool ok = true;
  std::string error;  // names the file and the element or field at fault
};

// A scene loading in the background, as the loading screen shows it.
struct SceneLoadOperation {
  std::string scene;
  float progress = 0;
  bool isDone = false;
  bool failed = false;
  std::string error;
};

class World {
 public:
  explicit World(WorldServices services = {});
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World();

  // --- clock -------------------------------------------------------------
  // Game time (scaled) and real time since the world began, in seconds.
  double Time() const { return static_cast<double>(time_) / kNanosPerSecond; }
  Nanos TimeNanos() const { return time_; }
  double UnscaledTime() const { return static_cast<double>(unscaledTime_) / kNanosPerSecond; }
  double DeltaTime() const { return deltaTime_; }
  uint64_t FrameCount() const { return frame_; }
  double TimeScale() const { return timeScale_; }
  void SetTimeScale(double scale) { timeScale_ = scale < 0 ? 0 : scale; }
  double FixedStep() const { return static_cast<double>(fixedStep_) / kNanosPerSecond; }
  void SetFixedStep(double seconds) { fixedStep_ = SecondsToNanos(seconds); }

  // Runs one frame in which realSeconds of real time have passed.
  void Step(double realSeconds);
  // Runs one frame of the fixed step.
  void Step() { StepNanos(fixedStep_); }
  // Runs frames of the fixed step until that much game time has passed.
  void Advance(double seconds);
  // Runs frames of the fixed step until pred holds or the game time runs out;
  // true when pred held.
  bool AdvanceUntil(const std::function<bool()>& pred, double maxSeconds);

  // --- routines ----------------------------------------------------------
  Scheduler& scheduler() { return scheduler_; }

  // --- elements ----------------------------------------------------------
  Element& SceneRoot() { return sceneRoot_; }
  Element& PersistentRoot() { return persistentRoot_; }
  // First element with that name, depth first, persistent elements first.
  Element* FindByName(std::string_view name);
  // A name, or a name followed by a child path ("Round1IFs/0").
  Element* Find(std::string_view nameOrPath);
  Element* FindWithTag(std::string_view tag);
  std::vector<Element*> FindAllWithTag(std::string_view tag);
  // Clones a template into parent, with controllers of its own.
  Element* Instantiate(const Element& templ, Element* parent);
  // Removes an element and its children at the end of this frame, or after a delay.
  void Destroy(Element* element, double delaySeconds = 0);
  void DontDestroyOnLoad(Element* element);

  // --- controllers -------------------------------------------------------
  ControllerRegistry& registry() { return registry_; }
  Behaviour* AddBehaviour(Element* element, std::unique_ptr<Behaviour> behaviour);
  void DestroyBehaviour(Behaviour* behaviour);
  const std::vector<std::unique_ptr<Behaviour>>& Behaviours() const { return behaviours_; }

  // The single instance of a controller class in this world.
  template <typename T>
  T* Get() const {
    auto it = instances_.find(std::type_index(typeid(T)));
    return it == instances_.end() ? nullptr : static_cast<T*>(it->second);
  }
  // Registers self as its class's instance; a second copy destroys its own
  // element and gets false.
  template <typename T>
  bool ClaimInstance(T* self) {
    auto& slot = instances_[std::type_index(typeid(T))];
    if (slot && slot != self) {
      Destroy(self->gameObject());
      return false;
    }
    slot = self;
    instancesByName_[self->TypeName()] = self;
    return true;
  }
  Behaviour* InstanceByName(const std::string& typeName) const {
    auto it = instancesByName_.find(typeName);
    return it == instancesByName_.end() ? nullptr : it->second;
  }
  // The controller an action of a button on element means: one of that type
  // on the element or its ancestors, else the class's instance, else any.
  Behaviour* ResolveActionTarget(Element* from, const std::string& typeName);

  // --- scenes ------------------------------------------------------------
  void SetSceneDirectory(std::string dir) { sceneDir_ = std::move(dir); }
  const std::string& SceneDirectory() const { return sceneDir_; }
  const std::string& CurrentScene() const { return currentScene_; }
  // Loads a scene file (<dir>/<name>.json) now; on error the current scene stays.
  SceneLoadResult LoadScene(const std::string& name);
  // Loads a scene file over a few frames and switches at the end of the frame
  // in which it is done.
  std::shared_ptr<SceneLoadOperation> LoadSceneAsync(const std::string& name);

  // --- input and app events ---------------------------------------------
  // Presses a button by element name as a player would: only an active,
  // interactable button reacts. True when it reacted.
  bool Press(std::string_view nameOrPath);
  bool Press(Element* button);
  // Types into an active, interactable input field, picking it first as a
  // player's tap would when it is not the picked one.
  bool Type(std::string_view nameOrPath, const std::string& text);
  // Picks an input field as a player's click or tap does: only an active,
  // interactable field can be picked, and one that was not picked before runs
  // its onSelect actions. nullptr lets go of the picked field. True when the
  // field is picked now.
  bool SelectField(Element* field);
  // The picked field while it is still there, active and interactable.
  Element* SelectedField();
  // The back key counts for the next frame.
  void PressBack() { backPending_ = true; }
  bool BackKeyDown() const { return backDown_; }
  void SetPaused(bool paused);
  void SetFocus(bool focused);
  bool QuitRequested() const { return quitRequested_; }
  void RequestQuit() { quitRequested_ = true; }

  // --- audio -------------------------------------------------------------
  void PlayAudio(Element* source);
  void StopAudio(Element* source);

  WorldServices& services() { return services_; }

  // Called by elements.
  void OnActiveChanged(Element* element);

 private:
  void StepNanos(Nanos realDelta);
  void FlushDestroyed();
  // While something walks the tree or the controllers (a frame, a button's
  // actions, a scene's Awake calls), destroyed things stay in memory and are
  // freed when the outermost of these is done.
  bool FlushHeld() const { return inStep_ || holdFlush_ > 0; }
  void HoldFlush() { ++holdFlush_; }
  void ReleaseFlush() {
    if (--holdFlush_ == 0 && !inStep_)
      FlushDestroyed();
  }
  struct FlushHold {
    World& w;
    explicit FlushHold(World& world) : w(world) { w.HoldFlush(); }
    ~FlushHold() { w.ReleaseFlush(); }
  };
  void DestroyNow(Element* element);
  void UpdateEnabled(Behaviour* b);
  void ClearScene();
  friend class SceneBuilder;

  WorldServices services_;
  Scheduler scheduler_;
  ControllerRegistry registry_;
  Element sceneRoot_{"<scene>"};
  Element persistentRoot_{"<persistent>"};
  std::vector<std::unique_ptr<Behaviour>> behaviours_;
  std::unordered_map<std::type_index, Behaviour*> instances_;
  std::unordered_map<std::string, Behaviour*> instancesByName_;
  std::vector<Element*> destroyQueue_;
  // A scene cleared while the flush is held: out of the tree, not yet freed.
  std::vector<std::unique_ptr<Element>> graveyard_;
  int holdFlush_ = 0;
  std::vector<Behaviour*> behaviourDestroyQueue_;
  std::string sceneDir_;
  std::string currentScene_;
  std::shared_ptr<SceneLoadOperation> pendingLoad_;
  std::string pendingLoadText_;
  Element* selectedField_ = nullptr;  // cleared when the field is destroyed
  Nanos time_ = 0;
  Nanos unscaledTime_ = 0;
  Nanos fixedStep_ = kNanosPerSecond / 60 + 1;
  double deltaTime_ = 0;
  double timeScale_ = 1;
  uint64_t frame_ = 0;
  bool inStep_ = false;
  bool backPending_ = false;
  bool backDown_ = false;
  bool quitRequested_ = false;
  char worldOwner_ = 0;
};

}  // namespace qv
