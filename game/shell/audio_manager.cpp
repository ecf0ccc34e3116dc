/*
 * Plays the menu music and the click, error and wheel effects, and keeps their mute switches in
 * the preferences. Awake restores the stored switches and Start begins the music. In both
 * MusicToggle and SoundToggle 1 means muted and 0, the default, means audible.
 */
#include "qv/game/shell/audio_manager.h"

#include "qv/engine/world.h"

namespace qv {

void AudioManager::Bind(Binder& b) {
  b.Ref("Click", Click, false);
  b.Ref("Error", Error, false);
  b.Ref("Wheel", Wheel, false);
  b.Ref("BackgroundMusic", BackgroundMusic, false);
  b.Value("GameMenuAudioClip", GameMenuAudioClip);
  b.Value("GamePlayAudioClip", GamePlayAudioClip);
  b.Value("LoadingPlayerAndDisplaywinnersclip", LoadingPlayerAndDisplaywinnersclip);
}

void AudioManager::Awake() {
  // A manager that fails to claim the instance stops here, before the toggles below would write
  // the preferences; Start makes the same test by comparing the registered instance with itself.
  if (!world().ClaimInstance(this))
    return;
  auto* prefs = world().services().prefs.get();
  const int music = prefs->GetInt("MusicToggle", 0);
  const int sound = prefs->GetInt("SoundToggle", 0);
  ToggleBackgroundMusic(music != 0 ? 1 : 0);
  TogglegameSoundExtension(sound != 0, sound != 0 ? 1 : 0);
}

void AudioManager::Start() {
  if (world().Get<AudioManager>() != this)
    return;
  world().DontDestroyOnLoad(gameObject());
  // The menu music from the first screen on (muted it plays silently, so the
  // switch brings it in at once).
  if (!GameMenuAudioClip.empty())
    PlayMusicCommon(GameMenuAudioClip);
}

void AudioManager::ToggleBackgroundMusic(int value) {
  // Other values are dropped before they can reach the source or the preferences.
  if (value != 0 && value != 1)
    return;
  if (BackgroundMusic && BackgroundMusic->audio)
    BackgroundMusic->audio->muted = value == 1;
  world().services().prefs->SetInt("MusicToggle", value);
}

void AudioManager::ToggleGameSound(int value) {
  if (value == 0)
    TogglegameSoundExtension(false, 0);
  else if (value == 1)
    TogglegameSoundExtension(true, 1);
}

void AudioManager::TogglegameSoundExtension(bool CommonBool, int value) {
  for (Element* e : {Click, Error, Wheel})
    if (e && e->audio) {
      e->audio->muted = CommonBool;
      // Muting also cuts off an effect that is already sounding. Unmuting does not bring it back,
      // since playback starts again just with the next play call.
      if (CommonBool && e->audio->playing)
        world().StopAudio(e);
    }
  world().services().prefs->SetInt("SoundToggle", value);
}

void AudioManager::PlayMusicCommon(const std::string& Music) {
  if (!BackgroundMusic || !BackgroundMusic->audio)
    return;
  BackgroundMusic->audio->clip = Music;
  BackgroundMusic->audio->loop = true;
  world().PlayAudio(BackgroundMusic);
}

void AudioManager::ButtonClickSound(const std::string& clip) {
  if (!Click || !Click->audio)
    return;
  // An empty clip keeps the one the source already has. A given clip replaces it for later clicks
  // too, even if this click is muted.
  if (!clip.empty())
    Click->audio->clip = clip;
  if (!Click->audio->muted)
    world().PlayAudio(Click);
}

void AudioManager::Errorsound() {
  if (Error && Error->audio && !Error->audio->muted)
    world().PlayAudio(Error);
}

void AudioManager::WheelSound() {
  if (Wheel && Wheel->audio && !Wheel->audio->muted)
    world().PlayAudio(Wheel);
}

void AudioManager::StopwheelSound() {
  if (Wheel)
    world().StopAudio(Wheel);
}

}  // namespace qv
