/*
 * Draws a World's element tree through SDL and remembers where everything landed. Draw walks the
 * tree with DrawElement, which records commands into list_, and replays them when they differ from
 * shown_, the list of the frame before. The same walk fills targets_, rects_ and fits_, from which
 * HitTest, ScreenRect and TextFitOf answer, so their answers describe the last Draw. Styles,
 * animation progress, text fits and downloaded pictures are cached across frames and trimmed in
 * Draw. measureScale_ is set before children are placed, because the measuring callback given to
 * the layout reads it.
 */
#include "qv/engine/sdl/renderer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <SDL_image.h>
#include <spdlog/spdlog.h>

namespace qv::sdl {

namespace {

constexpr float kPi = 3.14159265358979f;

// The element's opacity multiplies the colour's own: an alpha of 200 at 0.5 becomes 100. The clamp
// matters because converting an out-of-range float to uint8_t is undefined.
SDL_Color ToSdl(Color c, float alpha) {
  return SDL_Color{c.r, c.g, c.b,
                   static_cast<uint8_t>(std::clamp(static_cast<float>(c.a) * alpha, 0.0f, 255.0f))};
}

// The factor must lie in 0..1, or a channel could pass 255 before the cast. Opacity is left as it
// was.
Color Darker(Color c, float f) {
  return Color{static_cast<uint8_t>(c.r * f), static_cast<uint8_t>(c.g * f),
               static_cast<uint8_t>(c.b * f), c.a};
}

SDL_FPoint Rotate(SDL_FPoint p, SDL_FPoint about, float degrees) {
  if (degrees == 0)
    return p;
  // Positive angles turn counter-clockwise on screen, as the scenes expect.
  float a = degrees * kPi / 180.0f, c = std::cos(a), s = std::sin(a);
  // Screen y grows downward, so the signs differ from the textbook rotation: a point 10 to the
  // right of the centre, turned by 90 degrees, ends up 10 above it.
  float dx = p.x - about.x, dy = p.y - about.y;
  return SDL_FPoint{about.x + dx * c + dy * s, about.y - dx * s + dy * c};
}

SDL_Rect Intersect(const SDL_Rect& a, const SDL_Rect& b) {
  SDL_Rect out{};
  // Rectangles that do not overlap give an empty one at a's corner, and cutting that again with
  // another clip keeps it empty.
  if (!SDL_IntersectRect(&a, &b, &out))
    out = SDL_Rect{a.x, a.y, 0, 0};
  return out;
}

// Slow at both ends: 0.25 gives about 0.16, 0.5 gives 0.5 and 1 gives 1. The input has to be
// clamped to 0..1 by the caller, as Animate does.
float Ease(float t) {
  return t * t * (3 - 2 * t);
}

}  // namespace

bool SafeAssetName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos)
    return false;
  // The comparison is made per path component, so "a/../b" is refused while "a..b" is accepted.
  for (auto& part : std::filesystem::path(name))
    if (part == "..")
      return false;
  return true;
}

std::string ResolveAsset(const AssetPaths& paths, const std::string& name,
                         const std::vector<std::string>& extensions) {
  if (!SafeAssetName(name))
    return {};
  std::vector<std::string> bases;
  // Names under "assets/" are looked up below the content root first; the assets folder is the
  // fallback for these and the sole place for other names.
  if (name.rfind("assets/", 0) == 0 && !paths.contentRoot.empty())
    bases.push_back(paths.contentRoot + "/" + name);
  bases.push_back(paths.assetsDir + "/" + name);
  // Passing an error code keeps the file checks from throwing; a path that cannot be examined
  // simply counts as no file.
  std::error_code ec;
  for (auto& b : bases) {
    if (std::filesystem::is_regular_file(b, ec))
      return b;
    // A name that already has an extension is taken literally. "icon" can be found as "icon.png",
    // but "icon.v2" is not tried with anything appended.
    if (std::filesystem::path(b).has_extension())
      continue;
    for (auto& ext : extensions)
      if (std::filesystem::is_regular_file(b + ext, ec))
        return b + ext;
  }
  return {};
}

bool InterfaceRightToLeft(World& world) {
  // The game keeps its interface language under "Language" (1 is Arabic);
  // reading the stored choice keeps the game free of any call into the
  // renderer, and a language switch shows mirrored in the very next frame.
  const auto& prefs = world.services().prefs;
  // Without a preference store, or with no stored choice, the interface runs left to right.
  return prefs && prefs->GetInt("Language", 0) == 1;
}

Renderer::Renderer(SDL_Renderer* renderer, Theme theme, AssetPaths assets)
    : sdl_(renderer), theme_(std::move(theme)), assets_(std::move(assets)) {
  text_ = std::make_unique<TextEngine>(sdl_, theme_.fonts);
  // The stored callback captures this, so it holds good only while the renderer stays at the same
  // address.
  measure_ = [this](const Element& e, float maxWidth) { return Measure(e, maxWidth); };
  SDL_SetRenderDrawBlendMode(sdl_, SDL_BLENDMODE_BLEND);
}

// Frees the picture textures made here. The SDL_Renderer is borrowed and must still exist at this
// point, since destroying it frees its textures too.
Renderer::~Renderer() {
  for (auto& [k, p] : pictures_)
    if (p.tex.texture)
      SDL_DestroyTexture(p.tex.texture);
  for (auto& [k, t] : assetTextures_)
    if (t.texture)
      SDL_DestroyTexture(t.texture);
  if (placeholder_.texture)
    SDL_DestroyTexture(placeholder_.texture);
}

// Logs each distinct message once. Drawing runs into the same missing picture frame after frame,
// and insert tells whether the text is new.
void Renderer::Report(const std::string& what) {
  if (reported_.insert(what).second)
    spdlog::error("{}", what);
}

// Returns a reference into the cache. Code that goes on to look up other styles, such as
// DrawElement and Measure, takes a copy first.
const Style& Renderer::StyleOf(const Element& e) {
  auto& c = styles_[&e];
  static const nlohmann::json kNone = nlohmann::json::object();
  const nlohmann::json& parent = e.Parent() ? e.Parent()->style : kNone;
  // Keyed by the element and checked against its style and its parent's, so
  // a new element at an old address or a changed style never looks stale.
  if (c.lastFrame == 0 || c.source != e.style || c.parentSource != parent) {
    c.source = e.style;
    c.parentSource = parent;
    c.style = theme_.Resolve(e.style, &parent);
  }
  // The extra one keeps 0 free as the mark of an entry just created, even for a lookup made before
  // the first Draw. The trimming in Draw adds the same one.
  c.lastFrame = frame_ + 1;
  return c.style;
}

