#pragma once
// Scripted randomness and a device whose facts tests set.
//
// FixedRandom hands out the scripted values in order: Range() takes the next
// scripted whole number (clamped into the asked range, so a script cannot
// produce an impossible draw) and Value() the next scripted fraction; once a
// script runs dry, Range() gives the range's minimum and Value() 0.
//
// FakeDevice reports the version, language and screen size a test sets, and
// records every opened address and every quit.

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "qv/platform/device.h"

namespace qv::test {

class FixedRandom : public Random {
 public:
  FixedRandom() = default;
  explicit FixedRandom(std::vector<int> ranges) { ScriptRanges(std::move(ranges)); }

  void ScriptRanges(std::vector<int> values) {
    ranges_.insert(ranges_.end(), values.begin(), values.end());
  }
  void ScriptValues(std::vector<double> values) {
    values_.insert(values_.end(), values.begin(), values.end());
  }

  int Range(int minInclusive, int maxExclusive) override {
    calls_.push_back({minInclusive, maxExclusive});
    if (ranges_.empty() || maxExclusive <= minInclusive) {
      if (!ranges_.empty())
        ranges_.pop_front();
      return minInclusive;
    }
    const int v = ranges_.front();
    ranges_.pop_front();
    return std::clamp(v, minInclusive, maxExclusive - 1);
  }
  double Value() override {
    if (values_.empty())
      return 0.0;
    const double v = values_.front();
    values_.pop_front();
    return std::clamp(v, 0.0, 0.999999999);
  }

  struct RangeCall {
    int minInclusive, maxExclusive;
  };
  // Every Range() asked, in order: tests check the bounds the game used.
  const std::vector<RangeCall>& RangeCalls() const { return calls_; }

 private:
  std::deque<int> ranges_;
  std::deque<double> values_;
  std::vector<RangeCall> calls_;
};

class FakeDevice : public Device {
 public:
  std::string version = "1.0.0";
  std::string language = "English";
  int screenWidth = 1080;
  int screenHeight = 1920;

  std::vector<std::string> openedUrls;
  int quitCount = 0;

  std::string AppVersion() const override { return version; }
  std::string Language() const override { return language; }
  int ScreenWidth() const override { return screenWidth; }
  int ScreenHeight() const override { return screenHeight; }
  void OpenUrl(const std::string& url) override { openedUrls.push_back(url); }
  void Quit() override { ++quitCount; }
};

}  // namespace qv::test
