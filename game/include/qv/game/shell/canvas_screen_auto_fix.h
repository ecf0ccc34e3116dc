#pragma once
// Displays wider than 2:1 show the listed screens a little smaller, so
// nothing runs off the sides.

#include <vector>

#include "qv/engine/behaviour.h"

namespace qv {

class CanvasScreenAutoFix : public Behaviour {
 public:
  const char* TypeName() const override { return "CanvasScreenAutoFix"; }
  void Bind(Binder& b) override;
  void Awake() override;

  // Scales the screens to 0.9 when width / height is above 2; the ratio.
  static float FixScreens(int width, int height, const std::vector<Element*>& screens);

  float aspectRatio = 0;
  std::vector<Element*> ScreensToBeOptimized;
};

}  // namespace qv
