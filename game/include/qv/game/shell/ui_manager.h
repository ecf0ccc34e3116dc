#pragma once
// The interface-language buttons and the language drop-down of the main
// scene. The sound switches join this class with the audio work.

#include <string>

#include "qv/engine/behaviour.h"
#include "qv/platform/picture.h"

namespace qv {

class GameManager;

class UIManager : public Behaviour {
 public:
  const char* TypeName() const override { return "UIManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Start() override;

  void ChangeLanguage(const std::string& language);
  void LanguageDropDown();
  void ChangeLanguageExtention(int CommonFunctionsVar, const std::string& currentLanguage);
  void ChangeLanguageButtonAccordingly(int value);
  void ChangeLanguageButtonExtension(bool bool1, bool bool2, const Picture& sprite1,
                                     const Picture& sprite2);

  Element* ArabicButton = nullptr;
  Element* EnglsihButton = nullptr;
  Picture ButtonActiveSprite;
  Picture ButtonInActiveSprite;
  Element* LanguageDropDownAnim = nullptr;
  bool LanguageDropDownStatus = false;
  GameManager* _gameManager = nullptr;
};

}  // namespace qv