void Renderer::Draw(World& world, double realSeconds) {
  ++frame_;
  list_.Reset();
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(sdl_, &w, &h);
  // A phone taller than the reference shape (20:9) gets a taller scene of the
  // same width, so nothing is letterboxed and anchors to the bottom hold; a
  // wider window (a desktop) gets bars at the sides.
  int refH = theme_.referenceHeight;
  // Comparing by multiplication in 64 bits avoids both rounding and overflow. With a reference of
  // 900 x 2000 and a window of 450 x 1100, 990000 exceeds 900000, so refH becomes 900 * 1100 / 450
  // = 2200 and the scale is 0.5 both ways.
  if (w > 0 && static_cast<int64_t>(h) * theme_.referenceWidth > static_cast<int64_t>(refH) * w)
    refH = static_cast<int>(static_cast<int64_t>(theme_.referenceWidth) * h / w);
  view_ = Letterbox(w, h, theme_.referenceWidth, refH);
  // These tables hold element pointers and are rebuilt by the walk below, so an element that was
  // not visited this frame drops out of them.
  targets_.clear();
  rects_.clear();
  fits_.clear();
  clipStack_.clear();
  frameSeconds_ = static_cast<float>(realSeconds);
  rightToLeft_ = InterfaceRightToLeft(world);

  auto lb = ToSdl(theme_.letterbox, 1);
  list_.SetDrawColor(lb.r, lb.g, lb.b, 255);
  list_.Clear();
  SDL_FRect frame{view_.ox, view_.oy, view_.sx * static_cast<float>(theme_.referenceWidth),
                  view_.sy * static_cast<float>(refH)};
  auto cl = ToSdl(theme_.clear, 1);
  list_.SetDrawColor(cl.r, cl.g, cl.b, 255);
  list_.FillRect(frame);
  // Nothing is drawn outside the phone frame.
  SDL_Rect frameClip{static_cast<int>(std::floor(frame.x)), static_cast<int>(std::floor(frame.y)),
                     static_cast<int>(std::ceil(frame.w)), static_cast<int>(std::ceil(frame.h))};
  // This stays at the bottom of the stack for the whole walk, so clips set by elements are cut by
  // the frame as well.
  clipStack_.push_back(frameClip);
  list_.SetClip(&frameClip);

  Box root{0, 0, static_cast<float>(theme_.referenceWidth), static_cast<float>(refH)};
  measureScale_ = view_.sy;
  // The persistent root comes second, so its elements lie over the scene and are hit first. The
  // two roots themselves are not drawn; their children are laid out in the full reference box.
  for (Element* top : {&world.SceneRoot(), &world.PersistentRoot()})
    for (auto& [child, box] : PlaceChildren(*top, root, measure_))
      DrawElement(*child, box, view_, 1.0f);
  list_.SetClip(nullptr);

  // A frame like the one on screen is not drawn again; on a target that
  // keeps its pixels, only where it differs from the one on screen.
  damage_.clear();
  // A full redraw is forced by invalid_, and an empty shown_ means there is nothing to compare
  // with. Otherwise the fingerprints decide.
  drew_ = invalid_ || shown_.Empty() || list_.Fingerprint() != shown_.Fingerprint();
  if (drew_ && keepsFrame_ && !invalid_ && !shown_.Empty()) {
    damage_ = list_.Damage(shown_, w, h);
    const bool whole = damage_.size() == 1 && damage_[0].x == 0 && damage_[0].y == 0 &&
                       damage_[0].w == w && damage_[0].h == h;
    if (damage_.empty()) {
      drew_ = false;  // different commands, the same pixels
    } else if (whole) {
      // Clearing damage_ while drew_ stays true stands for a full redraw, the same state the plain
      // replay below leaves behind.
      damage_.clear();
      list_.Replay(sdl_);
    } else {
      for (const SDL_Rect& area : damage_)
        list_.Replay(sdl_, area);
    }
  } else if (drew_) {
    list_.Replay(sdl_);
  }
  invalid_ = false;
  // Swapped even when nothing was replayed, as both lists then give the same pixels. The old list
  // is reset and reused by the next Draw.
  std::swap(list_, shown_);

  text_->EndFrame();
  if (frame_ % 120 == 0) {
    std::erase_if(styles_, [&](auto& kv) { return frame_ + 1 - kv.second.lastFrame > 240; });
    // Animate treats a gap of more than one frame as a fresh start, so dropping progress after
    // more than two loses nothing.
    std::erase_if(anims_, [&](auto& kv) { return frame_ - kv.second.lastFrame > 2; });
    // An element that was not reached in this frame has no rectangle, and its remembered text fit
    // goes with it.
    std::erase_if(fitMemo_, [&](auto& kv) { return !rects_.count(kv.first); });
    // A picture is kept while its handle is alive and it was drawn within the last 600 frames. The
    // texture is destroyed here because erasing the entry does not do it.
    std::erase_if(pictures_, [&](auto& kv) {
      if (!kv.second.handle.expired() && frame_ - kv.second.lastFrame < 600)
        return false;
      if (kv.second.tex.texture)
        SDL_DestroyTexture(kv.second.tex.texture);
      return true;
    });
  }
}

// Advances the element's animations by one frame and returns their combined effect. Progress lives
// in anims_ and runs from 0 to 1 per animation; flags move toward on or off, triggers run forward
// once. Call it once per element and frame, since each call adds another step.
Renderer::Effect Renderer::Animate(Element& e) {
  Effect fx;
  if (!e.animator)
    return fx;
  auto& st = anims_[&e];
  // An element skipped for a frame or more counts as newly shown, because its last frame is then
  // at least two behind.
  const bool fresh = st.lastFrame == 0 || frame_ - st.lastFrame > 1;
  if (fresh)
    st.progress.clear();  // shown again: start from its resting look
  st.lastFrame = frame_;
  // Triggers play once and hold their end until the element is hidden.
  for (auto& t : e.animator->triggers)
    if (theme_.FindAnimation(t))
      st.progress["!" + t] = 0;
  // Triggers are consumed here, including names the theme does not know. Firing one again sets its
  // progress back to 0 and restarts it.
  e.animator->triggers.clear();
  // Several animations combine: scales and opacity multiply, offsets add up. A flag at progress 0
  // still applies its "from" value, so that value is the resting look.
  auto apply = [&](const Animation& a, float p) {
    float v = a.from + (a.to - a.from) * Ease(std::clamp(p, 0.0f, 1.0f));
    if (a.property == "scaleX")
      fx.scaleX *= v;
    else if (a.property == "scaleY")
      fx.scaleY *= v;
    else if (a.property == "scale")
      fx.scaleX *= v, fx.scaleY *= v;
    else if (a.property == "offsetX")
      fx.dx += rightToLeft_ ? -v : v;  // slides go the reader's way
    else if (a.property == "offsetY")
      fx.dy += v;
    else if (a.property == "alpha")
      fx.alpha *= v;
  };
  for (auto& [name, on] : e.animator->flags) {
    const Animation* a = theme_.FindAnimation(name);
    if (!a)
      continue;
    float target = on ? 1.0f : 0.0f;
    auto it = st.progress.find(name);
    if (it == st.progress.end())
      it = st.progress.emplace(name, target).first;  // no motion on first sight
    // A duration of 0.5 s with a frame of 0.05 s gives a step of 0.1, ten frames in all. Without a
    // duration the step is 1, which jumps straight to the target.
    float step = a->seconds > 0 ? frameSeconds_ / a->seconds : 1.0f;
    // Moving from the current progress lets a flag flipped halfway turn back smoothly, and the min
    // and max stop it exactly at the target.
    it->second = target > it->second ? std::min(target, it->second + step)
                                     : std::max(target, it->second - step);
    apply(*a, it->second);
  }
  // Keys starting with "!" are triggers. The prefix keeps a trigger's progress apart from that of
  // a flag with the same name, which was handled above.
  for (auto& [key, p] : st.progress) {
    if (key.empty() || key[0] != '!')
      continue;
    const Animation* a = theme_.FindAnimation(key.substr(1));
    if (!a)
      continue;
    p = std::min(1.0f, p + (a->seconds > 0 ? frameSeconds_ / a->seconds : 1.0f));
    apply(*a, p);
  }
  return fx;
}

