// What a player hears through a whole round, recorded: the game's window on
// a private Xvfb with SDL's disk audio driver writing the mixed output to a
// file, a scripted guest playing one round against the real quorvela-server
// and its bots (login, home, matchmaking, the wheel, the words, the votes,
// the winners). Each time the game starts a sound the test notes how far the
// recording has got; afterwards it looks in the recording just after each of
// those places for that very sound (the clip's own waveform, found by
// normalised cross-correlation through whatever else plays), so a moment
// that stays silent, comes out as something else or much later fails.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include "e2e/server_process.h"
#include "qv/bot/bot_runner.h"
#include "qv/engine/file_stores.h"
#include "qv/engine/sdl/audio.h"
#include "qv/engine/sdl/window.h"
#include "qv/game/shell/audio_manager.h"
#include "qv/headless/headless_client.h"
#include "virtual_display.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

namespace qv::sdl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSource = QV_SOURCE_DIR;
// The mixer's output: 44.1 kHz, 16-bit stereo; the analysis works on mono
// at half that rate.
constexpr int kRate = 44100 / 2;

// Mono at kRate from interleaved 16-bit stereo at 44.1 kHz.
std::vector<float> Mono(const int16_t* s, size_t frames) {
  std::vector<float> out(frames / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = (static_cast<float>(s[4 * i]) + s[4 * i + 1] + s[4 * i + 2] + s[4 * i + 3]) /
             (4 * 32768.0f);
  return out;
}

// The start of a clip as the mixer plays it: from its first sound on, at
// most `seconds` long.
std::vector<float> Template(const std::string& clip, double seconds) {
  Mix_Chunk* chunk = Mix_LoadWAV((kSource + "/" + clip).c_str());
  if (!chunk)
    return {};
  auto mono = Mono(reinterpret_cast<const int16_t*>(chunk->abuf), chunk->alen / 4);
  Mix_FreeChunk(chunk);
  auto first = std::find_if(mono.begin(), mono.end(), [](float v) { return std::abs(v) > 0.02f; });
  const auto n = std::min<ptrdiff_t>(mono.end() - first, static_cast<ptrdiff_t>(seconds * kRate));
  return std::vector<float>(first, first + n);
}

// The best normalised correlation of the template with the recording at a
// start within [from, to) (samples at kRate), and where.
std::pair<double, size_t> BestMatch(const std::vector<float>& rec, const std::vector<float>& tpl,
                                    size_t from, size_t to) {
  double tn = 0;
  for (float v : tpl)
    tn += v * v;
  double best = 0;
  size_t at = from;
  if (tpl.empty() || tn == 0)
    return {0, at};
  to = std::min(to, rec.size() > tpl.size() ? rec.size() - tpl.size() : 0);
  auto at_k = [&](size_t k) {
    double dot = 0, rn = 0;
    for (size_t i = 0; i < tpl.size(); ++i) {
      dot += rec[k + i] * tpl[i];
      rn += rec[k + i] * rec[k + i];
    }
    return rn > 0 ? dot / std::sqrt(rn * tn) : 0;
  };
  // Every third start, then every start around the best of those.
  for (size_t k = from; k < to; k += 3)
    if (double c = at_k(k); c > best)
      best = c, at = k;
  const size_t lo = at > from + 3 ? at - 3 : from, hi = std::min(to, at + 4);
  for (size_t k = lo; k < hi; ++k)
    if (double c = at_k(k); c > best)
      best = c, at = k;
  return {best, at};
}

double Rms(const std::vector<float>& rec, size_t from, size_t to) {
  double sum = 0;
  to = std::min(to, rec.size());
  for (size_t i = from; i < to; ++i)
    sum += rec[i] * rec[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

// A sound the game started, and how far the recording had got then.
struct Moment {
  std::string what;  // the clip
  size_t at;         // samples at kRate
  std::string stage;
};

const std::string pop = "assets/audio/click.ogg", tick = "assets/audio/input_click.ogg",
                  ratchet = "assets/audio/wheel.ogg", menu = "assets/audio/menu_music.ogg",
                  waiting = "assets/audio/loading_players_music.ogg";

// One scripted round as it was heard.
struct Recording {
  std::vector<float> rec;       // mono at kRate
  std::vector<Moment> moments;  // every sound the game started, in order
  std::map<std::string, std::vector<float>> templates;
  int musicStarts = 0;  // muted or not, the music was given a clip
  bool typed = false;   // the answers went into the round's fields
  size_t typedAt = 0;   // how far the recording was then
  bool finished = false;
  std::string report;
};

// The round's player; one server for the whole suite, each run a new guest.
class RoundAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qv-round-audio-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    server_ = new test::ServerProcess(QV_SERVER_BINARY,
                                      test::ServerArgs(dir_ / "data")
                                          .Set("--round-word-entry-seconds", "3")
                                          .Set("--round-vote-step-seconds", "0.5")
                                          .Set("--round-matchmaking-wait-seconds", "1"),
                                      30s);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(dir_);
  }

  // Plays round A as a new guest whose stored switches are the given ones
  // (1 = off), recording what the mixer puts out.
  void PlayRound(const std::string& name, int musicToggle, int soundToggle, Recording& out) {
    ASSERT_TRUE(server_->ready());
    ASSERT_EQ(qv::testing::StartVirtualDisplay(), "");
    const std::string file = (dir_ / (name + ".raw")).string();
    // The disk driver takes the file when the mixer opens the device.
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    const fs::path profiles = dir_ / ("profiles-" + name);
    {
      // The switches as the player left them last time.
      FileKeyValueStore prefs(profiles / "client-0");
      prefs.SetInt("MusicToggle", musicToggle);
      prefs.SetInt("SoundToggle", soundToggle);
    }

    WindowOptions wo;
    wo.width = 360;
    wo.height = 640;
    wo.renderDriver = "software";
    wo.themePath = kSource + "/game/scenes/theme.json";
    wo.assets = AssetPaths{kSource, kSource + "/assets"};
    std::string error;
    auto window = Window::Open(wo, &error);
    ASSERT_TRUE(window) << error;

    SdlAudio* audio = nullptr;
    auto recorded = [&] {
      std::error_code ec;
      const auto n = fs::file_size(file, ec);
      return ec ? size_t{0} : static_cast<size_t>(n) / 8;  // 4 bytes a frame, half the rate
    };
    int clicks = 0;
    bool wheel = false;
    auto last = std::chrono::steady_clock::now();

    bot::BotRunOptions o;
    o.settings = bot::SettingsForEndpoints(GameSettings{}, server_->lines(),
                                           (dir_ / "data" / "words_cert.pem").string());
    o.profileRoot = profiles;
    std::string parseError;
    auto script =
        bot::ParseScript({{"clients", {{{"strong", true}, {"language", "English"}}}}}, parseError);
    ASSERT_TRUE(script) << parseError;
    o.script = *script;
    o.timeScale = 2;
    o.seed = 5;
    o.deadlineSeconds = 120;
    o.prepareClient = [&](int, HeadlessClient& client) {
      auto owned = std::make_unique<SdlAudio>(wo.assets);
      audio = owned.get();
      client.world().services().audio = std::move(owned);
      // Decoded by the open mixer, so in the format it plays.
      for (const std::string& clip : {pop, tick, ratchet, menu, waiting})
        out.templates[clip] = Template(clip, clip == menu || clip == waiting ? 0.25 : 0.08);
    };
    bool heardOut = false;
    o.afterFrame = [&](int, HeadlessClient& client, const char* stage) {
      World& world = client.world();
      // The round's last sounds play out before the app goes.
      if (std::string(stage) == "done" && !heardOut) {
        heardOut = true;
        std::this_thread::sleep_for(800ms);
      }
      audio->Update(world);
      const auto now = std::chrono::steady_clock::now();
      window->Render(world, std::chrono::duration<double>(now - last).count());
      window->Present();
      last = now;
      auto* am = world.Get<AudioManager>();
      if (!am)
        return;
      const size_t at = recorded();
      // The frame the scripted player typed its answers (each field picked
      // as a tap picks it) is the typing moment.
      const Element* human = world.Find("Round1IFs/Human");
      const bool typedNow = !out.typed && human && !human->GetText().empty();
      if (typedNow) {
        out.typed = true;
        out.typedAt = at;
      }
      if (am->Click && am->Click->audio && am->Click->audio->playCount != clicks) {
        clicks = am->Click->audio->playCount;
        out.moments.push_back({am->Click->audio->clip, at, typedNow ? "typing" : stage});
      }
      if (am->BackgroundMusic && am->BackgroundMusic->audio &&
          am->BackgroundMusic->audio->playCount != out.musicStarts) {
        out.musicStarts = am->BackgroundMusic->audio->playCount;
        out.moments.push_back({am->BackgroundMusic->audio->clip, at, stage});
      }
      const bool turning = am->Wheel && am->Wheel->audio && am->Wheel->audio->playing;
      if (turning && !wheel)
        out.moments.push_back({am->Wheel->audio->clip, at, stage});
      wheel = turning;
    };
    auto result = bot::RunBots(o);
    ASSERT_EQ(result.reports.size(), 1u);
    out.finished = result.allFinished;
    out.report = result.reports[0].dump();
    // What was mixed last reaches the file a buffer later.
    std::this_thread::sleep_for(300ms);
    window.reset();

    std::ifstream in(file, std::ios::binary);
    std::vector<int16_t> raw((fs::file_size(file) / 2) & ~size_t{3});
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 2));
    out.rec = Mono(raw.data(), raw.size() / 2);
    ASSERT_GT(out.rec.size(), static_cast<size_t>(5 * kRate))
        << "the recording is shorter than 5 s";
  }

  static fs::path dir_;
  static test::ServerProcess* server_;
};
fs::path RoundAudio::dir_;
test::ServerProcess* RoundAudio::server_ = nullptr;

