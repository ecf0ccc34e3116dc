// Desktop device facts, the browser guard, random numbers and the pacing of
// the real-time loop on a clock of our own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qv/engine/desktop_device.h"
#include "qv/engine/main_loop.h"

namespace qv {
namespace {

TEST(DesktopDevice, LanguageFromTheLocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"ar_EG.UTF-8", "Arabic"},  {"ar", "Arabic"},           {"AR_SA", "Arabic"},
      {"en_US.UTF-8", "English"}, {"en_GB@euro", "English"},  {"fr_FR.UTF-8", "French"},
      {"de_DE", "German"},        {"tr_TR.UTF-8", "Turkish"}, {"C", "Unknown"},
      {"C.UTF-8", "Unknown"},     {"POSIX", "Unknown"},       {"", "Unknown"},
      {"xx_YY", "Unknown"},       {"en-US", "Unknown"},       {"arabic", "Unknown"},
  };
  for (auto& [locale, want] : cases)
    EXPECT_EQ(LanguageFromLocale(locale), want) << locale;
}

TEST(DesktopDevice, OpensOnlyWebAddressesAndPassesThemAsOneArgument) {
  DesktopDevice device;
  std::vector<std::vector<std::string>> launched;
  device.SetLauncher([&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return true;
  });
  const std::pair<const char*, bool> cases[] = {
      {"https://127.0.0.1:4011/store", true},
      {"HTTP://example.org/register?name=a&email=b", true},
      {"https://example.org/$(reboot);`id`", true},  // harmless without a shell
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"https://", false},
      {"https:///path", false},
      {"-https://example.org", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n--option", false},
      {"", false},
  };
  for (auto& [url, opens] : cases) {
    launched.clear();
    device.OpenUrl(url);
    if (opens) {
      EXPECT_THAT(launched, ::testing::ElementsAre(std::vector<std::string>{"xdg-open", url}))
          << url;
    } else {
      EXPECT_TRUE(launched.empty()) << url;
    }
  }
}

TEST(DesktopDevice, VersionScreenAndQuit) {
  DesktopDevice device;
  EXPECT_FALSE(device.AppVersion().empty());
  device.SetScreenSize(800, 600);
  EXPECT_EQ(device.ScreenWidth(), 800);
  EXPECT_EQ(device.ScreenHeight(), 600);
  World world;
  device.Quit();  // no handler yet: nothing happens
  device.SetQuitHandler([&] { world.RequestQuit(); });
  device.Quit();
  EXPECT_TRUE(world.QuitRequested());
}

TEST(StdRandom, SeededSequencesRepeatAndStayInRange) {
  StdRandom a(7), b(7), c(8);
  std::vector<int> sa, sb, sc;
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    sa.push_back(a.Range(0, 6));
    sb.push_back(b.Range(0, 6));
    sc.push_back(c.Range(0, 6));
    seen.insert(sa.back());
    double v = a.Value();
    b.Value();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
  }
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, sc);
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(a.Range(5, 5), 5);
  EXPECT_EQ(a.Range(5, 2), 5);
  EXPECT_EQ(a.Range(-3, -2), -3);
  // Two unseeded generators (two worlds) do not share a sequence.
  StdRandom x, y;
  std::vector<int> sx, sy;
  for (int i = 0; i < 32; ++i) {
    sx.push_back(x.Range(0, 1 << 30));
    sy.push_back(y.Range(0, 1 << 30));
  }
  EXPECT_NE(sx, sy);
}

// A clock that only moves when the loop sleeps or the test says so.
struct FakeClock {
  Nanos now = 1'000'000'000;
  std::vector<Nanos> sleeps;  // how long each sleep was
  LoopClock Clock() {
    return {[this] { return now; },
            [this](Nanos t) {
              sleeps.push_back(t - now);
              now = t;
            }};
  }
};

TEST(RealtimeLoop, StepsWithRealTimeClampsStallsAndSleepsTheRestOfTheFrame) {
  World world;
  FakeClock clock;
  std::vector<double> deltas;
  int frames = 0;
  RunRealtime(
      world, 50.0,
      [&] {
        if (frames > 0)
          deltas.push_back(world.DeltaTime());
        if (frames == 2)
          clock.now += 5'000'000'000;  // a stall of 5 s
        if (frames == 4)
          clock.now += 7'000'000;  // 7 ms late
        return frames++ < 6;
      },
      clock.Clock());
  // A steady beat of 20 ms: the stall counts as one frame of at most 0.1 s,
  // and a late frame is made up by the next one.
  const double want[] = {0.0, 0.02, kMaxFrameSeconds, 0.02, 0.027, 0.013};
  ASSERT_EQ(deltas.size(), std::size(want));
  for (size_t i = 0; i < deltas.size(); ++i)
    EXPECT_NEAR(deltas[i], want[i], 1e-9) << "frame " << i;
  // After the stall the loop does not run frames back to back to catch up.
  for (Nanos s : clock.sleeps)
    EXPECT_GT(s, 0);
}

TEST(RealtimeLoop, EndsWhenTheWorldAsksToQuit) {
  World world;
  FakeClock clock;
  int frames = 0;
  RunRealtime(
      world, 60.0,
      [&] {
        if (++frames == 3)
          world.RequestQuit();
        return true;
      },
      clock.Clock());
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(world.FrameCount(), 2u);
}

}  // namespace
}  // namespace qv
