#pragma once
// The login scene's controller: the two login buttons, the loading panel and
// the alert. On a later start with a remembered login it goes straight to the
// loading panel and lets SocialLoginManager sign in silently.

#include <string>

#include "qv/engine/behaviour.h"
#include "qv/game/shell/alert_box.h"

namespace qv {

class LoadSceneAsync;

class SocialLoginAssining : public Behaviour {
 public:
  const char* TypeName() const override { return "SocialLoginAssining"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Start() override;

  // 1 = social login, 3 = guest login.
  void SocialLoginStart(int SocialLoginNo);
  void OpenURl(const std::string& Url);

  void ShowLoginButtons();
  void ShowLoadingPanel();
  void ShowAlert(const AlertTexts& alert);
  void StartLoadingMainScene();

  Element* SocialLoginGO = nullptr;
  Element* ProfileLoadingGO = nullptr;
  LoadSceneAsync* ProfileLoadingGO_LoadSceneAsync = nullptr;
  Element* AlertBox = nullptr;
  std::string ButtonClickSound;
};

}  // namespace qv
