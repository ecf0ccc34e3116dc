#pragma once
// The desktop's random numbers and device facts: app version, language from
// the locale, the window's size, the browser and quitting.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "qv/platform/device.h"

namespace qv {

// One generator per world, so that worlds stepped side by side never share a
// sequence. Seeded from std::random_device unless a test gives a seed.
class StdRandom : public Random {
 public:
  StdRandom();
  explicit StdRandom(uint64_t seed) : engine_(seed) {}
  int Range(int minInclusive, int maxExclusive) override;
  double Value() override;

 private:
  std::mt19937_64 engine_;
};

// "ar_EG.UTF-8" -> "Arabic", "en_GB" -> "English", "fr_FR" -> "French", other
// known languages their English name, "C", "POSIX" and the unknown "Unknown".
std::string LanguageFromLocale(std::string_view locale);

class DesktopDevice : public Device {
 public:
  // Starts the browser with an argument vector; true when it started. Tests
  // put a recorder here.
  using Launcher = std::function<bool(const std::vector<std::string>& argv)>;

  DesktopDevice();
  ~DesktopDevice() override;

  std::string AppVersion() const override;
  // From LC_ALL, else LANG, read when asked.
  std::string Language() const override;
  int ScreenWidth() const override { return width_; }
  int ScreenHeight() const override { return height_; }
  // Opens http and https addresses only; anything else is refused and logged.
  void OpenUrl(const std::string& url) override;
  void Quit() override;

  // The window tells us its size.
  void SetScreenSize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  // What Quit does: the program points it at its world's RequestQuit.
  void SetQuitHandler(std::function<void()> onQuit) { onQuit_ = std::move(onQuit); }
  void SetLauncher(Launcher launcher) { launcher_ = std::move(launcher); }

  // True for an address we hand to the browser: http or https, a host, and no
  // spaces or control characters.
  static bool IsBrowsableUrl(std::string_view url);

 private:
  bool Spawn(const std::vector<std::string>& argv);
  void ReapChildren();

  int width_ = 1280;
  int height_ = 720;
  std::function<void()> onQuit_;
  Launcher launcher_;
  std::vector<pid_t> children_;
};

}  // namespace qv
