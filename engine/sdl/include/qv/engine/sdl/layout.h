#pragma once
// Where elements go, in the scene's reference units (1080 x 1920 for a
// portrait phone). Pure arithmetic over the element tree, so it is tested
// without a window.

#include <functional>
#include <utility>
#include <vector>

#include "qv/engine/element.h"

namespace qv::sdl {

struct Box {
  float x = 0, y = 0, w = 0, h = 0;
  bool Contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool operator==(const Box&) const = default;
};

// Size of an element's own content (its text) when it may be at most
// maxWidth wide; 0 for no limit. Zero for elements without content.
using MeasureFn = std::function<std::pair<float, float>(const Element&, float maxWidth)>;

// The element's rectangle inside its parent's rectangle: anchors, pivot and
// offset, or stretched to the parent less its margins; an empty size takes
// the content's size, and a layout group fits its size to its children.
// mirror places it as a right-to-left reader expects: the horizontal anchor,
// pivot and offset are reflected and the side margins swap.
Box PlaceElement(const Element& e, const Box& parent, const MeasureFn& measure,
                 bool mirror = false);

// The rectangle reflected left for right: x -> -x, anchor and pivot 1 - value.
RectPart Mirrored(const RectPart& r);

// The children that are drawn (active, not templates), in order, each with
// its rectangle; a layout group stacks them with its spacing and padding.
// mirror reflects every child's horizontal placement and runs a row from
// the right edge, so the first child of a row stands rightmost.
std::vector<std::pair<Element*, Box>> PlaceChildren(const Element& parent, const Box& parentBox,
                                                    const MeasureFn& measure, bool mirror = false);

// A scale (and shift) from reference units to the screen, applied down the
// tree: an element's scale works about its pivot and carries to its children.
struct Transform {
  float ox = 0, oy = 0, sx = 1, sy = 1;
  Box Apply(const Box& b) const { return Box{ox + sx * b.x, oy + sy * b.y, sx * b.w, sy * b.h}; }
  Transform ScaledAbout(float px, float py, float scaleX, float scaleY) const {
    return Transform{ox + sx * px * (1 - scaleX), oy + sy * py * (1 - scaleY), sx * scaleX,
                     sy * scaleY};
  }
  Transform Shifted(float dx, float dy) const {
    return Transform{ox + sx * dx, oy + sy * dy, sx, sy};
  }
};

// The largest portrait rectangle of the reference shape inside the window.
Transform Letterbox(int windowWidth, int windowHeight, int referenceWidth, int referenceHeight);

}  // namespace qv::sdl
