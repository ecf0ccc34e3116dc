#pragma once
// A controller of the game: attached to an element of a scene, updated every
// frame, started on its first frame, and the owner of its routines.

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/engine/element.h"
#include "qv/engine/routine.h"
#include "qv/engine/scheduler.h"

namespace qv {

class World;

// What a controller declares when its scene loads: the elements it refers to,
// the designer's values it takes, and the actions it offers to buttons.
class Binder {
 public:
  virtual ~Binder() = default;
  virtual void Ref(const char* field, Element*& slot, bool required = true) = 0;
  virtual void Refs(const char* field, std::vector<Element*>& slots, bool required = true) = 0;
  virtual const nlohmann::json* FindValue(const char* field) = 0;
  virtual void Offer(const char* name, Action action) = 0;
  virtual void Fail(const std::string& message) = 0;

  template <typename T>
  void Value(const char* field, T& slot) {
    const nlohmann::json* j = FindValue(field);
    if (!j)
      return;
    try {
      slot = j->get<T>();
    } catch (const std::exception& e) {
      Fail(std::string("value '") + field + "' has the wrong shape: " + e.what());
    }
  }
  // Actions without arguments, with the scene's argument, or with the sender.
  void Offer(const char* name, std::function<void()> fn) {
    Offer(name, Action([fn = std::move(fn)](const ActionArgs&) { fn(); }));
  }
};

class Behaviour {
 public:
  virtual ~Behaviour() = default;
  virtual const char* TypeName() const = 0;

  virtual void Bind(Binder&) {}
  virtual void Awake() {}
  virtual void OnEnable() {}
  virtual void OnDisable() {}
  virtual void Start() {}
  virtual void Update() {}
  virtual void OnDestroy() {}
  virtual void OnApplicationPause(bool) {}
  virtual void OnApplicationFocus(bool) {}

  Element* gameObject() const { return element_; }
  World& world() const { return *world_; }
  bool IsActiveAndEnabled() const { return enabled && element_ && element_->ActiveInHierarchy(); }
  bool enabled = true;

  RoutineHandle StartCoroutine(Routine routine);
  void StopCoroutine(RoutineHandle handle);
  void StopAllCoroutines();
  RoutineHandle Invoke(double delay, std::function<void()> fn);
  RoutineHandle InvokeRepeating(double firstDelay, double interval, std::function<void()> fn);
  // Cancels every Invoke and InvokeRepeating of this controller.
  void CancelInvoke();

  // Runs an action this controller offered to the scene; false when it
  // offers none of that name.
  bool CallOffered(const std::string& name, const ActionArgs& args) {
    auto it = offered_.find(name);
    if (it == offered_.end())
      return false;
    it->second(args);
    return true;
  }
  bool Offers(const std::string& name) const { return offered_.count(name) != 0; }

 private:
  friend class World;
  friend class SceneBuilder;
  std::unordered_map<std::string, Action> offered_;
  Element* element_ = nullptr;
  World* world_ = nullptr;
  bool started_ = false;
  bool destroyed_ = false;
  bool wasEnabled_ = false;
  char invokeOwner_ = 0;  // its address owns the timed calls, apart from the routines
};

}  // namespace qv