// Draws one element and then its subtree, later siblings over earlier ones. The box is in the
// parent's unscaled space; the parent transform carries it to the screen, and alpha brings down
// the opacity of the ancestors.
void Renderer::DrawElement(Element& e, const Box& box, const Transform& parent, float alpha) {
  // A copy, because the child lookups further down add to the same cache.
  const Style s = StyleOf(e);
  Effect fx = Animate(e);
  const float px = box.x + e.rect.pivotX * box.w, py = box.y + e.rect.pivotY * box.h;
  // Scaling happens about the pivot, so an element with pivot 0.5 grows evenly to both sides. The
  // element's own scale and the animated one multiply.
  Transform xf = parent.Shifted(fx.dx, fx.dy)
                     .ScaledAbout(px, py, e.scale.x * fx.scaleX, e.scale.y * fx.scaleY);
  Box sb = xf.Apply(box);
  SDL_FRect r{sb.x, sb.y, sb.w, sb.h};
  alpha *= s.alpha * fx.alpha;
  // Recorded before the early return, so an element faded to nothing still has a screen rectangle.
  rects_[&e] = r;
  // An opacity of 0.004 is about one step in 255. Leaving here skips the whole subtree and adds no
  // click targets, so faded-out elements do not catch clicks.
  if (alpha <= 0.004f || std::abs(xf.sx) < 1e-4f || std::abs(xf.sy) < 1e-4f)
    return;
  // Rotation is handed to the background and the image, and the wheel reads it itself. Text,
  // children and the click target keep to the unrotated box.
  const float rot = e.rotation.z;

  // A wheel with glyphs takes the place of both background and image. DrawWheel divides by the
  // number of glyphs, so this check must stay ahead of it.
  if (e.wheel && !e.wheel->glyphs.empty()) {
    DrawWheel(e, s, r, alpha);
  } else {
    DrawBackground(e, s, r, alpha, rot);
    if (e.image)
      DrawImage(e, s, r, alpha, rot);
  }
  if (e.slider)
    DrawSlider(e, s, r, alpha);
  if (e.text)
    DrawText(e, s, r, alpha);

  // What a click can land on: buttons and fields, and anything opaque that
  // hides what lies under it. Small buttons get a fingertip-sized target.
  const bool opaque = s.background.Visible() || (e.image && e.image->picture);
  if (e.button || e.input || opaque) {
    SDL_FRect hit = r;
    if (e.button || e.input) {
      // Measured at the view's scale, so an animation that shrinks a button does not shrink its
      // target. With a minimum of 48 at scale 0.5, a button 10 pixels wide gets 24, starting 7
      // further left.
      float mw = s.minWidth * view_.sx, mh = s.minHeight * view_.sy;
      if (hit.w < mw)
        hit.x -= (mw - hit.w) / 2, hit.w = mw;
      if (hit.h < mh)
        hit.y -= (mh - hit.h) / 2, hit.h = mh;
    }
    // Added before the children are visited, so they come later in the list and win in HitTest.
    // The clip is copied because the stack changes as the walk goes on.
    targets_.push_back(
        Target{&e, hit, clipStack_.empty() ? SDL_Rect{} : clipStack_.back(), !clipStack_.empty()});
  }

  const bool clips = s.clip;
  if (clips) {
    SDL_Rect mine{static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(r.y)),
                  static_cast<int>(std::ceil(r.w)), static_cast<int>(std::ceil(r.h))};
    clipStack_.push_back(clipStack_.empty() ? mine : Intersect(clipStack_.back(), mine));
    list_.SetClip(&clipStack_.back());
  }
  // Children's text is measured at this element's real scale, animation included. Measure divides
  // by the same number, so the layout still gets unscaled units.
  measureScale_ = xf.sy;
  const bool mirrored = rightToLeft_ && s.mirror;
  for (auto& [child, childBox] : PlaceChildren(e, box, measure_, mirrored)) {
    // A child that flips on its own in a right-to-left interface (a back
    // button) takes the mirrored place of a parent that keeps its order.
    if (rightToLeft_ && !mirrored && !e.layout && StyleOf(*child).flipInRtl)
      childBox = PlaceElement(*child, box, measure_, true);
    DrawElement(*child, childBox, xf, alpha);
  }
  // Has to follow the children: DrawCaret reads the rectangle of the text display and the scroll
  // offset that DrawText set. It also has to come before the clip is popped, so the caret is cut
  // like the content.
  if (focus_.field == &e)
    DrawCaret(s, alpha);
  if (clips) {
    clipStack_.pop_back();
    list_.SetClip(clipStack_.empty() ? nullptr : &clipStack_.back());
  }
}

