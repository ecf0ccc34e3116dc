/*
 * Runs the login screen by switching between the login buttons and a loading panel, while
 * SocialLoginManager does the login itself. Start finds the scene loader that sits on the panel,
 * then continues a stored login if there is one; otherwise SocialLoginStart begins one from a
 * button. StartLoadingMainScene relies on the loader found by Start.
 */
#include "qv/game/account/social_login_assining.h"

#include "qv/engine/world.h"
#include "qv/game/account/login_sounds.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/shell/load_scene_async.h"

namespace qv {

void SocialLoginAssining::Bind(Binder& b) {
  b.Ref("SocialLoginGO", SocialLoginGO);
  b.Ref("ProfileLoadingGO", ProfileLoadingGO);
  b.Ref("AlertBox", AlertBox);
  b.Value("ButtonClickSound", ButtonClickSound);
  b.Offer("SocialLoginStart", Action([this](const ActionArgs& a) {
            // An argument of another type is ignored, since converting it with get could throw.
            if (a.arg.is_number_integer())
              SocialLoginStart(a.arg.get<int>());
          }));
  b.Offer("OpenURl", Action([this](const ActionArgs& a) {
            if (a.arg.is_string())
              OpenURl(a.arg.get<std::string>());
          }));
}

void SocialLoginAssining::Awake() {
  world().ClaimInstance(this);
}

void SocialLoginAssining::Start() {
  // The loader is a behaviour on the panel's object, so it is found by comparing owners; if
  // several match, the last one is kept.
  for (const auto& b : world().Behaviours()) {
    if (b->gameObject() == ProfileLoadingGO) {
      if (auto* loader = dynamic_cast<LoadSceneAsync*>(b.get()))
        ProfileLoadingGO_LoadSceneAsync = loader;
    }
  }
  auto& prefs = *world().services().prefs;
  // A stored Facebook or guest login skips the buttons and goes straight to the loading panel.
  if (prefs.GetInt(login_keys::kFBLogin) == 1 || prefs.GetInt(login_keys::kGuestLogin) == 1) {
    ShowLoadingPanel();
    if (auto* slm = world().Get<SocialLoginManager>())
      slm->AwakeBackend();
  }
}

void SocialLoginAssining::SocialLoginStart(int SocialLoginNo) {
  auto* slm = world().Get<SocialLoginManager>();
  if (!slm)
    return;
  // A second press while a login runs would start a second one.
  if (slm->LoginPending())
    return;
  // Checked before the panel is switched on, so the login buttons stay in view when there is no
  // connection.
  if (!slm->CheckForInternet()) {
    PlayLoginSound(world(), "Error");
    ShowAlert(login_alerts::kNoInternet);
    return;
  }
  ShowLoadingPanel();
  slm->SocialLogin(SocialLoginNo);
}

void SocialLoginAssining::OpenURl(const std::string& Url) {
  world().services().device->OpenUrl(Url);
}

void SocialLoginAssining::ShowLoginButtons() {
  if (SocialLoginGO)
    SocialLoginGO->SetActive(true);
  if (ProfileLoadingGO)
    ProfileLoadingGO->SetActive(false);
}

void SocialLoginAssining::ShowLoadingPanel() {
  if (SocialLoginGO)
    SocialLoginGO->SetActive(false);
  if (ProfileLoadingGO)
    ProfileLoadingGO->SetActive(true);
}

void SocialLoginAssining::ShowAlert(const AlertTexts& alert) {
  RaiseAlert(AlertBox, alert);
}

void SocialLoginAssining::StartLoadingMainScene() {
  ShowLoadingPanel();
  // Without a loader the panel still shows, but no scene load starts here.
  if (ProfileLoadingGO_LoadSceneAsync)
    ProfileLoadingGO_LoadSceneAsync->StartLoading();
}

}  // namespace qv
