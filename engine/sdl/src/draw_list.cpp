/*
 * Records a frame's drawing calls as a list of commands, compares two such lists and plays one
 * into an SDL renderer, whole or within one rectangle. Each recording method builds a command and
 * passes it to Add, which hashes it; AddDraw then follows colour, clip and texture mods, and gives
 * every draw that can show a key and bounds. Damage pairs the keys of two frames to find the
 * rectangles that differ, and the second Replay repaints one such rectangle. Reset must come
 * before a new recording, or state left from the last frame would enter the new keys. Textures are
 * held as bare pointers and must live as long as the list may be replayed.
 */
#include "qv/engine/sdl/draw_list.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <spdlog/spdlog.h>

namespace qv::sdl {

namespace {

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Serial(SDL_Texture* texture) {
  if (texture == nullptr)
    return 0;
  // The tag is preferred to the address because a new texture may get the address of a destroyed
  // one and would then pass for it. Flipping the top bit keeps addresses apart from tags, which
  // count up from 1.
  auto tag = reinterpret_cast<uintptr_t>(SDL_GetTextureUserData(texture));
  // An untagged texture is known by its address.
  return tag != 0 ? tag : reinterpret_cast<uintptr_t>(texture) ^ (uint64_t{1} << 63);
}

}  // namespace

// Each call gives a fresh number, so tagging a texture again makes every draw of it count as
// changed. That suits a texture whose pixels were replaced.
void TagTexture(SDL_Texture* texture) {
  static std::atomic<uintptr_t> next{1};
  if (texture != nullptr)
    SDL_SetTextureUserData(texture, reinterpret_cast<void*>(next.fetch_add(1)));
}

void DrawList::Reset() {
  commands_.clear();
  bounds_.clear();
  draws_.clear();
  vertices_.clear();
  indices_.clear();
  hash_ = kFnvOffset;
  color_ = SDL_Color{};
  clipped_ = false;
  clip_ = SDL_Rect{};
  mods_.clear();
}

namespace {

// Hashes raw bytes, so callers pass single fields or arrays without padding; padding bytes could
// differ between equal values.
void Mix(uint64_t& h, const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
}

// Everything a draw covers, a pixel's rounding and a turn's reach included.
constexpr int kPad = 2;
// Stands for a clear, which has no rectangle of its own. The corners lie at plus and minus 2^24,
// so adding position and size stays well within an int.
constexpr SDL_Rect kEverywhere{-(1 << 24), -(1 << 24), 1 << 25, 1 << 25};

// Rounds outward, then pads: x from 10.3 to 20.2 gives left 10 - 2 = 8 and width 21 + 2 - 8 = 15.
SDL_Rect Around(float x0, float y0, float x1, float y1) {
  const int left = static_cast<int>(std::floor(x0)) - kPad;
  const int top = static_cast<int>(std::floor(y0)) - kPad;
  return SDL_Rect{left, top, static_cast<int>(std::ceil(x1)) + kPad - left,
                  static_cast<int>(std::ceil(y1)) + kPad - top};
}

// Rectangles that only share an edge do not meet: one spanning x 0 to 10 and one starting at 10
// fail the strict comparison.
bool Meet(const SDL_Rect& a, const SDL_Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

bool Within(const SDL_Rect& inner, const SDL_Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
         inner.y + inner.h <= outer.y + outer.h;
}

SDL_Rect Union(const SDL_Rect& a, const SDL_Rect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  return SDL_Rect{x0, y0, std::max(a.x + a.w, b.x + b.w) - x0, std::max(a.y + a.h, b.y + b.h) - y0};
}

// Widened before the multiplication, so a large rectangle does not overflow an int.
int64_t Area(const SDL_Rect& r) {
  return static_cast<int64_t>(r.w) * r.h;
}

}  // namespace

// The vertices and indices of a shape must already be stored when this runs, since they are hashed
// from there. Their contents are hashed but not their offsets, so the same shape keeps its hash
// when other shapes are recorded before it.
void DrawList::Add(const Command& c) {
  // Field by field: the padding between them holds nothing to compare.
  uint64_t h = kFnvOffset;
  const uint64_t serial = Serial(c.texture);
  qv::sdl::Mix(h, &c.op, sizeof c.op);
  qv::sdl::Mix(h, &serial, sizeof serial);
  qv::sdl::Mix(h, &c.color, sizeof c.color);
  qv::sdl::Mix(h, &c.rect, sizeof c.rect);
  qv::sdl::Mix(h, &c.clip, sizeof c.clip);
  qv::sdl::Mix(h, &c.angle, sizeof c.angle);
  qv::sdl::Mix(h, &c.flip, sizeof c.flip);
  for (uint32_t i = c.first; i < c.first + c.count; ++i) {
    const SDL_Vertex& v = vertices_[i];
    qv::sdl::Mix(h, &v.position, sizeof v.position);
    qv::sdl::Mix(h, &v.color, sizeof v.color);
    qv::sdl::Mix(h, &v.tex_coord, sizeof v.tex_coord);
  }
  qv::sdl::Mix(h, indices_.data() + c.firstIndex, sizeof(int) * c.indexCount);
  qv::sdl::Mix(hash_, &h, sizeof h);
  commands_.push_back(c);
  // One entry per command, at the same index, as the area Replay relies on. It stays empty for
  // state changes and for draws that cannot show; AddDraw fills in the rest.
  bounds_.push_back(SDL_Rect{});
  AddDraw(c, h);
}

// Keeps the state a draw depends on, and for a draw its key and bounds.
void DrawList::AddDraw(const Command& c, uint64_t hash) {
  const uint64_t serial = Serial(c.texture);
  // Finds or adds the packed mods of this texture: red in the top byte, then green, blue and
  // alpha. A texture not yet modulated in this list counts as 0xffffffff. A colour mod of 170,
  // 170, 170 and then an alpha of 178 give 0xAAAAAAB2, each call leaving the other's bits alone.
  auto mods = [&]() -> uint32_t& {
    for (auto& [t, m] : mods_)
      if (t == serial)
        return m;
    return mods_.emplace_back(serial, 0xffffffffu).second;
  };
  SDL_Rect b{};
  bool whole = false;
  switch (c.op) {
    case Op::kColor:
      color_ = c.color;
      return;
    case Op::kClip:
      clipped_ = true;
      clip_ = c.clip;
      return;
    case Op::kNoClip:
      clipped_ = false;
      return;
    case Op::kColorMod:
      mods() = (mods() & 0xffu) | (uint32_t{c.color.r} << 24) | (uint32_t{c.color.g} << 16) |
               (uint32_t{c.color.b} << 8);
      return;
    case Op::kAlphaMod:
      mods() = (mods() & 0xffffff00u) | c.color.a;
      return;
    case Op::kClear:
      b = kEverywhere;
      break;
    case Op::kFill:
    case Op::kRect:
    case Op::kCopy:
      b = Around(c.rect.x, c.rect.y, c.rect.x + c.rect.w, c.rect.y + c.rect.h);
      if (c.op == Op::kCopy) {
        int w = 0, h = 0;
        SDL_QueryTexture(c.texture, nullptr, nullptr, &w, &h);
        // A copy at the texture's own size may be repaired in part. A scaled one is marked whole,
        // so Damage takes in all that shows of it: a 100 pixel texture drawn 100.5 wide is whole,
        // at 100.005 it is not.
        whole = std::abs(c.rect.w - static_cast<float>(w)) > 0.01f ||
                std::abs(c.rect.h - static_cast<float>(h)) > 0.01f;
      }
      break;
    case Op::kCopyEx: {
      // Turned about its centre: within the circle through its corners.
      const float cx = c.rect.x + c.rect.w / 2, cy = c.rect.y + c.rect.h / 2;
      // The radius is half the diagonal, so the bounds hold for any angle: a 30 x 40 picture has
      // radius 25.
      const float r = std::sqrt(c.rect.w * c.rect.w + c.rect.h * c.rect.h) / 2;
      b = Around(cx - r, cy - r, cx + r, cy + r);
      whole = true;
      break;
    }
    case Op::kGeometry: {
      if (c.count == 0)
        return;
      float x0 = vertices_[c.first].position.x, x1 = x0;
      float y0 = vertices_[c.first].position.y, y1 = y0;
      for (uint32_t i = c.first; i < c.first + c.count; ++i) {
        x0 = std::min(x0, vertices_[i].position.x);
        x1 = std::max(x1, vertices_[i].position.x);
        y0 = std::min(y0, vertices_[i].position.y);
        y1 = std::max(y1, vertices_[i].position.y);
      }
      b = Around(x0, y0, x1, y1);
      break;
    }
  }
  if (clipped_ && c.op != Op::kClear) {  // clearing ignores the clip
    // A draw entirely outside the clip gets no key, so changing it damages nothing, though it
    // still changes the frame's hash.
    SDL_Rect in{};
    if (!SDL_IntersectRect(&b, &clip_, &in))
      return;  // draws nothing
    b = in;
  }
  bounds_.back() = b;
  // Starts from the command's own hash and adds the state in force. State commands are not draws
  // themselves, so a changed colour or clip shows up only through the draws that use it.
  uint64_t key = hash;
  // Only what the draw reads: the draw colour fills, textures take their mods.
  if (c.op == Op::kClear || c.op == Op::kFill || c.op == Op::kRect)
    qv::sdl::Mix(key, &color_, sizeof color_);
  qv::sdl::Mix(key, &clipped_, sizeof clipped_);
  if (clipped_)
    qv::sdl::Mix(key, &clip_, sizeof clip_);
  if (c.texture != nullptr) {
    const uint32_t m = mods();
    qv::sdl::Mix(key, &m, sizeof m);
  }
  draws_.push_back(Draw{key, b, whole});
}

// Returns the parts of the screen to repaint: nothing when all draws pair up, the whole screen
// when there is no earlier frame or a repair would not pay. For example, with A B C before and A X
// B C now, A pairs, B is found just after X, only X's bounds are added, and B and C pair again.
std::vector<SDL_Rect> DrawList::Damage(const DrawList& before, int width, int height) const {
  const SDL_Rect screen{0, 0, width, height};
  if (before.commands_.empty())
    return {screen};
  // Pair the draws of both frames that are the same, in the same order, as
  // a diff pairs lines: a change is local, so after a draw without its pair
  // the two lists meet again within a few draws. A draw left without its
  // pair is where the frames differ.
  const std::vector<Draw>& now = draws_;
  const std::vector<Draw>& was = before.draws_;
  constexpr size_t kLookAhead = 48;
  std::vector<SDL_Rect> rects;
  // Gives the distance from the starting index to the matching draw, 0 to 47, or kLookAhead when
  // there is none within reach.
  auto ahead = [](const std::vector<Draw>& list, size_t from, uint64_t key) {
    for (size_t k = from; k < list.size() && k < from + kLookAhead; ++k)
      if (list[k].key == key)
        return k - from;
    return kLookAhead;
  };
  size_t i = 0, j = 0;
  while (i < now.size() && j < was.size()) {
    if (now[i].key == was[j].key) {
      ++i;
      ++j;
      continue;
    }
    const size_t skipWas = ahead(was, j + 1, now[i].key);  // was[j..] gone
    const size_t skipNow = ahead(now, i + 1, was[j].key);  // now[i..] new
    // When both searches succeed the shorter skip wins, and a tie is taken as draws removed. The
    // skipped draws' bounds are the damage, and the next round pairs the match itself.
    if (skipWas < kLookAhead && skipWas <= skipNow) {
      for (size_t k = j; k <= j + skipWas; ++k)
        rects.push_back(was[k].bounds);
      j += skipWas + 1;
    } else if (skipNow < kLookAhead) {
      for (size_t k = i; k <= i + skipNow; ++k)
        rects.push_back(now[k].bounds);
      i += skipNow + 1;
    } else {
      // Neither draw has a partner nearby, as when an element moved or changed colour: both its
      // old and its new place need repainting. Both indices advance, so the loop ends.
      rects.push_back(now[i++].bounds);
      rects.push_back(was[j++].bounds);
    }
  }
  for (; i < now.size(); ++i)
    rects.push_back(now[i].bounds);
  for (; j < was.size(); ++j)
    rects.push_back(was[j].bounds);
  if (rects.empty())
    return {};

  // Cuts everything to the screen and drops what lies outside, so a clear's huge bounds become the
  // screen and the area sum below counts only visible pixels.
  auto clampAll = [&] {
    std::vector<SDL_Rect> in;
    for (const SDL_Rect& r : rects) {
      SDL_Rect c{};
      if (SDL_IntersectRect(&r, &screen, &c))
        in.push_back(c);
    }
    rects.swap(in);
  };
  // Rectangles near each other become one: every rectangle costs a pass
  // over the frame's commands.
  auto merge = [&] {
    for (bool again = true; again;) {
      again = false;
      for (size_t i = 0; i < rects.size() && !again; ++i)
        for (size_t k = i + 1; k < rects.size() && !again; ++k) {
          // Grown by 16 on each side, so a gap of 15 pixels merges and one of 16 does not. The
          // search starts over after a merge because the union may now reach a rectangle already
          // passed; each merge removes one, so it ends.
          SDL_Rect grown{rects[i].x - 16, rects[i].y - 16, rects[i].w + 32, rects[i].h + 32};
          if (Meet(grown, rects[k])) {
            rects[i] = Union(rects[i], rects[k]);
            rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(k));
            again = true;
          }
        }
    }
  };
  clampAll();
  merge();
  // A draw that must be drawn whole and is partly inside brings its whole
  // self in, in both frames.
  for (int pass = 0; pass < 8; ++pass) {
    bool grew = false;
    for (const auto* list : {&draws_, &before.draws_})
      for (const Draw& d : *list) {
        if (!d.whole)
          continue;
        for (SDL_Rect& r : rects)
          if (Meet(d.bounds, r) && !Within(d.bounds, r)) {
            r = Union(r, d.bounds);
            grew = true;
          }
      }
    if (!grew)
      break;
    clampAll();
    merge();
  }
  int64_t area = 0;
  for (const SDL_Rect& r : rects)
    area += Area(r);
  // Above 8 rectangles, or over 60 percent of the screen, one full replay is chosen instead. For
  // 540 x 960 that is more than 311040 of 518400 pixels.
  if (rects.size() > 8 || area * 10 > Area(screen) * 6)
    return {screen};
  return rects;
}

void DrawList::SetDrawColor(Uint8 r, Uint8 g, Uint8 b, Uint8 a) {
  Command c{Op::kColor};
  c.color = SDL_Color{r, g, b, a};
  Add(c);
}

void DrawList::Clear() {
  Add(Command{Op::kClear});
}

void DrawList::FillRect(const SDL_FRect& rect) {
  Command c{Op::kFill};
  c.rect = rect;
  Add(c);
}

void DrawList::DrawRect(const SDL_FRect& rect) {
  Command c{Op::kRect};
  c.rect = rect;
  Add(c);
}

// Null lifts the clip. A new clip replaces the one before and is not intersected with it, so a
// caller that nests clips passes the intersection.
void DrawList::SetClip(const SDL_Rect* clip) {
  Command c{clip != nullptr ? Op::kClip : Op::kNoClip};
  if (clip != nullptr)
    c.clip = *clip;
  Add(c);
}

void DrawList::TextureColorMod(SDL_Texture* texture, Uint8 r, Uint8 g, Uint8 b) {
  Command c{Op::kColorMod, texture};
  // The alpha here is only a constant filler; replay and the packed mods read the three colours
  // alone.
  c.color = SDL_Color{r, g, b, 255};
  Add(c);
}

void DrawList::TextureAlphaMod(SDL_Texture* texture, Uint8 a) {
  Command c{Op::kAlphaMod, texture};
  c.color = SDL_Color{0, 0, 0, a};
  Add(c);
}

void DrawList::Copy(SDL_Texture* texture, const SDL_FRect& dst) {
  Command c{Op::kCopy, texture};
  c.rect = dst;
  Add(c);
}

void DrawList::CopyEx(SDL_Texture* texture, const SDL_FRect& dst, double angle,
                      SDL_RendererFlip flip) {
  Command c{Op::kCopyEx, texture};
  c.flip = flip;
  c.rect = dst;
  c.angle = angle;
  Add(c);
}

// Copies the arrays, so the caller may reuse its own at once. Indices count from this shape's
// first vertex, not from the start of the shared store; without indices SDL takes the vertices
// three by three. A negative count is stored as 0.
void DrawList::Geometry(SDL_Texture* texture, const SDL_Vertex* vertices, int count,
                        const int* indices, int indexCount) {
  Command c{Op::kGeometry, texture};
  c.first = static_cast<uint32_t>(vertices_.size());
  c.count = static_cast<uint32_t>(count > 0 ? count : 0);
  vertices_.insert(vertices_.end(), vertices, vertices + c.count);
  c.firstIndex = static_cast<uint32_t>(indices_.size());
  if (indices != nullptr && indexCount > 0) {
    c.indexCount = static_cast<uint32_t>(indexCount);
    indices_.insert(indices_.end(), indices, indices + indexCount);
  }
  Add(c);
}

// SDL refuses a whole shape for one bad vertex (a texture coordinate a hair
// outside 0..1 was one): the shape would vanish without a word, so the first
// refusal is logged.
void DrawList::Shape(SDL_Renderer* r, const Command& c) const {
  if (SDL_RenderGeometry(r, c.texture, vertices_.data() + c.first, static_cast<int>(c.count),
                         c.indexCount != 0 ? indices_.data() + c.firstIndex : nullptr,
                         static_cast<int>(c.indexCount)) == 0)
    return;
  // Shared by all lists and threads: exchange lets exactly one caller see false and log.
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    spdlog::error("draw: SDL refused a shape of {} points: {}", c.count, SDL_GetError());
}

// Replays in recorded order and leaves the renderer with the list's last colour, clip and texture
// mods.
void DrawList::Replay(SDL_Renderer* r) const {
  for (const Command& c : commands_) {
    switch (c.op) {
      case Op::kColor:
        SDL_SetRenderDrawColor(r, c.color.r, c.color.g, c.color.b, c.color.a);
        break;
      case Op::kClear:
        SDL_RenderClear(r);
        break;
      case Op::kFill:
        SDL_RenderFillRectF(r, &c.rect);
        break;
      case Op::kRect:
        SDL_RenderDrawRectF(r, &c.rect);
        break;
      case Op::kClip:
        SDL_RenderSetClipRect(r, &c.clip);
        break;
      case Op::kNoClip:
        SDL_RenderSetClipRect(r, nullptr);
        break;
      case Op::kColorMod:
        SDL_SetTextureColorMod(c.texture, c.color.r, c.color.g, c.color.b);
        break;
      case Op::kAlphaMod:
        SDL_SetTextureAlphaMod(c.texture, c.color.a);
        break;
      case Op::kCopy:
        SDL_RenderCopyF(r, c.texture, nullptr, &c.rect);
        break;
      case Op::kCopyEx:
        SDL_RenderCopyExF(r, c.texture, nullptr, &c.rect, c.angle, nullptr, c.flip);
        break;
      case Op::kGeometry:
        Shape(r, c);
        break;
    }
  }
}

// Repaints one rectangle, normally one from Damage. State commands are carried out even where
// nothing is drawn, since later draws inside the area depend on them, and each recorded clip is
// narrowed to the area so that no draw spills over.
void DrawList::Replay(SDL_Renderer* r, const SDL_Rect& area) const {
  SDL_RenderSetClipRect(r, &area);
  for (size_t i = 0; i < commands_.size(); ++i) {
    const Command& c = commands_[i];
    switch (c.op) {
      case Op::kColor:
        SDL_SetRenderDrawColor(r, c.color.r, c.color.g, c.color.b, c.color.a);
        continue;
      case Op::kClip: {
        SDL_Rect in{};
        // The bounds of those draws were cut to their clip when recorded, so the test below skips
        // them.
        if (!SDL_IntersectRect(&c.clip, &area, &in))
          in = area;  // every draw until the next clip is outside the area
        SDL_RenderSetClipRect(r, &in);
        continue;
      }
      case Op::kNoClip:
        SDL_RenderSetClipRect(r, &area);
        continue;
      case Op::kColorMod:
        SDL_SetTextureColorMod(c.texture, c.color.r, c.color.g, c.color.b);
        continue;
      case Op::kAlphaMod:
        SDL_SetTextureAlphaMod(c.texture, c.color.a);
        continue;
      default:
        break;
    }
    if (!Meet(bounds_[i], area))
      continue;
    switch (c.op) {
      case Op::kClear: {
        // Clearing ignores the clip; filling the area without blending
        // gives the same pixels there.
        SDL_BlendMode mode = SDL_BLENDMODE_BLEND;
        // The blend mode is saved and put back because the fills that follow depend on it. The
        // fill uses the current draw colour, as a clear would.
        SDL_GetRenderDrawBlendMode(r, &mode);
        SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
        SDL_RenderFillRect(r, &area);
        SDL_SetRenderDrawBlendMode(r, mode);
        break;
      }
      case Op::kFill:
        SDL_RenderFillRectF(r, &c.rect);
        break;
      case Op::kRect:
        SDL_RenderDrawRectF(r, &c.rect);
        break;
      case Op::kCopy:
        SDL_RenderCopyF(r, c.texture, nullptr, &c.rect);
        break;
      case Op::kCopyEx:
        SDL_RenderCopyExF(r, c.texture, nullptr, &c.rect, c.angle, nullptr, c.flip);
        break;
      case Op::kGeometry:
        Shape(r, c);
        break;
      default:
        break;
    }
  }
  // Lifts the area's clip, so whatever is drawn next is not confined to it.
  SDL_RenderSetClipRect(r, nullptr);
}

}  // namespace qv::sdl