void Renderer::FillShape(const SDL_FRect& r, float radius, Color c, float alpha, SDL_Texture* tex,
                         float rotation, const SDL_FRect* uv) {
  if (r.w <= 0 || r.h <= 0)
    return;
  SDL_Color col = ToSdl(c, alpha);
  if (col.a == 0)
    return;
  // A radius of at most half the shorter side keeps the corners from overlapping: asking for 99 on
  // a 40 x 20 shape gives 10, a pill.
  radius = std::clamp(radius, 0.0f, std::min(r.w, r.h) / 2);
  // Plain upright rectangles need no geometry. Anything rounded, turned or textured goes through
  // the fan below.
  if (radius < 0.5f && rotation == 0 && !tex) {
    list_.SetDrawColor(col.r, col.g, col.b, col.a);
    list_.FillRect(r);
    return;
  }
  // A fan around the centre: four quarter circles joined by the straight edges.
  SDL_FPoint centre{r.x + r.w / 2, r.y + r.h / 2};
  SDL_FRect t = uv ? *uv : SDL_FRect{0, 0, 1, 1};
  // The texture coordinates stay within 0..1: SDL refuses the whole shape
  // when one is outside, and the rim of a circle or a corner lands a hair
  // past an edge (x - r.x can round above r.w, cos 90 degrees is not 0).
  // Unclamped, most circle-cut avatars and round icons vanished.
  auto vertex = [&](float x, float y) {
    SDL_FPoint p = Rotate(SDL_FPoint{x, y}, centre, rotation);
    const float u = std::clamp((x - r.x) / r.w, 0.0f, 1.0f);
    const float v = std::clamp((y - r.y) / r.h, 0.0f, 1.0f);
    return SDL_Vertex{
        p, col,
        SDL_FPoint{std::clamp(t.x + t.w * u, 0.0f, 1.0f), std::clamp(t.y + t.h * v, 0.0f, 1.0f)}};
  };
  std::vector<SDL_Vertex> v;
  v.push_back(vertex(centre.x, centre.y));
  // Larger corners get more segments: radius 30 gives 10, within limits of 4 and 16. An almost
  // square corner gets 1 rather than 0, because the angle below is divided by this number.
  const int seg = radius < 0.5f ? 1 : std::clamp(static_cast<int>(radius / 3), 4, 16);
  // The centres go top right, top left, bottom left, bottom right, matching quarters that start at
  // 0, 90, 180 and 270 degrees. Changing the order of one without the other would twist the
  // outline.
  const float cx[4] = {r.x + r.w - radius, r.x + radius, r.x + radius, r.x + r.w - radius};
  const float cy[4] = {r.y + radius, r.y + radius, r.y + r.h - radius, r.y + r.h - radius};
  for (int q = 0; q < 4; ++q) {
    for (int i = 0; i <= seg; ++i) {
      float a = (static_cast<float>(q) * 90.0f +
                 90.0f * static_cast<float>(i) / static_cast<float>(seg)) *
                kPi / 180;
      // Corners from the top right, counter-clockwise in screen terms.
      v.push_back(vertex(cx[q] + radius * std::cos(a), cy[q] - radius * std::sin(a)));
    }
  }
  std::vector<int> idx;
  const int n = static_cast<int>(v.size());
  // Each rim point forms a triangle with the centre and the next one, and the last wraps round to
  // point 1 to close the shape. With 4 segments there are 1 + 4 * 5 = 21 vertices and 20
  // triangles.
  for (int i = 1; i < n; ++i) {
    idx.push_back(0);
    idx.push_back(i);
    idx.push_back(i + 1 < n ? i + 1 : 1);
  }
  list_.Geometry(tex, v.data(), n, idx.data(), static_cast<int>(idx.size()));
}

void Renderer::DrawBackground(const Element& e, const Style& s, const SDL_FRect& r, float alpha,
                              float rot) {
  Color bg = s.background;
  // Disabled wins over pressed. Where the style gives no colour for the state, one is derived from
  // the normal background: half the opacity, or a darker shade.
  if (e.button && !e.button->interactable) {
    bg = s.disabledBackground.Visible() ? s.disabledBackground
                                        : Color{bg.r, bg.g, bg.b, static_cast<uint8_t>(bg.a / 2)};
  } else if (e.button && pressed_ == &e) {
    bg = s.pressedBackground.Visible() ? s.pressedBackground : Darker(bg, 0.82f);
  }
  const float radius = s.circle ? std::min(r.w, r.h) / 2 : s.radius * view_.sx;
  // The shadow is the same shape moved vertically and drawn first, so the background covers all
  // but its edge. Without a visible background there is none.
  if (s.shadow.Visible() && s.shadowOffset != 0 && bg.Visible()) {
    float off = s.shadowOffset * view_.sy;
    FillShape(SDL_FRect{r.x, r.y + off, r.w, r.h}, radius, s.shadow, alpha, nullptr, rot);
  }
  // The border is a full shape with a smaller one laid over it. Without a background the clear
  // colour fills the inside, as the border colour would otherwise cover it. Reducing the radius by
  // the border width keeps the rim even: 12 outside with a border of 2 gives 10 inside.
  if (s.border.Visible() && s.borderWidth > 0) {
    float bw = s.borderWidth * view_.sx;
    FillShape(r, radius, s.border, alpha, nullptr, rot);
    FillShape(SDL_FRect{r.x + bw, r.y + bw, r.w - 2 * bw, r.h - 2 * bw},
              std::max(0.0f, radius - bw), bg.Visible() ? bg : theme_.clear, alpha, nullptr, rot);
    return;
  }
  if (bg.Visible())
    FillShape(r, radius, bg, alpha, nullptr, rot);
}

void Renderer::DrawImage(const Element& e, const Style& s, const SDL_FRect& r, float alpha,
                         float rot) {
  if (!e.image->picture)
    return;
  Texture t = PictureTexture(e.image->picture);
  if (!t.texture)
    return;
  SDL_FRect dst = r;
  if (s.preserveAspect && t.w > 0 && t.h > 0) {
    // The smaller ratio fits the whole picture in: 100 x 50 in a 200 x 200 box gives k = 2, so 200
    // x 100, centred 50 from the top.
    float k = std::min(r.w / static_cast<float>(t.w), r.h / static_cast<float>(t.h));
    dst = SDL_FRect{r.x + (r.w - t.w * k) / 2, r.y + (r.h - t.h * k) / 2, t.w * k, t.h * k};
  }
  // The disabled tint multiplies the normal one channel by channel, with 255 as neutral: 200 with
  // 128 becomes 100.
  Color tint = s.tint;
  if (e.button && !e.button->interactable)
    tint = Color{static_cast<uint8_t>(tint.r * s.disabledTint.r / 255),
                 static_cast<uint8_t>(tint.g * s.disabledTint.g / 255),
                 static_cast<uint8_t>(tint.b * s.disabledTint.b / 255),
                 static_cast<uint8_t>(tint.a * s.disabledTint.a / 255)};
  else if (e.button && pressed_ == &e)
    tint = Darker(tint, 0.8f);
  const float radius = s.circle ? std::min(dst.w, dst.h) / 2 : s.radius * view_.sx;
  const bool flip = rightToLeft_ && s.flipInRtl;
  // An icon kept in its own proportions brings its own outline and is
  // copied whole; a picture cut to a circle or rounded corners (an avatar)
  // is drawn as a textured shape.
  if ((radius >= 0.5f && !s.preserveAspect) || rot != 0) {
    const SDL_FRect mirrorUv{1, 0, -1, 1};  // u runs from the right edge
    FillShape(dst, radius, tint, alpha, t.texture, rot, flip ? &mirrorUv : nullptr);
    return;
  }
  // SDL keeps these values on the texture, and several elements may share one, so they are set
  // again ahead of each copy. The shaped path above carries the tint in its vertices.
  list_.TextureColorMod(t.texture, tint.r, tint.g, tint.b);
  list_.TextureAlphaMod(t.texture, ToSdl(tint, alpha).a);
  if (flip)
    list_.CopyEx(t.texture, dst, 0, SDL_FLIP_HORIZONTAL);
  else
    list_.Copy(t.texture, dst);
}

