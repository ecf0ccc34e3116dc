#include "qv/engine/sdl/draw_list.h"

#include <atomic>
#include <cstring>

namespace qv::sdl {

namespace {

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Serial(SDL_Texture* texture) {
  if (texture == nullptr)
    return 0;
  auto tag = reinterpret_cast<uintptr_t>(SDL_GetTextureUserData(texture));
  // An untagged texture is known by its address.
  return tag != 0 ? tag : reinterpret_cast<uintptr_t>(texture) ^ (uint64_t{1} << 63);
}

}  // namespace

void TagTexture(SDL_Texture* texture) {
  static std::atomic<uintptr_t> next{1};
  if (texture != nullptr)
    SDL_SetTextureUserData(texture, reinterpret_cast<void*>(next.fetch_add(1)));
}

void DrawList::Reset() {
  commands_.clear();
  vertices_.clear();
  indices_.clear();
  hash_ = kFnvOffset;
}

void DrawList::Mix(const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) {
    hash_ ^= p[i];
    hash_ *= kFnvPrime;
  }
}

void DrawList::Add(const Command& c) {
  // Field by field: the padding between them holds nothing to compare.
  const uint64_t serial = Serial(c.texture);
  Mix(&c.op, sizeof c.op);
  Mix(&serial, sizeof serial);
  Mix(&c.color, sizeof c.color);
  Mix(&c.rect, sizeof c.rect);
  Mix(&c.clip, sizeof c.clip);
  Mix(&c.angle, sizeof c.angle);
  for (uint32_t i = c.first; i < c.first + c.count; ++i) {
    const SDL_Vertex& v = vertices_[i];
    Mix(&v.position, sizeof v.position);
    Mix(&v.color, sizeof v.color);
    Mix(&v.tex_coord, sizeof v.tex_coord);
  }
  Mix(indices_.data() + c.firstIndex, sizeof(int) * c.indexCount);
  commands_.push_back(c);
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

void DrawList::SetClip(const SDL_Rect* clip) {
  Command c{clip != nullptr ? Op::kClip : Op::kNoClip};
  if (clip != nullptr)
    c.clip = *clip;
  Add(c);
}

void DrawList::TextureColorMod(SDL_Texture* texture, Uint8 r, Uint8 g, Uint8 b) {
  Command c{Op::kColorMod, texture};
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

void DrawList::CopyEx(SDL_Texture* texture, const SDL_FRect& dst, double angle) {
  Command c{Op::kCopyEx, texture};
  c.rect = dst;
  c.angle = angle;
  Add(c);
}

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
        SDL_RenderCopyExF(r, c.texture, nullptr, &c.rect, c.angle, nullptr, SDL_FLIP_NONE);
        break;
      case Op::kGeometry:
        SDL_RenderGeometry(r, c.texture, vertices_.data() + c.first, static_cast<int>(c.count),
                           c.indexCount != 0 ? indices_.data() + c.firstIndex : nullptr,
                           static_cast<int>(c.indexCount));
        break;
    }
  }
}

}  // namespace qv::sdl
