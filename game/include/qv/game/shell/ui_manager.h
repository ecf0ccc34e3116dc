/*
 * Declares the component that switches the interface language and turns music and sound on or off.
 * Its controls are held as raw pointers that start as null, next to the pictures the buttons can
 * take and the drop-down's open state, which starts false.
 */
#pragma once
// The interface-language buttons, the language drop-down and the four sound
// and music switches of the main scene.

#include <string>

#include "qv/engine/behaviour.h"
#include "qv/platform/picture.h"

namespace qv {

// Used only through a pointer here, so the full class is needed just where its members are
// reached.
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

  void MusicFuntionality(bool value);
  void SoundFunctionality(bool Value);
  void SoundFunctionalityExtension(bool val, bool mute, const Picture& sound1,
                                   const Picture& sound2);

  Element* SoundOnButton = nullptr;
  Element* SoundOffButton = nullptr;
  Element* MusicOnButton = nullptr;
  Element* MusicOffButton = nullptr;
  Picture SoundOnSprite;
  Picture SoundOffSprite;
  Element* SpinnerWheel = nullptr;
  // The word "class" also declares AudioManager in this namespace, so no separate forward
  // declaration is needed.
  class AudioManager* _audioManager = nullptr;

  Element* ArabicButton = nullptr;
  Element* EnglsihButton = nullptr;
  Picture ButtonActiveSprite;
  Picture ButtonInActiveSprite;
  Element* LanguageDropDownAnim = nullptr;
  bool LanguageDropDownStatus = false;
  GameManager* _gameManager = nullptr;
};

}  // namespace qv
