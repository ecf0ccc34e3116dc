/*
 * Plays the sounds of a world's elements through SDL_mixer: one looped music track, and effects on
 * 16 shared channels. Play turns a clip name into a file, loads it and starts it; Update walks the
 * world's two trees, carries mute flags into mixer volumes and lets go of sources that are gone.
 * Sources are known by their element's address. A remembered channel is checked against its chunk
 * before use, because the mixer gives a finished channel to the next sound. While open_ is not
 * set, playing, stopping and updating do nothing.
 */
#include "qv/engine/sdl/audio.h"

#include <SDL.h>
#include <spdlog/spdlog.h>

namespace qv::sdl {

SdlAudio::SdlAudio(AssetPaths assets) : assets_(std::move(assets)) {
  if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    spdlog::warn("no sound device ({}); the game runs silent", SDL_GetError());
    return;
  }
  Mix_Init(MIX_INIT_OGG);
  if (Mix_OpenAudio(44100, MIX_DEFAULT_FORMAT, 2, 1024) != 0) {
    spdlog::warn("cannot open the sound device ({}); the game runs silent", Mix_GetError());
    return;
  }
  Mix_AllocateChannels(16);
  // Set last, so both early returns above leave the object silent but usable.
  open_ = true;
}

SdlAudio::~SdlAudio() {
  // Playback halts before the music and chunks are freed, and the device closes after them. A
  // chunk may be null here, since Chunk also keeps failed loads.
  if (open_) {
    Mix_HaltChannel(-1);
    Mix_HaltMusic();
  }
  if (music_)
    Mix_FreeMusic(music_);
  for (auto& [k, c] : chunks_)
    if (c)
      Mix_FreeChunk(c);
  if (open_)
    Mix_CloseAudio();
}

bool SdlAudio::IsMusic(const Element& source) {
  if (source.name == "BackgroundMusic" || source.tag == "Music")
    return true;
  if (!source.audio)
    return false;
  // Only the file name counts, not its folders: "assets/music/click.ogg" is searched from
  // "/click.ogg" and is an effect, while "sfx/menu_music.ogg" is music.
  auto slash = source.audio->clip.find_last_of('/');
  return source.audio->clip.find("music", slash == std::string::npos ? 0 : slash) !=
         std::string::npos;
}

std::string SdlAudio::Resolve(const std::string& clip) {
  std::string path = ResolveAsset(assets_, clip, {".ogg", ".wav"});
  if (path.empty() && !reported_[clip]) {
    reported_[clip] = true;
    const bool fromRoot = clip.rfind("assets/", 0) == 0 && !assets_.contentRoot.empty();
    spdlog::error("sound missing: {}/{}", fromRoot ? assets_.contentRoot : assets_.assetsDir, clip);
  }
  return path;
}

Mix_Chunk* SdlAudio::Chunk(const std::string& path) {
  if (auto it = chunks_.find(path); it != chunks_.end())
    return it->second;
  Mix_Chunk* c = Mix_LoadWAV(path.c_str());
  if (!c)
    spdlog::error("sound unreadable: {} ({})", path, Mix_GetError());
  // A null is kept as well, so an unreadable file is tried and logged once, not at every Play.
  chunks_[path] = c;
  return c;
}

void SdlAudio::Play(Element& source) {
  if (!open_ || !source.audio || source.audio->clip.empty())
    return;
  const bool music = IsMusic(source);
  // A muted effect stays silent; muted music runs at no volume.
  if (source.audio->muted && !music)
    return;
  std::string path = Resolve(source.audio->clip);
  if (path.empty())
    return;
  if (music) {
    // Music plays from the start each time it is given, looped for good.
    if (path != musicPath_) {
      Mix_HaltMusic();
      if (music_)
        Mix_FreeMusic(music_);
      music_ = Mix_LoadMUS(path.c_str());
      // After a failed load the path is empty, so the next Play of that file tries it again.
      musicPath_ = music_ ? path : std::string{};
      if (!music_)
        spdlog::error("sound unreadable: {} ({})", path, Mix_GetError());
    }
    if (music_) {
      // The volume first: the mixer's thread may mix a buffer as soon as
      // the music plays, and muted music must not be heard for that long.
      Mix_VolumeMusic(source.audio->muted ? 0 : MIX_MAX_VOLUME);
      Mix_PlayMusic(music_, -1);
      musicSource_ = &source;
    }
    return;
  }
  Mix_Chunk* chunk = Chunk(path);
  if (!chunk)
    return;
  auto& ch = effects_[&source];
  if (ch.channel >= 0 && Mix_Playing(ch.channel) && Mix_GetChunk(ch.channel) == ch.chunk)
    Mix_HaltChannel(ch.channel);
  // With -1 the mixer picks a free channel; when all are busy it returns -1 and this sound is not
  // heard.
  ch.channel = Mix_PlayChannel(-1, chunk, source.audio->loop ? -1 : 0);
  ch.chunk = chunk;
  // Volume belongs to the channel and outlasts the sound: Update may have set it to 0 for an
  // earlier, muted source.
  if (ch.channel >= 0)
    Mix_Volume(ch.channel, MIX_MAX_VOLUME);
}

void SdlAudio::Stop(Element& source) {
  if (!open_)
    return;
  if (&source == musicSource_) {
    Mix_HaltMusic();
    musicSource_ = nullptr;
    return;
  }
  auto it = effects_.find(&source);
  if (it == effects_.end())
    return;
  // Only our own sound: the channel may have gone to another source since.
  if (it->second.channel >= 0 && Mix_GetChunk(it->second.channel) == it->second.chunk)
    Mix_HaltChannel(it->second.channel);
  effects_.erase(it);
}

void SdlAudio::Update(World& world) {
  if (!open_)
    return;
  bool musicAlive = false;
  std::unordered_map<const Element*, bool> alive;
  auto visit = [&](Element& e) {
    if (!e.audio)
      return;
    if (&e == musicSource_) {
      musicAlive = true;
      Mix_VolumeMusic(e.audio->muted ? 0 : MIX_MAX_VOLUME);
    }
    if (auto it = effects_.find(&e); it != effects_.end()) {
      alive[&e] = true;
      if (it->second.channel >= 0 && Mix_GetChunk(it->second.channel) == it->second.chunk)
        Mix_Volume(it->second.channel, e.audio->muted ? 0 : MIX_MAX_VOLUME);
    }
  };
  world.PersistentRoot().ForEach(visit);
  world.SceneRoot().ForEach(visit);
  if (musicSource_ && !musicAlive) {
    Mix_HaltMusic();
    musicSource_ = nullptr;
  }
  // Dropping the entry keeps a later element at the same address from inheriting it. The channel
  // is not halted, so a sound already started plays on.
  std::erase_if(effects_, [&](auto& kv) { return !alive.count(kv.first); });
}

bool SdlAudio::MusicAudible() const {
  // Passing -1 reads the volume without changing it; muted music keeps playing at 0 and so counts
  // as not audible.
  return open_ && Mix_PlayingMusic() && Mix_VolumeMusic(-1) > 0;
}

bool SdlAudio::EffectPlaying(const Element& source) const {
  auto it = effects_.find(&source);
  return open_ && it != effects_.end() && it->second.channel >= 0 &&
         Mix_Playing(it->second.channel) && Mix_GetChunk(it->second.channel) == it->second.chunk;
}

}  // namespace qv::sdl
