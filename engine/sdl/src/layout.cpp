/*
 * Turns a tree of elements into boxes and fits a reference frame into a window. Placement works
 * one level at a time: PlaceChildren boxes the direct children of a parent that already has its
 * own box, and the caller descends with the results. Sizing recurses instead, with SizeIn and
 * ContentFit calling each other down through nested fitted layouts. No state is kept between
 * calls, and text sizes come from the measure callback passed in.
 */
#include "qv/engine/sdl/layout.h"

#include <algorithm>

namespace qv::sdl {

namespace {

bool Drawn(const Element& e) {
  return e.ActiveSelf() && !e.isTemplate && !e.IsDestroyed();
}

struct Size {
  float w = 0, h = 0;
};

Size ContentFit(const Element& e, Size own, const MeasureFn& measure);

// The element's size before it is placed, given the room its parent offers.
Size SizeIn(const Element& e, float roomW, float roomH, const MeasureFn& measure) {
  // A width or height of 0 means it is still open. Stretching fills it first (room 400 with
  // margins 20 and 30 gives 350), then the text, then the fitted content.
  const RectPart& r = e.rect;
  Size s{r.width, r.height};
  if (r.stretch && r.width == 0)
    s.w = std::max(0.0f, roomW - r.marginLeft - r.marginRight);
  if (r.stretch && r.height == 0)
    s.h = std::max(0.0f, roomH - r.marginTop - r.marginBottom);
  if ((s.w == 0 || s.h == 0) && e.text && !e.text->value.empty()) {
    // The width settled so far is passed in, so the height that comes back belongs to that width.
    auto [cw, ch] = measure(e, s.w);
    if (s.w == 0)
      s.w = cw;
    if (s.h == 0)
      s.h = ch;
  }
  if (e.layout && e.layout->fitEnabled)
    s = ContentFit(e, s, measure);
  return s;
}

Size ContentFit(const Element& e, Size own, const MeasureFn& measure) {
  const LayoutPart& l = *e.layout;
  float along = 0, across = 0;
  int count = 0;
  for (auto& c : e.Children()) {
    if (!Drawn(*c))
      continue;
    // While own.w is 0 and there is padding, this room is negative; the clamp in SizeIn keeps a
    // stretched child from getting a negative size.
    Size cs = SizeIn(*c, own.w - 2 * l.padding, own.h - 2 * l.padding, measure);
    along += l.vertical ? cs.h : cs.w;
    across = std::max(across, l.vertical ? cs.w : cs.h);
    ++count;
  }
  // Spacing goes between children, not around them: three of 40 with spacing 10 and padding 5 come
  // to 120 + 20 + 10 = 150.
  if (count > 1)
    along += l.spacing * static_cast<float>(count - 1);
  along += 2 * l.padding;
  across += 2 * l.padding;
  if (l.vertical) {
    // Along the stack the content overrides a size set on the element; across it, a set size wins.
    own.h = along;
    if (own.w == 0)
      own.w = across;
  } else {
    own.w = along;
    if (own.h == 0)
      own.h = across;
  }
  return own;
}

}  // namespace

RectPart Mirrored(const RectPart& r) {
  RectPart m = r;
  m.x = -r.x;
  m.anchorX = 1 - r.anchorX;
  m.pivotX = 1 - r.pivotX;
  m.marginLeft = r.marginRight;
  m.marginRight = r.marginLeft;
  return m;
}

Box PlaceElement(const Element& e, const Box& parent, const MeasureFn& measure, bool mirror) {
  const RectPart r = mirror ? Mirrored(e.rect) : e.rect;
  // Sizing from the unmirrored rect is correct here, because width depends on the sum of the side
  // margins and mirroring merely swaps them.
  Size s = SizeIn(e, parent.w, parent.h, measure);
  Box b{0, 0, s.w, s.h};
  if (r.stretch && r.width == 0)
    b.x = parent.x + r.marginLeft + r.x;
  else
    b.x = parent.x + r.anchorX * parent.w + r.x - r.pivotX * s.w;
  if (r.stretch && r.height == 0)
    b.y = parent.y + r.marginTop + r.y;
  else
    b.y = parent.y + r.anchorY * parent.h + r.y - r.pivotY * s.h;
  return b;
}

std::vector<std::pair<Element*, Box>> PlaceChildren(const Element& parent, const Box& box,
                                                    const MeasureFn& measure, bool mirror) {
  std::vector<std::pair<Element*, Box>> out;
  if (!parent.layout) {
    for (auto& c : parent.Children())
      if (Drawn(*c))
        out.emplace_back(c.get(), PlaceElement(*c, box, measure, mirror));
    return out;
  }
  const LayoutPart& l = *parent.layout;
  Box inner{box.x + l.padding, box.y + l.padding, std::max(0.0f, box.w - 2 * l.padding),
            std::max(0.0f, box.h - 2 * l.padding)};
  float cursor = l.vertical ? inner.y : inner.x;
  for (auto& c : parent.Children()) {
    if (!Drawn(*c))
      continue;
    const RectPart r = mirror ? Mirrored(c->rect) : c->rect;
    Size s = SizeIn(*c, inner.w, inner.h, measure);
    Box b{0, 0, s.w, s.h};
    // Across the stack a child keeps its own anchoring; along it, it follows
    // the one before.
    if (l.vertical) {
      b.x = r.stretch && r.width == 0 ? inner.x + r.marginLeft
                                      : inner.x + r.anchorX * inner.w + r.x - r.pivotX * s.w;
      b.y = cursor;
      cursor += s.h + l.spacing;
    } else {
      b.y = r.stretch && r.height == 0 ? inner.y + r.marginTop
                                       : inner.y + r.anchorY * inner.h + r.y - r.pivotY * s.h;
      // A mirrored row starts at the right edge and runs leftward.
      b.x = mirror ? inner.x + inner.w - (cursor - inner.x) - s.w : cursor;
      // The cursor advances from the left even in a mirrored row. In a row 300 wide starting at 0,
      // a child 50 wide at cursor 60 lands at 300 - 60 - 50 = 190.
      cursor += s.w + l.spacing;
    }
    out.emplace_back(c.get(), b);
  }
  return out;
}

Transform Letterbox(int windowWidth, int windowHeight, int referenceWidth, int referenceHeight) {
  if (referenceWidth <= 0 || referenceHeight <= 0)
    return {};
  // The smaller ratio wins so both sides fit: a 500 x 1000 reference in a 1000 x 1000 window gets
  // scale 1 and bars of 250 left and right.
  float s = std::min(static_cast<float>(windowWidth) / static_cast<float>(referenceWidth),
                     static_cast<float>(windowHeight) / static_cast<float>(referenceHeight));
  float w = s * static_cast<float>(referenceWidth), h = s * static_cast<float>(referenceHeight);
  return Transform{(static_cast<float>(windowWidth) - w) / 2,
                   (static_cast<float>(windowHeight) - h) / 2, s, s};
}

}  // namespace qv::sdl
