#pragma once
// What the game asks of the device itself: random whole numbers, its own
// version text, the device language, the screen, the browser and quitting.

#include <string>

namespace qv {

class Random {
 public:
  virtual ~Random() = default;
  // Uniform whole number in [minInclusive, maxExclusive); minInclusive when
  // the range is empty.
  virtual int Range(int minInclusive, int maxExclusive) = 0;
  // Uniform in [0, 1).
  virtual double Value() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string AppVersion() const = 0;
  // "English", "Arabic", or another language's English name.
  virtual std::string Language() const = 0;
  virtual int ScreenWidth() const = 0;
  virtual int ScreenHeight() const = 0;
  virtual void OpenUrl(const std::string& url) = 0;
  virtual void Quit() = 0;
};

}  // namespace qv
