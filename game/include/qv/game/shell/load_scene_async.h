#pragma once
// The loading screen: loads the next scene in the background with a progress
// bar (one per reading direction) and animated dots.

#include <memory>
#include <string>

#include "qv/engine/behaviour.h"

namespace qv {

struct SceneLoadOperation;

class LoadSceneAsync : public Behaviour {
 public:
  const char* TypeName() const override { return "LoadSceneAsync"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Start() override;
  void Update() override;

  Routine StartSceneLoading();
  // Starts StartSceneLoading once; a second call while it runs does nothing.
  void StartLoading();
  void UpdateLoadingDots();

  bool StartAutomaticSceneLoading = false;
  Element* loadingBarSlider = nullptr;
  Element* RTLloadingBarSlider = nullptr;
  Element* loadingDotsText = nullptr;
  Element* RTLloadingDotsText = nullptr;
  std::string sceneToBeLoaded;
  float dotShowInterval = 0.5f;
  int waitBeforeLoadingScene = 0;
  int waitAfterLoadingScene = 0;
  std::shared_ptr<SceneLoadOperation> async;
  int dotcount = 0;

 private:
  RoutineHandle loading_;
};

}  // namespace qv
