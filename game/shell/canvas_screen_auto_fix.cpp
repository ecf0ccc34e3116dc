/*
 * Shrinks the listed screens to nine tenths on displays wider than two to one, and keeps the
 * computed ratio.
 */
#include "qv/game/shell/canvas_screen_auto_fix.h"

#include "qv/engine/world.h"

namespace qv {

void CanvasScreenAutoFix::Bind(Binder& b) {
  b.Refs("ScreensToBeOptimized", ScreensToBeOptimized, false);
}

float CanvasScreenAutoFix::FixScreens(int width, int height, const std::vector<Element*>& screens) {
  if (height <= 0)
    return 0;
  const float ratio = static_cast<float>(width) / static_cast<float>(height);
  // The test is strict: 2400 by 1080 gives about 2.22 and scales, while 2000 by 1000 gives exactly
  // 2 and leaves the screens alone.
  if (ratio > 2.0f)
    for (Element* e : screens)
      if (e)
        e->scale = Vec3{0.9f, 0.9f, 0.9f};
  return ratio;
}

void CanvasScreenAutoFix::Awake() {
  // The first one is the instance; every one fixes its own list.
  if (!world().Get<CanvasScreenAutoFix>())
    world().ClaimInstance(this);
  const Device& device = *world().services().device;
  aspectRatio = FixScreens(device.ScreenWidth(), device.ScreenHeight(), ScreensToBeOptimized);
}

}  // namespace qv