void Renderer::DrawSlider(const Element& e, const Style& s, const SDL_FRect& r, float alpha) {
  const SliderPart& sl = *e.slider;
  float range = sl.max - sl.min;
  // The value's place in the range, so 15 between 10 and 20 is 0.5. A range that is empty or
  // reversed shows as an empty track instead of dividing by zero.
  float t = range > 0 ? std::clamp((sl.value - sl.min) / range, 0.0f, 1.0f) : 0.0f;
  float radius = std::min(s.radius * view_.sx, r.h / 2);
  FillShape(r, radius, s.track, alpha);
  float fw = r.w * t;
  // Less than a pixel of fill is left out.
  if (fw < 1)
    return;
  SDL_FRect f{s.fillFromRight ? r.x + r.w - fw : r.x, r.y, fw, r.h};
  FillShape(f, std::min(radius, fw / 2), s.fill, alpha);
}

void Renderer::DrawWheel(const Element& e, const Style& s, const SDL_FRect& r, float alpha) {
  const std::vector<std::string>& glyphs = e.wheel->glyphs;
  const int n = static_cast<int>(glyphs.size());
  SDL_FPoint c{r.x + r.w / 2, r.y + r.h / 2};
  const float radius = std::min(r.w, r.h) / 2;
  const float turn = e.rotation.z;
  const float sector = 360.0f / static_cast<float>(n);
  if (s.border.Visible())
    FillShape(SDL_FRect{c.x - radius, c.y - radius, 2 * radius, 2 * radius}, radius, s.border,
              alpha);
  const float inner = radius - (s.border.Visible() ? s.borderWidth * view_.sx : 0);
  // Letter k sits k sectors clockwise from the top of the wheel at rest, so
  // turning the wheel counter-clockwise by k sectors brings it to the pointer.
  auto at = [&](float clockwiseDegrees, float dist) {
    // A positive turn is counter-clockwise, hence the minus. On a wheel of four, letter 1 rests at
    // 90 degrees; with a turn of 90 the angle is 0, which is straight up.
    float a = (clockwiseDegrees - turn) * kPi / 180.0f;
    return SDL_FPoint{c.x + dist * std::sin(a), c.y - dist * std::cos(a)};
  };
  std::vector<SDL_Vertex> v;
  std::vector<int> idx;
  for (int k = 0; k < n; ++k) {
    SDL_Color col = ToSdl(k % 2 ? s.sectorB : s.sectorA, alpha);
    // Each sector brings its own centre vertex, because colour is stored per vertex and
    // neighbouring sectors differ.
    int base = static_cast<int>(v.size());
    v.push_back(SDL_Vertex{c, col, {0, 0}});
    const int seg = 4;
    for (int i = 0; i <= seg; ++i) {
      // Starting half a sector early puts the letter in the middle: with sectors of 90 degrees,
      // the first runs from -45 to 45.
      float deg = (static_cast<float>(k) - 0.5f + static_cast<float>(i) / seg) * sector;
      v.push_back(SDL_Vertex{at(deg, inner), col, {0, 0}});
    }
    for (int i = 0; i < seg; ++i) {
      idx.push_back(base);
      idx.push_back(base + 1 + i);
      idx.push_back(base + 2 + i);
    }
  }
  list_.Geometry(nullptr, v.data(), static_cast<int>(v.size()), idx.data(),
                 static_cast<int>(idx.size()));
  TextRequest req;
  // Scales the font by the drawn height over the declared height, so letters follow the element's
  // animation. Size 40 at view scale 0.5, declared 400 high and drawn at 240 pixels, gives 40 *
  // 0.5 * 240 / 200 = 24.
  req.pixelSize = std::max(6, static_cast<int>(s.fontSize * view_.sy * std::abs(r.h) /
                                               std::max(1.0f, e.rect.height * view_.sy)));
  req.bold = true;
  req.rtl = e.wheel->rightToLeft;
  // Each letter keeps to its own sector: the wide ones (س ش ص ض on a wheel
  // of 28) would otherwise run into their neighbours.
  const float arc = 2.0f * kPi * inner * 0.8f / static_cast<float>(n);
  int widest = 0;
  // The first pass over the letters looks for the widest, so that all of them can share one size.
  for (int k = 0; k < n; ++k) {
    req.text = glyphs[k];
    widest = std::max(widest, text_->Render(req).width);
  }
  // Shrinks in proportion to the excess: a widest letter of 30 on an arc of 20 may take 18, so
  // size 20 becomes 12. The floor of 6 holds even if the letters then still touch.
  if (static_cast<float>(widest) > arc * 0.9f) {
    req.pixelSize = std::max(6, static_cast<int>(static_cast<float>(req.pixelSize) * arc * 0.9f /
                                                 static_cast<float>(widest)));
  }
  for (int k = 0; k < n; ++k) {
    req.text = glyphs[k];
    const TextImage& img = text_->Render(req);
    if (!img.texture)
      continue;
    SDL_FPoint p = at(static_cast<float>(k) * sector, inner * 0.8f);
    SDL_FRect dst{p.x - img.width / 2.0f, p.y - img.height / 2.0f, static_cast<float>(img.width),
                  static_cast<float>(img.height)};
    SDL_Color tc = ToSdl(s.wheelText, alpha);
    list_.TextureColorMod(img.texture, tc.r, tc.g, tc.b);
    list_.TextureAlphaMod(img.texture, tc.a);
    // SDL turns a copy clockwise for positive angles, the opposite of the wheel's own rotation, so
    // the turn is subtracted and each letter stands upright along its sector.
    list_.CopyEx(img.texture, dst, static_cast<double>(k) * sector - turn);
  }
  // The hub and the pointer stay still while the wheel turns.
  float hub = radius * 0.42f;
  FillShape(SDL_FRect{c.x - hub, c.y - hub, 2 * hub, 2 * hub}, hub,
            s.background.Visible() ? s.background : s.sectorB, alpha);
  SDL_Color pc = ToSdl(s.wheelText, alpha);
  // The pointer straddles the top edge with its tip inside: at radius 100 it runs from 5.4 above
  // the edge to 12.6 below.
  float pw = radius * 0.09f;
  SDL_Vertex tri[3] = {{{c.x - pw, r.y - pw * 0.6f}, pc, {0, 0}},
                       {{c.x + pw, r.y - pw * 0.6f}, pc, {0, 0}},
                       {{c.x, r.y + pw * 1.4f}, pc, {0, 0}}};
  list_.Geometry(nullptr, tri, 3, nullptr, 0);
}

