/*
 * Loads a scene in the background while a progress bar and moving dots are shown. StartLoading
 * runs a coroutine that waits, starts the load and keeps the operation in async; from then on
 * Update copies its progress to both bars. The dots run on their own timer, whether or not a load
 * has begun.
 */
#include "qv/game/shell/load_scene_async.h"

#include "qv/engine/world.h"
#include "qv/game/shell/loader.h"

namespace qv {

void LoadSceneAsync::Bind(Binder& b) {
  b.Ref("loadingBarSlider", loadingBarSlider, false);
  b.Ref("RTLloadingBarSlider", RTLloadingBarSlider, false);
  b.Ref("loadingDotsText", loadingDotsText, false);
  b.Ref("RTLloadingDotsText", RTLloadingDotsText, false);
  b.Value("StartAutomaticSceneLoading", StartAutomaticSceneLoading);
  b.Value("sceneToBeLoaded", sceneToBeLoaded);
  b.Value("dotShowInterval", dotShowInterval);
  b.Value("waitBeforeLoadingScene", waitBeforeLoadingScene);
  b.Value("waitAfterLoadingScene", waitAfterLoadingScene);
}

void LoadSceneAsync::Awake() {
  if (loadingBarSlider && loadingBarSlider->slider)
    loadingBarSlider->slider->value = 0;
  if (loadingDotsText)
    loadingDotsText->SetText("...");
}

void LoadSceneAsync::Start() {
  if (dotShowInterval > 0)
    InvokeRepeating(dotShowInterval, dotShowInterval, [this] { UpdateLoadingDots(); });
  if (StartAutomaticSceneLoading)
    StartLoading();
}

void LoadSceneAsync::StartLoading() {
  // A call during a running load is ignored; after the coroutine has ended, a new call starts
  // another load.
  if (loading_ && world().scheduler().IsRunning(loading_))
    return;
  loading_ = StartCoroutine(StartSceneLoading());
}

Routine LoadSceneAsync::StartSceneLoading() {
  co_await WaitSeconds(waitBeforeLoadingScene);
  async = world().LoadSceneAsync(sceneToBeLoaded);
  co_await WaitSeconds(waitAfterLoadingScene);
  // A local copy, so the wait stays with this operation even if async is set again.
  auto op = async;
  // Named, not written inside the co_await: see WaitUntil.
  auto loaded = [op] { return op->isDone || op->failed; };
  // Failure ends the wait as well as success, so a failed load does not leave the coroutine
  // running and StartLoading blocked.
  co_await WaitUntil(loaded);
}

void LoadSceneAsync::Update() {
  if (!async)
    return;
  // A progress of 1 or more is shown as 0.99, so the bar stays just short of full.
  float p = async->progress >= 1.0f ? 0.99f : async->progress;
  for (Element* bar : {loadingBarSlider, RTLloadingBarSlider})
    if (bar && bar->slider)
      bar->slider->value = p;
}

void LoadSceneAsync::UpdateLoadingDots() {
  const char* dots = NextLoadingDots(dotcount);
  if (!dots)
    return;
  for (Element* t : {loadingDotsText, RTLloadingDotsText})
    if (t)
      t->SetText(dots);
}

}  // namespace qv
