#pragma once
// Text as the player reads it: FriBidi puts mixed English and Arabic in
// visual order, HarfBuzz (inside SDL_ttf) joins the Arabic letters, and each
// run takes the Noto face that has its script. Rendered texts are cached as
// textures and dropped when no frame has used them for a while.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <SDL.h>
#include <SDL_ttf.h>

#include "qv/engine/sdl/theme.h"
#include "qv/protocol/text_units.h"

namespace qv::sdl {

// One piece of a line in visual order, drawn with one face in one direction.
struct VisualRun {
  std::u32string text;  // logical order inside the run
  bool rtl = false;
  bool arabicFace = false;
};

bool IsArabicLetter(char32_t c);
// Splits one line into runs and orders them for display, left to right.
std::vector<VisualRun> OrderLine(const std::u32string& line, bool rtlBase);

struct TextRequest {
  std::string text;
  int pixelSize = 16;
  bool bold = false;
  bool rtl = false;
  int wrapWidth = 0;  // 0: one line per paragraph
  HAlign align = HAlign::Left;
  float lineSpacing = 1.0f;
  bool operator==(const TextRequest&) const = default;
};

// Texts are drawn white and coloured when drawn, so a pressed or disabled
// look reuses the same texture.
struct TextImage {
  SDL_Texture* texture = nullptr;  // null for an empty text
  int width = 0, height = 0;
  int lines = 0;
};

class TextEngine {
 public:
  TextEngine(SDL_Renderer* renderer, FontPaths fonts);
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  // The texture of a text, made once and kept while frames use it.
  const TextImage& Render(const TextRequest& request);
  // Width in pixels of the first `bytes` bytes of a single-line text.
  int PrefixWidth(const TextRequest& request, size_t bytes);
  int LineHeight(int pixelSize, bool bold, bool arabic);
  // False when no face could be opened: texts are drawn as placeholders.
  bool HasFonts();
  void EndFrame();
  size_t CachedCount() const { return cache_.size(); }

 private:
  struct Entry {
    TextRequest request;
    TextImage image;
    uint64_t lastFrame = 0;
  };
  struct Line {
    std::vector<VisualRun> runs;
    int width = 0;
  };
  TTF_Font* Face(bool arabic, bool bold, int pixelSize);
  int RunWidth(const VisualRun& run, bool bold, int pixelSize);
  int LineWidth(const std::u32string& line, bool rtl, bool bold, int pixelSize);
  std::vector<std::u32string> Wrap(const std::u32string& paragraph, const TextRequest& r);
  TextImage Make(const TextRequest& r);

  SDL_Renderer* renderer_;
  FontPaths paths_;
  std::unordered_map<std::string, TTF_Font*> faces_;
  std::unordered_map<std::string, bool> reported_;
  std::unordered_map<size_t, std::vector<Entry>> cache_;
  uint64_t frame_ = 0;
  TextImage empty_;
};

}  // namespace qv::sdl