// Builds the request that measuring, drawing and the caret share, so the three agree on font size
// and alignment. The box width is in pixels, and 0 asks for unwrapped text.
TextRequest Renderer::TextRequestFor(const Element& e, const Style& s, float boxWidthPx) {
  TextRequest req;
  req.text = e.text ? e.text->value : std::string{};
  req.rtl = e.text && e.text->rtl;
  req.bold = s.bold;
  req.pixelSize = std::max(4, static_cast<int>(std::lround(s.fontSize * measureScale_)));
  req.align = s.alignSet ? s.align : (req.rtl ? HAlign::Right : HAlign::Left);
  // Arabic goes right unless the designer centred it.
  if (req.rtl && s.alignSet && s.align == HAlign::Left && !e.style.contains("align"))
    req.align = HAlign::Right;
  // In a mirrored container a left-aligned text (a player's Latin name) keeps
  // to the side its neighbours moved to, unless the element itself chose.
  if (!req.rtl && req.align == HAlign::Left && !e.style.contains("align") && rightToLeft_ &&
      e.Parent() && StyleOf(*e.Parent()).mirror)
    req.align = HAlign::Right;
  float pad = 2 * s.padding * measureScale_;
  // A wrap width of 0 means a single run without wrapping. Padding comes off both sides: 8 at
  // scale 1.5 leaves 276 of a 300 pixel box.
  req.wrapWidth = s.wrap && boxWidthPx > pad ? static_cast<int>(boxWidthPx - pad) : 0;
  req.lineSpacing = s.lineSpacing;
  return req;
}

std::pair<float, float> Renderer::Measure(const Element& e, float maxWidth) {
  if (!e.text || e.text->value.empty() || measureScale_ <= 0)
    return {0, 0};
  const Style s = StyleOf(e);  // a copy: looking up the parent may rehash
  TextRequest req = TextRequestFor(e, s, maxWidth * measureScale_);
  const TextImage& img = text_->Render(req);
  // Back from pixels to layout units: at scale 2, an image 100 wide with padding 4 reports 50 + 8
  // = 58. The padding is added because the drawing takes it off again.
  return {(static_cast<float>(img.width) / measureScale_) + 2 * s.padding,
          (static_cast<float>(img.height) / measureScale_) + 2 * s.padding};
}

// Changes the request until its text fits the padded box, first by a smaller font, then by cutting
// a single line short. The request is updated in place, and the returned TextFit tells what was
// done to it.
Renderer::TextFit Renderer::Fit(const Element& e, TextRequest& req, const Style& s,
                                const SDL_FRect& box) {
  const float pad = s.padding * measureScale_;
  const float w = box.w - 2 * pad, h = box.h - 2 * pad;
  auto& memo = fitMemo_[&e];
  // Fitting may render a text many times, so the result is reused as long as the incoming request
  // and the box are unchanged. The comparison uses the request as it came in, before any
  // shrinking.
  if (memo.in == req && memo.w == w && memo.h == h) {
    req = memo.out;
    return memo.fit;
  }
  memo.in = req;
  memo.w = w;
  memo.h = h;
  TextFit fit;
  const int base = req.pixelSize;
  const int smallest = std::max(4, static_cast<int>(std::lround(base * s.minFontScale)));
  // A box lower than 1.8 line heights has no room for a second line and is treated as single-line
  // even if the style wraps. At a line height of 20 the limit is 36.
  fit.singleLine =
      !s.wrap || h < 1.8f * static_cast<float>(text_->LineHeight(base, req.bold, req.rtl));
  if (fit.singleLine)
    req.wrapWidth = 0;
  // A text inside a clipping container scrolls there (the credits): it may
  // be taller than its box, only its width is kept.
  bool scrolls = false;
  for (const Element* up = e.Parent(); up && !scrolls; up = up->Parent())
    scrolls = StyleOf(*up).clip;
  if (scrolls && !fit.singleLine) {
    memo.out = req;
    memo.fit = fit;
    return fit;
  }
  // One pixel of slack absorbs rounding. Height is not checked for a single line.
  auto fits = [&](const TextImage& img) {
    return static_cast<float>(img.width) <= w + 1 &&
           (fit.singleLine || static_cast<float>(img.height) <= h + 1);
  };
  if (w > 0) {
    const TextImage* img = &text_->Render(req);
    while (!fits(*img) && req.pixelSize > smallest) {
      // Straight to the size that should fit, then a step at a time.
      float k = static_cast<float>(img->width) > w ? w / static_cast<float>(img->width) : 0.92f;
      // Wrapped text that gets smaller also needs fewer lines, so its height falls roughly with
      // the square of the size: 200 high in a box of 100 gives a factor of about 0.71, not 0.5.
      if (!fit.singleLine && static_cast<float>(img->height) > h)
        k = std::min(k, std::sqrt(h / static_cast<float>(img->height)));
      int next =
          std::min(req.pixelSize - 1, static_cast<int>(static_cast<float>(req.pixelSize) * k));
      // The size drops by at least one per round and stops at the smallest, which guarantees the
      // loop ends.
      req.pixelSize = std::max(smallest, next);
      img = &text_->Render(req);
      fit.shrunk = true;
    }
    if (!fits(*img) && fit.singleLine) {
      // Still too long at the smallest size: as much as fits, then "...".
      const std::u32string all = DecodeUtf8(req.text);
      TextRequest cut = req;
      size_t lo = 0, hi = all.size();
      // Binary search for the longest prefix that fits with the ellipsis. mid rounds up, or lo =
      // mid would stall when the two are one apart. Cutting decoded characters rather than bytes
      // keeps UTF-8 sequences whole, and if nothing fits, the ellipsis stands alone.
      while (lo < hi) {
        size_t mid = (lo + hi + 1) / 2;
        cut.text = EncodeUtf8(all.substr(0, mid)) + "\u2026";
        if (static_cast<float>(text_->Render(cut).width) <= w + 1)
          lo = mid;
        else
          hi = mid - 1;
      }
      std::u32string kept = all.substr(0, lo);
      while (!kept.empty() && kept.back() == U' ')
        kept.pop_back();
      req.text = EncodeUtf8(kept) + "\u2026";
      fit.ellipsized = true;
      img = &text_->Render(req);
    }
    // True when even the smallest size, or the bare ellipsis, is too big.
    fit.overflows = !fits(*img);
  }
  memo.out = req;
  memo.fit = fit;
  return fit;
}

