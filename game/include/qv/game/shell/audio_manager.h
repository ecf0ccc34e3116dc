#pragma once
// Music and sound effects: four players (click, error, the wheel and the
// background music) and three music clips, with the stored switches
// "MusicToggle" and "SoundToggle" (1 = muted). Lives for the whole run.

#include <string>

#include "qv/engine/behaviour.h"

namespace qv {

class AudioManager : public Behaviour {
 public:
  const char* TypeName() const override { return "AudioManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Start() override;

  void ToggleBackgroundMusic(int value);
  void ToggleGameSound(int value);
  void TogglegameSoundExtension(bool CommonBool, int value);
  void PlayMusicCommon(const std::string& Music);
  void ButtonClickSound(const std::string& clip);
  void Errorsound();
  void WheelSound();
  void StopwheelSound();

  Element* Click = nullptr;
  Element* Error = nullptr;
  Element* Wheel = nullptr;
  Element* BackgroundMusic = nullptr;
  std::string GameMenuAudioClip;
  std::string GamePlayAudioClip;
  std::string LoadingPlayerAndDisplaywinnersclip;
};

}  // namespace qv
