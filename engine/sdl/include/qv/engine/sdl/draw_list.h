#pragma once
// One frame's drawing as a list of commands, with a fingerprint of all of
// them. The renderer records a frame here instead of drawing it; when the
// fingerprint is the one of the frame on screen, nothing on screen would
// change and the frame is neither drawn nor presented. Everything that moves
// (an animation, the wheel, a clock, the caret blinking) changes what is
// recorded, so it is drawn; a still screen costs only the recording.

#include <cstdint>
#include <vector>

#include <SDL.h>

namespace qv::sdl {

// Gives a texture a number of its own, so that a fingerprint never takes a
// new texture made where a freed one was for the old one. Call it on every
// texture the renderer draws.
void TagTexture(SDL_Texture* texture);

class DrawList {
 public:
  void Reset();
  uint64_t Fingerprint() const { return hash_; }
  bool Empty() const { return commands_.empty(); }
  // Draws the recorded frame.
  void Replay(SDL_Renderer* renderer) const;
  // Draws only what falls inside `area`, as if the whole frame were drawn
  // and all but that area kept from what was there.
  void Replay(SDL_Renderer* renderer, const SDL_Rect& area) const;
  // Where this frame looks different from `before` on a width x height
  // output, as a few rectangles: empty when they look the same, the whole
  // output when most of it changed. A pixel outside them has the same draws
  // over it, in the same order and state, in both frames.
  std::vector<SDL_Rect> Damage(const DrawList& before, int width, int height) const;

  void SetDrawColor(Uint8 r, Uint8 g, Uint8 b, Uint8 a);
  void Clear();
  void FillRect(const SDL_FRect& rect);
  void DrawRect(const SDL_FRect& rect);
  void SetClip(const SDL_Rect* clip);  // nullptr: no clip
  void TextureColorMod(SDL_Texture* texture, Uint8 r, Uint8 g, Uint8 b);
  void TextureAlphaMod(SDL_Texture* texture, Uint8 a);
  void Copy(SDL_Texture* texture, const SDL_FRect& dst);
  // Turned by angle degrees about its centre, and mirrored when flip says.
  void CopyEx(SDL_Texture* texture, const SDL_FRect& dst, double angle,
              SDL_RendererFlip flip = SDL_FLIP_NONE);
  void Geometry(SDL_Texture* texture, const SDL_Vertex* vertices, int count, const int* indices,
                int indexCount);

 private:
  enum class Op : uint8_t {
    kColor,
    kClear,
    kFill,
    kRect,
    kClip,
    kNoClip,
    kColorMod,
    kAlphaMod,
    kCopy,
    kCopyEx,
    kGeometry
  };
  struct Command {
    Op op;
    SDL_Texture* texture = nullptr;
    SDL_Color color{};
    SDL_FRect rect{};
    SDL_Rect clip{};
    double angle = 0;
    SDL_RendererFlip flip = SDL_FLIP_NONE;
    uint32_t first = 0, count = 0;            // into vertices_
    uint32_t firstIndex = 0, indexCount = 0;  // into indices_
  };
  void Shape(SDL_Renderer* renderer, const Command& c) const;
  // A command that puts pixels somewhere, with what decides them.
  struct Draw {
    uint64_t key;  // the command and the state it is drawn in
    SDL_Rect bounds;
    // Drawn clipped, it would not give the same pixels as drawn whole (a
    // scaled or turned picture samples by where its clipped part starts).
    bool whole;
  };
  void Add(const Command& c);
  void AddDraw(const Command& c, uint64_t hash);

  std::vector<Command> commands_;
  std::vector<SDL_Rect> bounds_;  // by command; empty for a change of state
  std::vector<Draw> draws_;
  std::vector<SDL_Vertex> vertices_;
  std::vector<int> indices_;
  uint64_t hash_ = 0;
  // The state the next draw is made in.
  SDL_Color color_{};
  bool clipped_ = false;
  SDL_Rect clip_{};
  std::vector<std::pair<uint64_t, uint32_t>> mods_;  // texture serial, colour and alpha mod
};

}  // namespace qv::sdl