void Renderer::DrawText(const Element& e, const Style& s, const SDL_FRect& r, float alpha) {
  if (e.text->value.empty())
    return;
  TextRequest req = TextRequestFor(e, s, r.w);
  // The text of the field being typed in scrolls with the caret instead of
  // shrinking under the player's fingers.
  const Element* field = e.Parent();
  const bool typing =
      focus_.field && field == focus_.field && field->input && field->input->textDisplay == &e;
  TextFit fit;
  if (typing) {
    req.wrapWidth = 0;
    fit.singleLine = true;
  } else {
    fit = Fit(e, req, s, r);
  }
  Color color = s.textColor;
  // A disabled button greys the text anywhere beneath it, not just its direct label.
  for (const Element* a = &e; a; a = a->Parent())
    if (a->button && !a->button->interactable) {
      color = s.disabledTextColor;
      break;
    }
  if (!text_->HasFonts()) {
    // Without any face the text still shows where it would be.
    Report("no font could be opened; texts are drawn as boxes");
    SDL_FRect box{r.x + 2, r.y + 2, r.w - 4, r.h - 4};
    list_.SetDrawColor(255, 0, 255, 255);
    list_.DrawRect(box);
    return;
  }
  const TextImage& img = text_->Render(req);
  if (!img.texture)
    return;
  float pad = s.padding * measureScale_;
  float w = static_cast<float>(img.width), h = static_cast<float>(img.height);
  float x = req.align == HAlign::Left    ? r.x + pad
            : req.align == HAlign::Right ? r.x + r.w - pad - w
                                         : r.x + (r.w - w) / 2;
  if (typing) {
    // DrawCaret uses this offset later in the same frame, so it is reset even when the text fits.
    scroll_ = 0;
    const float room = r.w - 2 * pad;
    if (w > room) {
      const float caret =
          static_cast<float>(text_->PrefixWidth(req, std::min(focus_.caret, req.text.size())));
      // Scrolls just far enough to keep the caret inside: with a text of 300, room for 200 and the
      // caret at 250, the offset is 50. The upper limit of 100 leaves no gap after the end of the
      // text.
      scroll_ = std::clamp(caret - room, 0.0f, w - room);
      x = req.rtl ? r.x + r.w - pad - w + scroll_ : r.x + pad - scroll_;
    }
  }
  float y = s.valign == VAlign::Top      ? r.y + pad
            : s.valign == VAlign::Bottom ? r.y + r.h - pad - h
                                         : r.y + (r.h - h) / 2;
  // Whole pixels, as the image is copied at its own size and a fractional position could blur it.
  SDL_FRect dst{std::round(x), std::round(y), w, h};
  fit.drawn = dst;
  fit.lines = std::max(1, img.lines);
  fits_[&e] = fit;
  SDL_Color c = ToSdl(color, alpha);
  list_.TextureColorMod(img.texture, c.r, c.g, c.b);
  list_.TextureAlphaMod(img.texture, c.a);
  if (typing) {
    // Only the field's own box shows the scrolled text.
    SDL_Rect clip{static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(r.y)),
                  static_cast<int>(std::ceil(r.w)), static_cast<int>(std::ceil(r.h))};
    // The field's box is cut with the current clip, so a field half scrolled out of a list does
    // not draw outside it. The enclosing clip is restored after the copy.
    if (!clipStack_.empty())
      clip = Intersect(clipStack_.back(), clip);
    list_.SetClip(&clip);
    list_.Copy(img.texture, dst);
    list_.SetClip(clipStack_.empty() ? nullptr : &clipStack_.back());
    return;
  }
  list_.Copy(img.texture, dst);
}

// Empty for an element whose text was not drawn in the last frame, for instance because the text
// was empty or no font was available.
std::optional<Renderer::TextFit> Renderer::TextFitOf(const Element* e) const {
  auto it = fits_.find(e);
  if (it == fits_.end())
    return std::nullopt;
  return it->second;
}

void Renderer::DrawCaret(const Style& fieldStyle, float alpha) {
  Element* field = focus_.field;
  if (!field || !field->input)
    return;
  // A field without a separate text element stands in for its own display.
  Element* display = field->input->textDisplay ? field->input->textDisplay : field;
  auto it = rects_.find(display);
  if (it == rects_.end())
    return;
  const SDL_FRect r = it->second;
  const Style s = display->text ? StyleOf(*display) : fieldStyle;
  TextRequest req = TextRequestFor(*display, s, 0);
  // Positions are measured along the input's own text, unwrapped, as DrawText does while typing.
  req.text = field->input->text;
  req.wrapWidth = 0;
  const float pad = s.padding * measureScale_;
  const float total = static_cast<float>(text_->PrefixWidth(req, req.text.size()));
  // The same test as in DrawText, so that text and caret agree on whether scroll_ applies.
  const bool scrolled = total > r.w - 2 * pad;
  auto xAt = [&](size_t bytes) {
    float pre = static_cast<float>(text_->PrefixWidth(req, bytes));
    // Right-to-left text grows leftward from the right edge; a text wider
    // than its field is scrolled as DrawText scrolled it.
    if (req.rtl)
      return (scrolled                      ? r.x + r.w - pad + scroll_
              : req.align == HAlign::Center ? r.x + (r.w + total) / 2
                                            : r.x + r.w - pad) -
             pre;
    // With the field at 100, padding 10, a scroll of 50 and 250 pixels before the caret, x is 310,
    // the inner right edge of a field 220 wide.
    float left = scrolled                     ? r.x + pad - scroll_
                 : req.align == HAlign::Left  ? r.x + pad
                 : req.align == HAlign::Right ? r.x + r.w - pad - total
                                              : r.x + (r.w - total) / 2;
    return left + pre;
  };
  const float lineH = static_cast<float>(text_->LineHeight(req.pixelSize, req.bold, req.rtl));
  const float top = r.y + (r.h - lineH) / 2;
  if (focus_.selectionEnd > focus_.selectionStart) {
    float a = xAt(focus_.selectionStart), b = xAt(focus_.selectionEnd);
    // In right-to-left text the end lies to the left of the start, so the edges are sorted first.
    SDL_FRect sel{std::min(a, b), top, std::abs(b - a), lineH};
    FillShape(sel, 0, s.selection, alpha);
  }
  float x = xAt(focus_.caret);
  if (!focus_.composition.empty()) {
    // The input method's text waits, underlined, where it will go.
    TextRequest comp = req;
    comp.text = focus_.composition;
    const TextImage& img = text_->Render(comp);
    if (img.texture) {
      SDL_FRect dst{req.rtl ? x - img.width : x, top, static_cast<float>(img.width),
                    static_cast<float>(img.height)};
      SDL_Color c = ToSdl(s.textColor, alpha * 0.7f);
      list_.TextureColorMod(img.texture, c.r, c.g, c.b);
      list_.TextureAlphaMod(img.texture, c.a);
      list_.Copy(img.texture, dst);
      FillShape(SDL_FRect{dst.x, top + lineH - 2, dst.w, 2}, 0, s.textColor, alpha);
      // The caret moves past the pending text, to the left of it in right-to-left writing.
      x = req.rtl ? dst.x : dst.x + dst.w;
    }
  }
  if (focus_.caretVisible)
    FillShape(SDL_FRect{x - 1, top, std::max(2.0f, 3 * view_.sx), lineH}, 0, fieldStyle.caret,
              alpha);
}