TEST_F(RoundAudio, EveryMomentOfAScriptedRoundIsHeardWhereItHappens) {
  Recording r;
  PlayRound("on", 0, 0, r);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(r.finished) << r.report;
  const std::vector<float>& rec = r.rec;
  const std::vector<Moment>& moments = r.moments;

  // The moments a round has, in the order they came.
  std::vector<std::string> order;
  for (const Moment& m : moments)
    if (order.empty() || order.back() != m.what)
      order.push_back(m.what);
  auto first = [&](const std::string& clip) {
    return std::find(order.begin(), order.end(), clip) - order.begin();
  };
  for (const std::string& clip : {pop, menu, waiting, ratchet, tick})
    ASSERT_LT(first(clip), static_cast<ptrdiff_t>(order.size())) << clip << " never played";
  EXPECT_LT(first(pop), first(waiting)) << "the login's click comes first";
  EXPECT_LT(first(waiting), first(ratchet)) << "waiting for players, then the wheel";
  EXPECT_LT(first(ratchet), first(tick)) << "the wheel, then the typing and the votes";
  auto lastOf = [&](const std::string& clip) {
    return order.rend() - std::find(order.rbegin(), order.rend(), clip) - 1;
  };
  EXPECT_LT(first(tick), lastOf(waiting)) << "the winners, with the waiting music, after the votes";
  // Picking the answer fields ticks, as the votes do after it.
  ASSERT_TRUE(r.typed) << "the scripted player never typed its answers";
  const auto typing = std::find_if(moments.begin(), moments.end(),
                                   [](const Moment& m) { return m.stage == "typing"; });
  ASSERT_NE(typing, moments.end()) << "typing the answers made no sound";
  EXPECT_EQ(typing->what, tick);
  EXPECT_TRUE(std::any_of(typing + 1, moments.end(), [](const Moment& m) {
    return m.what == tick;
  })) << "the votes tick after the typing";

  // Each moment is in the recording where it happened: the clip's start
  // from a quarter of a second before the recording's length when the game
  // started it (the driver writes what it mixed a buffer or so late) to half
  // a second after. Over the music an effect scores 0.4 to 0.95, the music
  // alone under 0.1; a music start scores higher, though once as low as
  // 0.57 on a loaded machine (seen in runs of this test).
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what + " in " + m.stage + " at " + std::to_string(double(m.at) / kRate) + " s");
    const auto& tpl = r.templates[m.what];
    ASSERT_FALSE(tpl.empty());
    const size_t from = m.at > kRate / 4 ? m.at - kRate / 4 : 0;
    auto [score, where] = BestMatch(rec, tpl, from, m.at + kRate / 2);
    // Effects are short and heard over the music; music starts alone.
    const bool isMusic = m.what == menu || m.what == waiting;
    EXPECT_GT(score, isMusic ? 0.5 : 0.3) << "not heard";
    EXPECT_GT(Rms(rec, where, where + tpl.size()), 0.01) << "too quiet";
  }
  // A match means something only if the effects score low where they were
  // not played: on the waiting screen, between its music's start and the
  // next moment, only music plays.
  for (size_t i = 0; i + 1 < moments.size(); ++i)
    if (moments[i].what == waiting && moments[i + 1].at > moments[i].at + kRate) {
      for (const std::string& clip : {pop, tick, ratchet}) {
        auto [score, where] = BestMatch(rec, r.templates[clip], moments[i].at + kRate / 2,
                                        moments[i + 1].at - kRate / 2);
        EXPECT_LT(score, 0.2) << clip << " matches the waiting music alone";
      }
      break;
    }
  // Music under the whole round: nothing long is silent after the login.
  const size_t start = moments.empty() ? 0 : moments.front().at + kRate;
  for (size_t s = start; s + kRate / 2 < rec.size(); s += kRate / 2)
    EXPECT_GT(Rms(rec, s, s + kRate / 2), 0.003)
        << "silence at " << double(s) / kRate << " s of " << double(rec.size()) / kRate << " s";
}

