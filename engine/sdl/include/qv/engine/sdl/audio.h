#pragma once
// The world's sound through SDL_mixer: a source named "BackgroundMusic",
// tagged "Music" or playing a clip whose file name says "music" plays on the one
// music channel; every other source is an
// effect on a mixing channel of its own. Muting a source that already plays
// silences it at once.

#include <string>
#include <unordered_map>

#include <SDL_mixer.h>

#include "qv/engine/sdl/assets.h"
#include "qv/engine/world.h"

namespace qv::sdl {

class SdlAudio : public AudioOutput {
 public:
  explicit SdlAudio(AssetPaths assets);
  ~SdlAudio() override;
  SdlAudio(const SdlAudio&) = delete;
  SdlAudio& operator=(const SdlAudio&) = delete;

  // False when the machine has no sound device: the game runs silent.
  bool Available() const { return open_; }
  void Play(Element& source) override;
  void Stop(Element& source) override;
  // Once a frame: follows the mute flags of what plays and forgets sources
  // that are gone.
  void Update(World& world);

  static bool IsMusic(const Element& source);
  // What plays now, for the tests: the music's file, or empty.
  const std::string& MusicFile() const { return musicPath_; }
  bool MusicAudible() const;
  bool EffectPlaying(const Element& source) const;

 private:
  std::string Resolve(const std::string& clip);
  Mix_Chunk* Chunk(const std::string& path);

  AssetPaths assets_;
  bool open_ = false;
  std::unordered_map<std::string, Mix_Chunk*> chunks_;
  std::unordered_map<std::string, bool> reported_;
  Mix_Music* music_ = nullptr;
  std::string musicPath_;
  const Element* musicSource_ = nullptr;
  struct Channel {
    int channel = -1;
    Mix_Chunk* chunk = nullptr;
  };
  std::unordered_map<const Element*, Channel> effects_;
};

}  // namespace qv::sdl
