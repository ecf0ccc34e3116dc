/*
 * Connects the settings buttons to music, sound and interface language, and keeps the button
 * pictures in step. Awake and Start paint the buttons from the stored preferences; later presses
 * arrive through the offered actions and go on to AudioManager and LanguageHandler. The
 * preferences hold mute flags, where 0 means audible, while the actions take true for on, so the
 * value is inverted on the way.
 */
#include "qv/game/shell/ui_manager.h"

#include "qv/engine/world.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/shell/audio_manager.h"
#include "qv/game/shell/language_handler.h"

namespace qv {

void UIManager::Bind(Binder& b) {
  b.Ref("ArabicButton", ArabicButton);
  b.Ref("EnglsihButton", EnglsihButton);
  b.Ref("LanguageDropDownAnim", LanguageDropDownAnim);
  std::string active, inactive;
  b.Value("ButtonActiveSprite", active);
  b.Value("ButtonInActiveSprite", inactive);
  if (!active.empty())
    ButtonActiveSprite = AssetPicture(active);
  if (!inactive.empty())
    ButtonInActiveSprite = AssetPicture(inactive);
  // An argument of the wrong type is ignored, here and in the music and sound actions below.
  b.Offer("ChangeLanguage", Action([this](const ActionArgs& a) {
            if (a.arg.is_string())
              ChangeLanguage(a.arg.get<std::string>());
          }));
  b.Offer("LanguageDropDown", [this] { LanguageDropDown(); });
  b.Ref("SoundOnButton", SoundOnButton, false);
  b.Ref("SoundOffButton", SoundOffButton, false);
  b.Ref("MusicOnButton", MusicOnButton, false);
  b.Ref("MusicOffButton", MusicOffButton, false);
  b.Ref("SpinnerWheel", SpinnerWheel, false);
  std::string soundOn, soundOff;
  b.Value("SoundOnSprite", soundOn);
  b.Value("SoundOffSprite", soundOff);
  if (!soundOn.empty())
    SoundOnSprite = AssetPicture(soundOn);
  if (!soundOff.empty())
    SoundOffSprite = AssetPicture(soundOff);
  b.Offer("MusicFuntionality", Action([this](const ActionArgs& a) {
            if (a.arg.is_boolean())
              MusicFuntionality(a.arg.get<bool>());
          }));
  b.Offer("SoundFunctionality", Action([this](const ActionArgs& a) {
            if (a.arg.is_boolean())
              SoundFunctionality(a.arg.get<bool>());
          }));
}

void UIManager::Awake() {
  if (!world().ClaimInstance(this))
    return;
  // A missing Language preference reads as 0, which marks English as the current one.
  ChangeLanguageButtonAccordingly(world().services().prefs->GetInt("Language", 0));
}

void UIManager::Start() {
  _gameManager = world().Get<GameManager>();
  _audioManager = world().Get<AudioManager>();
  auto* prefs = world().services().prefs.get();
  // Turns the stored mute flag into an on switch: 0 becomes true, music on, and 1 becomes false.
  // The call also writes the same value back through AudioManager.
  MusicFuntionality(prefs->GetInt("MusicToggle", 0) == 0);
  if (prefs->GetInt("SoundToggle", 0) != 0)
    SoundFunctionalityExtension(true, true, SoundOffSprite, SoundOnSprite);
  else
    SoundFunctionalityExtension(false, false, SoundOnSprite, SoundOffSprite);
}

// Without an AudioManager the pictures still change, but nothing is muted or stored, since the
// preference is written in ToggleBackgroundMusic.
void UIManager::MusicFuntionality(bool value) {
  auto* audio = world().Get<AudioManager>();
  if (value) {
    if (audio)
      audio->ToggleBackgroundMusic(0);
    // The music buttons share the sound sprites. Switching the music off swaps the two pictures
    // between the buttons.
    SetPicture(MusicOnButton, SoundOnSprite);
    SetPicture(MusicOffButton, SoundOffSprite);
  } else {
    if (audio)
      audio->ToggleBackgroundMusic(1);
    SetPicture(MusicOnButton, SoundOffSprite);
    SetPicture(MusicOffButton, SoundOnSprite);
  }
}

// Value true means sound on and becomes val false in the extension. SoundFunctionality(true) thus
// leads to ToggleGameSound(0), which unmutes the effects and stores SoundToggle as 0.
void UIManager::SoundFunctionality(bool Value) {
  if (Value)
    SoundFunctionalityExtension(false, false, SoundOnSprite, SoundOffSprite);
  else
    SoundFunctionalityExtension(true, true, SoundOffSprite, SoundOnSprite);
}

void UIManager::SoundFunctionalityExtension(bool val, bool mute, const Picture& sound1,
                                            const Picture& sound2) {
  // val true mutes the effects (ToggleGameSound(1)); false switches them on.
  if (auto* audio = world().Get<AudioManager>())
    audio->ToggleGameSound(val ? 1 : 0);
  // AudioManager mutes the elements it has bound itself; SpinnerWheel is a reference of this class
  // and has to be muted here.
  if (SpinnerWheel && SpinnerWheel->audio)
    SpinnerWheel->audio->muted = mute;
  SetPicture(SoundOnButton, sound1);
  SetPicture(SoundOffButton, sound2);
}

// Changes the language in two steps: ChangeLanguageExtention handles the buttons, the game manager
// and the preference, then LanguageHandler swaps the visible objects and stores the same value
// again. Any other string returns before anything changes, the drop-down included.
void UIManager::ChangeLanguage(const std::string& language) {
  auto* handler = world().Get<LanguageHandler>();
  if (language == "Arabic") {
    ChangeLanguageExtention(1, "Arabic");
    if (handler)
      handler->ChangeToArabic();
  } else if (language == "English") {
    ChangeLanguageExtention(0, "English");
    if (handler)
      handler->ChangeToEnglish();
  } else {
    return;
  }
  // A choice made closes the drop-down, which would otherwise stay open over
  // the player's name.
  if (LanguageDropDownStatus)
    LanguageDropDown();
}

// CommonFunctionsVar is 0 for English and 1 for Arabic, the same coding LanguageHandler uses when
// it reads the preference at start.
void UIManager::ChangeLanguageExtention(int CommonFunctionsVar,
                                        const std::string& currentLanguage) {
  ChangeLanguageButtonAccordingly(CommonFunctionsVar);
  // The language suggestion that used to start here has no effect; nothing runs.
  if (auto* gm = world().Get<GameManager>())
    gm->currentLanguage = currentLanguage;
  world().services().prefs->SetInt("Language", CommonFunctionsVar);
}

void UIManager::ChangeLanguageButtonAccordingly(int value) {
  // The button of the current language shows the active sprite and cannot be pressed.
  if (value == 1)
    ChangeLanguageButtonExtension(false, true, ButtonActiveSprite, ButtonInActiveSprite);
  if (value == 0)
    ChangeLanguageButtonExtension(true, false, ButtonInActiveSprite, ButtonActiveSprite);
}

// The first flag and sprite go to the Arabic button, the second pair to the English one. For
// Arabic, value 1, the Arabic button gets false and the active sprite, the English button true and
// the inactive sprite.
void UIManager::ChangeLanguageButtonExtension(bool bool1, bool bool2, const Picture& sprite1,
                                              const Picture& sprite2) {
  if (ArabicButton && ArabicButton->button)
    ArabicButton->button->interactable = bool1;
  if (EnglsihButton && EnglsihButton->button)
    EnglsihButton->button->interactable = bool2;
  SetPicture(ArabicButton, sprite1);
  SetPicture(EnglsihButton, sprite2);
}

// A plain toggle with no way to ask for open or closed; a caller that wants it closed must check
// LanguageDropDownStatus first, as ChangeLanguage does. The status flips even when there is no
// element to animate.
void UIManager::LanguageDropDown() {
  LanguageDropDownStatus = !LanguageDropDownStatus;
  if (!LanguageDropDownAnim)
    return;
  // The animator part is optional, so it is created before the flag is written to it.
  if (!LanguageDropDownAnim->animator)
    LanguageDropDownAnim->animator.emplace();
  LanguageDropDownAnim->animator->flags["LanguageOn"] = LanguageDropDownStatus;
}

}  // namespace qv