// The same round with the music and the sounds switched off: the round
// passes every moment (the music is still given its clips, at no volume)
// and the recording stays silent from the first frame to the last.
TEST_F(RoundAudio, WithBothSwitchesOffTheWholeRoundIsSilent) {
  Recording r;
  PlayRound("off", 1, 1, r);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(r.finished) << r.report;
  EXPECT_TRUE(r.typed) << "the round went past its word entry";
  EXPECT_GE(r.musicStarts, 3) << "menu, waiting and winners music were given, muted";
  for (const Moment& m : r.moments)
    EXPECT_TRUE(m.what == menu || m.what == waiting)
        << m.what << " was played in " << m.stage << " with the sounds off";
  // Silence is zeros from the mixer; allow a hair for dithering.
  size_t loudest = 0;
  for (size_t i = 0; i < r.rec.size(); ++i)
    if (std::abs(r.rec[i]) > std::abs(r.rec[loudest]))
      loudest = i;
  const float peak = r.rec.empty() ? 0 : std::abs(r.rec[loudest]);
  if (peak > 0.002f) {
    // Say which sound it was, to make the fault easy to find.
    std::string best;
    double bestScore = 0;
    const size_t from = loudest > kRate / 2 ? loudest - kRate / 2 : 0;
    for (const auto& [clip, tpl] : r.templates)
      if (auto [score, where] = BestMatch(r.rec, tpl, from, loudest + kRate / 2); score > bestScore)
        best = clip, bestScore = score;
    ADD_FAILURE() << "sound at " << double(loudest) / kRate << " s of "
                  << double(r.rec.size()) / kRate << " s, peak " << peak << "; most like " << best
                  << " (" << bestScore << ")";
  }
}

}  // namespace
}  // namespace qv::sdl
