// What the player hears, recorded: SDL's disk audio driver writes the mixed
// output to a file while the game plays the moments of a round (menu music,
// button clicks, the wheel turning, the waiting-and-winners music), with the
// switches on and then off. Each stretch of the recording is measured: the
// moments must be heard while switched on and nothing while switched off.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "game/game_world.h"
#include "qv/engine/sdl/audio.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/shell/audio_manager.h"
#include "qv/game/shell/ui_manager.h"

namespace qv::sdl {
namespace {

const std::string kSource = QV_SOURCE_DIR;

class Recording {
 public:
  explicit Recording(std::string path) : path_(std::move(path)) {}
  size_t Size() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(path_, ec);
    return ec ? 0 : static_cast<size_t>(n);
  }
  // RMS (0..1) of the 16-bit samples written between two sizes.
  double Rms(size_t from, size_t to) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from & ~size_t{3}));
    std::vector<int16_t> s((to - from) / 2);
    in.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
    s.resize(static_cast<size_t>(in.gcount() / 2));
    double sum = 0;
    for (int16_t v : s)
      sum += static_cast<double>(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size())) / 32768.0;
  }

 private:
  std::string path_;
};

TEST(AudioRecording, RoundMomentsAreHeardAndSilentWhenSwitchedOff) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("qv-audio-" + std::to_string(::getpid()) + ".raw"))
          .string();
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  auto owned = std::make_unique<SdlAudio>(AssetPaths{kSource, kSource + "/assets"});
  SdlAudio* audio = owned.get();
  ASSERT_TRUE(audio->Available());
  auto world = test::MakeGameWorld();
  world->services().audio = std::move(owned);
  ASSERT_TRUE(world->LoadScene("SocialLoginScene").ok);
  world->Step();
  ASSERT_TRUE(world->LoadScene("MainScene").ok);
  world->Step();
  auto* am = world->Get<AudioManager>();
  auto* ui = world->Get<UIManager>();
  auto* gm = world->Get<GameManager>();
  ASSERT_TRUE(am && ui && gm);
  Recording rec(file);

  // Plays for `seconds` of real time, doing `every` now and then; the RMS of
  // what was written meanwhile.
  auto listen = [&](double seconds, const std::function<void()>& every) {
    const size_t from = rec.Size();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now - start > std::chrono::duration<double>(seconds))
        break;
      if (every && now >= next) {
        every();
        next = now + std::chrono::milliseconds(250);
      }
      world->Step(1.0 / 60);
      audio->Update(*world);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    // The driver writes what it mixed a buffer later.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    return rec.Rms(from, rec.Size());
  };
  const double kHeard = 0.01, kSilent = 0.001;

  // Music from the first screen on.
  EXPECT_GT(listen(1.5, nullptr), kHeard) << "menu music";
  // Effects alone, music switched off.
  ui->MusicFuntionality(false);
  listen(0.3, nullptr);  // what was mixed before the switch still plays out
  EXPECT_LT(listen(0.6, nullptr), kSilent) << "music switched off";
  EXPECT_GT(listen(1.5, [&] { gm->ButtonClickedSoundfunctionality(); }), kHeard) << "clicks";
  gm->PlayWheelSound();
  EXPECT_GT(listen(1.5, nullptr), kHeard) << "the wheel turning";
  gm->StopWheelSound();
  listen(0.3, nullptr);
  EXPECT_LT(listen(0.6, nullptr), kSilent) << "the wheel stopped";
  // Sounds switched off: clicks, the wheel and the error say nothing.
  ui->SoundFunctionality(false);
  listen(0.3, nullptr);
  gm->PlayWheelSound();
  EXPECT_LT(listen(1.5,
                   [&] {
                     gm->ButtonClickedSoundfunctionality();
                     gm->PlayErrorSound();
                   }),
            kSilent)
      << "sounds switched off";
  gm->StopWheelSound();
  // Music back on: the waiting-and-winners music is heard again.
  ui->MusicFuntionality(true);
  gm->PlayWinnersMusic();
  EXPECT_GT(listen(1.5, nullptr), kHeard) << "winners music";
  EXPECT_EQ(world->services().prefs->GetInt("SoundToggle", -1), 1);
  EXPECT_EQ(world->services().prefs->GetInt("MusicToggle", -1), 0);
  world.reset();
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace qv::sdl