Renderer::Texture Renderer::Placeholder() {
  if (placeholder_.texture)
    return placeholder_;
  // Magenta and grey squares: nobody mistakes it for art.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!s)
    return {};
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      bool on = ((x / 16) + (y / 16)) % 2 == 0;
      // The pitch is in bytes and may include padding, so the row step is pitch / 4 pixels rather
      // than the width.
      auto* px = static_cast<uint32_t*>(s->pixels) + y * (s->pitch / 4) + x;
      *px = on ? SDL_MapRGBA(s->format, 230, 0, 180, 255) : SDL_MapRGBA(s->format, 90, 90, 90, 255);
    }
  placeholder_.texture = SDL_CreateTextureFromSurface(sdl_, s);
  TagTexture(placeholder_.texture);
  placeholder_.w = 64;
  placeholder_.h = 64;
  SDL_FreeSurface(s);
  return placeholder_;
}

// Returns the picture for an asset name, or the placeholder if it cannot be had. The optional flag
// tells the caller which of the two it got.
Renderer::Texture Renderer::AssetTexture(const std::string& name, bool* missing) {
  if (auto it = assetTextures_.find(name); it != assetTextures_.end()) {
    if (missing)
      *missing = it->second.texture == nullptr;
    return it->second.texture ? it->second : Placeholder();
  }
  Texture t;
  std::string path = ResolveAsset(assets_, name, {".png", ".jpg"});
  if (path.empty()) {
    const bool fromRoot = name.rfind("assets/", 0) == 0 && !assets_.contentRoot.empty();
    Report(SafeAssetName(name)
               ? "picture missing: " + (fromRoot ? assets_.contentRoot : assets_.assetsDir) + "/" +
                     name
               : "picture name refused (outside the assets): " + name);
  } else if (SDL_Surface* s = IMG_Load(path.c_str())) {
    t.texture = SDL_CreateTextureFromSurface(sdl_, s);
    TagTexture(t.texture);
    t.w = s->w;
    t.h = s->h;
    SDL_FreeSurface(s);
  } else {
    Report("picture unreadable: " + path + " (" + IMG_GetError() + ")");
  }
  if (t.texture)
    SDL_SetTextureBlendMode(t.texture, SDL_BLENDMODE_BLEND);
  // Failures are stored as well, with a null texture, so a missing file is not searched for again
  // in each frame.
  assetTextures_[name] = t;
  if (missing)
    *missing = t.texture == nullptr;
  return t.texture ? t : Placeholder();
}

Renderer::Texture Renderer::PictureTexture(const Picture& p) {
  // Without downloaded bytes the picture is an asset by name. With neither, the empty texture
  // makes DrawImage draw nothing.
  if (p->bytes.empty())
    return p->asset.empty() ? Texture{} : AssetTexture(p->asset, nullptr);
  // Downloaded pictures are cached by handle; a handle that died and whose
  // address came back is a different picture.
  auto it = pictures_.find(p.get());
  // The entry holds a weak handle, so the cache does not keep pictures alive. If it no longer
  // leads to this very picture, the old texture is released before a new one is made.
  if (it != pictures_.end() && it->second.handle.lock() != p) {
    if (it->second.tex.texture)
      SDL_DestroyTexture(it->second.tex.texture);
    pictures_.erase(it);
    it = pictures_.end();
  }
  if (it == pictures_.end()) {
    PictureEntry entry{p, {}, frame_};
    // SDL reads straight from these bytes without copying them, and p keeps them alive through the
    // decoding. The 1 given to IMG_Load_RW makes it close the stream.
    SDL_RWops* rw = SDL_RWFromConstMem(p->bytes.data(), static_cast<int>(p->bytes.size()));
    if (SDL_Surface* s = rw ? IMG_Load_RW(rw, 1) : nullptr) {
      entry.tex.texture = SDL_CreateTextureFromSurface(sdl_, s);
      TagTexture(entry.tex.texture);
      entry.tex.w = s->w;
      entry.tex.h = s->h;
      SDL_FreeSurface(s);
      if (entry.tex.texture)
        SDL_SetTextureBlendMode(entry.tex.texture, SDL_BLENDMODE_BLEND);
    } else {
      Report("picture from " + (p->source.empty() ? std::string("a download") : p->source) +
             " is not an image; showing the default picture");
    }
    // Stored even if decoding failed, so bad bytes are decoded and reported once, not in each
    // frame.
    it = pictures_.emplace(p.get(), std::move(entry)).first;
  }
  it->second.lastFrame = frame_;
  if (it->second.tex.texture)
    return it->second.tex;
  // Bytes that are no picture: the player sees the default one.
  return AssetTexture("assets/default_picture.png", nullptr);
}

Element* Renderer::HitTest(float x, float y) const {
  // Targets are in drawing order, so searching from the back finds the topmost one first.
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    if (it->clipped) {
      SDL_Point pt{static_cast<int>(x), static_cast<int>(y)};
      if (!SDL_PointInRect(&pt, &it->clip))
        continue;
    }
    const SDL_FRect& r = it->rect;
    // The right and bottom edges do not count, so two buttons side by side never both claim the
    // pixel between them.
    if (x < r.x || y < r.y || x >= r.x + r.w || y >= r.y + r.h)
      continue;
    // A hit on a picture or panel inside a button counts for the nearest button or field above it
    // in the tree.
    for (Element* e = it->element; e; e = e->Parent())
      if (e->button || e->input)
        return e;
    return it->element;  // something opaque that is not clickable
  }
  return nullptr;
}

// Empty for an element the last Draw did not reach, such as one that is inactive or sits under a
// faded-out parent. The rectangle is the drawn one, without the enlargement used for clicks.
std::optional<SDL_FRect> Renderer::ScreenRect(const Element* e) const {
  auto it = rects_.find(e);
  if (it == rects_.end())
    return std::nullopt;
  return it->second;
}

}  // namespace qv::sdl
