#pragma once
// Draws a world's element tree into an SDL renderer: the scene in a portrait
// phone frame scaled to the window, then the persistent elements over it.
// It also remembers where it drew what, for clicks and for tests.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <SDL.h>

#include "qv/engine/sdl/assets.h"
#include "qv/engine/sdl/draw_list.h"
#include "qv/engine/sdl/layout.h"
#include "qv/engine/sdl/text.h"
#include "qv/engine/sdl/theme.h"
#include "qv/engine/world.h"

namespace qv::sdl {

// The focused input field as the window's input handling sees it.
struct FieldFocus {
  Element* field = nullptr;
  size_t caret = 0;  // byte offset in the field's text
  size_t selectionStart = 0, selectionEnd = 0;
  std::string composition;  // the input method's text not yet committed
  bool caretVisible = true;
};

// True while the world's interface language reads right to left: then the
// containers whose style says "mirror" place their children mirrored.
bool InterfaceRightToLeft(World& world);

class Renderer {
 public:
  Renderer(SDL_Renderer* renderer, Theme theme, AssetPaths assets);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Draws one frame; realSeconds moves the animations of animator flags. A
  // frame exactly like the one drawn last (nothing moved, nothing changed)
  // is only recorded, not drawn: Drew() says which it was.
  void Draw(World& world, double realSeconds);
  bool Drew() const { return drew_; }
  // Where the last drawn frame changed what was there; empty when it was
  // drawn whole.
  const std::vector<SDL_Rect>& Damage() const { return damage_; }
  // The target keeps what was drawn into it from one frame to the next (a
  // window surface does, a swapped back buffer does not): then only the
  // parts of a frame that changed are drawn again.
  void SetTargetKeepsFrame(bool keeps) { keepsFrame_ = keeps; }
  // The next frame is drawn whatever it holds (the window was uncovered or
  // resized, and what it showed is gone).
  void Invalidate() { invalid_ = true; }
  // Draws the last recorded frame again (before reading pixels back).
  void Redraw() { shown_.Replay(sdl_); }

  // The button, input field or opaque element drawn topmost at a window
  // point in the last frame (a child of a button counts as the button).
  Element* HitTest(float x, float y) const;
  // Where an element was drawn in the last frame, in window pixels.
  std::optional<SDL_FRect> ScreenRect(const Element* e) const;

  // How an element's text was fitted into its box in the last frame.
  struct TextFit {
    SDL_FRect drawn{};        // where the text's pixels went
    int lines = 1;            // lines it was drawn on
    bool singleLine = false;  // its box holds one line: it may not wrap
    bool shrunk = false;      // drawn smaller than its style says
    bool ellipsized = false;  // cut, with an ellipsis
    bool overflows = false;   // still larger than its box at the smallest size
  };
  std::optional<TextFit> TextFitOf(const Element* e) const;

  void SetPressed(Element* button) { pressed_ = button; }
  void SetFocus(const FieldFocus& focus) { focus_ = focus; }
  const Theme& theme() const { return theme_; }
  TextEngine& text() { return *text_; }
  Transform View() const { return view_; }

 private:
  struct Texture {
    SDL_Texture* texture = nullptr;
    int w = 0, h = 0;
  };
  struct PictureEntry {
    std::weak_ptr<const PictureData> handle;
    Texture tex;
    uint64_t lastFrame = 0;
  };
  struct AnimState {
    std::unordered_map<std::string, float> progress;  // 0..1 toward "to"
    uint64_t lastFrame = 0;
  };
  struct Target {
    Element* element;
    SDL_FRect rect;
    SDL_Rect clip;
    bool clipped;
  };
  struct Effect {
    float scaleX = 1, scaleY = 1, dx = 0, dy = 0, alpha = 1;
  };

  void DrawElement(Element& e, const Box& box, const Transform& parent, float alpha);
  const Style& StyleOf(const Element& e);
  Effect Animate(Element& e);
  void DrawBackground(const Element& e, const Style& s, const SDL_FRect& r, float alpha, float rot);
  void DrawImage(const Element& e, const Style& s, const SDL_FRect& r, float alpha, float rot);
  void DrawSlider(const Element& e, const Style& s, const SDL_FRect& r, float alpha);
  void DrawWheel(const Element& e, const Style& s, const SDL_FRect& r, float alpha);
  void DrawText(const Element& e, const Style& s, const SDL_FRect& r, float alpha);
  void DrawCaret(const Style& s, float alpha);
  void FillShape(const SDL_FRect& r, float radius, Color c, float alpha, SDL_Texture* tex = nullptr,
                 float rotation = 0, const SDL_FRect* uv = nullptr);
  TextRequest TextRequestFor(const Element& e, const Style& s, float boxWidthPx);
  // Shrinks, unwraps or cuts the request until its text fits the box.
  TextFit Fit(const Element& e, TextRequest& req, const Style& s, const SDL_FRect& box);
  Texture PictureTexture(const Picture& p);
  Texture AssetTexture(const std::string& name, bool* missing);
  Texture Placeholder();
  void Report(const std::string& what);
  std::pair<float, float> Measure(const Element& e, float maxWidth);

  SDL_Renderer* sdl_;
  DrawList list_;   // the frame being recorded
  DrawList shown_;  // the frame on screen
  bool invalid_ = true;
  bool drew_ = false;
  bool keepsFrame_ = false;
  std::vector<SDL_Rect> damage_;
  Theme theme_;
  AssetPaths assets_;
  std::unique_ptr<TextEngine> text_;
  Transform view_;
  uint64_t frame_ = 0;
  float measureScale_ = 1;
  float frameSeconds_ = 0;
  bool rightToLeft_ = false;
  Element* pressed_ = nullptr;
  FieldFocus focus_;
  float scroll_ = 0;  // how far the focused field's text is scrolled

  struct CachedStyle {
    nlohmann::json source, parentSource;
    Style style;
    uint64_t lastFrame = 0;
  };
  std::unordered_map<const Element*, CachedStyle> styles_;
  std::unordered_map<const Element*, AnimState> anims_;
  std::unordered_map<const PictureData*, PictureEntry> pictures_;
  std::unordered_map<std::string, Texture> assetTextures_;
  std::unordered_set<std::string> reported_;
  Texture placeholder_;
  std::vector<Target> targets_;
  std::unordered_map<const Element*, SDL_FRect> rects_;
  std::unordered_map<const Element*, TextFit> fits_;
  struct FitMemo {
    TextRequest in, out;
    float w = 0, h = 0;
    TextFit fit;
  };
  std::unordered_map<const Element*, FitMemo> fitMemo_;
  std::vector<SDL_Rect> clipStack_;
  MeasureFn measure_;
};

}  // namespace qv::sdl
