/*
 * Turns UTF-8 text into cached SDL textures, with Arabic and Latin mixed in one line. Render looks
 * a request up by hash and on a miss calls Make, which decodes the text, splits it into
 * paragraphs, wraps them, orders each line into visual runs and blits those onto one surface.
 * Measuring and drawing both take their font from Face and set it up with Prepare, so they work
 * under the same shaping settings. EndFrame advances the frame counter that Render stamps on
 * entries, and drops those left unused.
 */
#include "qv/engine/sdl/text.h"

#include "qv/engine/sdl/draw_list.h"

#include <algorithm>
#include <functional>

#include <fribidi.h>
#include <spdlog/spdlog.h>

namespace qv::sdl {

// Whole blocks are tested, not just letters, so the Arabic comma (0x060C) and Arabic-Indic digits
// (0x0660) also pick the Arabic face.
bool IsArabicLetter(char32_t c) {
  return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) ||
         (c >= 0x08A0 && c <= 0x08FF) || (c >= 0xFB50 && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF);
}

namespace {

// Everything from 0xC0 up to the Arabic block counts, so Greek and Cyrillic also pick the Latin
// face. Characters in neither test, such as CJK, take the face of their neighbours.
bool IsLatinStrong(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c < 0x0600);
}

}  // namespace

// Cuts a line into runs of one level and one face and returns them left to right as seen on
// screen. Text within a run stays in logical order; its rtl flag tells the shaper which way to lay
// it out.
std::vector<VisualRun> OrderLine(const std::u32string& line, bool rtlBase) {
  std::vector<VisualRun> runs;
  const auto n = static_cast<FriBidiStrIndex>(line.size());
  if (n == 0)
    return runs;
  std::vector<FriBidiChar> chars(line.begin(), line.end());
  std::vector<FriBidiCharType> types(n);
  std::vector<FriBidiBracketType> brackets(n);
  std::vector<FriBidiLevel> levels(n);
  fribidi_get_bidi_types(chars.data(), n, types.data());
  fribidi_get_bracket_types(chars.data(), n, types.data(), brackets.data());
  // FRIBIDI_PAR_ON takes the base direction from the first strong character, so a false rtlBase
  // does not force left to right: a line that opens with Arabic still gets a right-to-left base.
  FriBidiParType base = rtlBase ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_ON;
  // Zero means failure. The whole line then gets one level, 1 or 0, and keeps its logical order
  // between runs or is reversed as a whole.
  if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, levels.data()))
    std::fill(levels.begin(), levels.end(), FriBidiLevel(rtlBase ? 1 : 0));

  // The face follows the script; spaces, digits and marks stay with the
  // letters before them so a run is not cut at every space.
  std::vector<bool> arabic(n, false);
  // -1 until a strong letter is seen, then 1 after Arabic and 0 after Latin.
  int last = -1;
  for (FriBidiStrIndex i = 0; i < n; ++i) {
    if (IsArabicLetter(line[i]))
      last = 1;
    else if (IsLatinStrong(line[i]))
      last = 0;
    arabic[i] = last == 1;
  }
  if (last == -1)
    std::fill(arabic.begin(), arabic.end(), false);
  // Leading neutrals take the first strong letter's face.
  for (FriBidiStrIndex i = 0; i < n && !IsArabicLetter(line[i]) && !IsLatinStrong(line[i]); ++i) {
    // In "- " followed by Arabic, both leading characters scan ahead to the Arabic letter and take
    // its face. With no strong letter at all, k reaches n and the Latin face stays.
    FriBidiStrIndex k = i;
    while (k < n && !IsArabicLetter(line[k]) && !IsLatinStrong(line[k]))
      ++k;
    arabic[i] = k < n && IsArabicLetter(line[k]);
  }
  // Digits always read left to right in the Latin face.
  for (FriBidiStrIndex i = 0; i < n; ++i)
    if (line[i] >= '0' && line[i] <= '9')
      arabic[i] = false;

  // Entry k is the level of runs[k]; every reversal below must move both vectors alike.
  std::vector<int> runLevels;
  for (FriBidiStrIndex i = 0; i < n;) {
    FriBidiStrIndex j = i;
    while (j < n && levels[j] == levels[i] && arabic[j] == arabic[i])
      ++j;
    runs.push_back(VisualRun{line.substr(i, j - i), (levels[i] & 1) != 0, arabic[i]});
    runLevels.push_back(levels[i]);
    i = j;
  }
  // Reverse runs from the highest level down to the lowest odd one.
  int maxLevel = *std::max_element(runLevels.begin(), runLevels.end());
  // With no odd level this stays above maxLevel, so the loop below reverses nothing.
  int minOdd = 1000;
  for (auto l : runLevels)
    if (l & 1)
      minOdd = std::min(minOdd, l);
  // Arabic followed by "12" gives levels 1 and 2. Level 2 flips the digit run alone, level 1 flips
  // both, and the digits end up on the left.
  for (int level = maxLevel; level >= minOdd && level > 0; --level) {
    for (size_t i = 0; i < runs.size();) {
      if (runLevels[i] < level) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < runs.size() && runLevels[j] >= level)
        ++j;
      std::reverse(runs.begin() + static_cast<long>(i), runs.begin() + static_cast<long>(j));
      std::reverse(runLevels.begin() + static_cast<long>(i),
                   runLevels.begin() + static_cast<long>(j));
      i = j;
    }
  }
  return runs;
}

TextEngine::TextEngine(SDL_Renderer* renderer, FontPaths fonts)
    : renderer_(renderer), paths_(std::move(fonts)) {
  if (!TTF_WasInit())
    TTF_Init();
}

// Must run while the renderer and SDL_ttf are still up, since a renderer takes its textures with
// it and fonts need the library to close.
TextEngine::~TextEngine() {
  for (auto& [k, list] : cache_)
    for (auto& e : list)
      if (e.image.texture)
        SDL_DestroyTexture(e.image.texture);
  for (auto& [k, f] : faces_)
    if (f)
      TTF_CloseFont(f);
}

// Fonts are cached by face, weight and clamped size: bold Arabic at 24 has the key "11:24". The
// engine owns them, so callers must not close them. A fallback font is stored under the key of the
// face that was asked for.
TTF_Font* TextEngine::Face(bool arabic, bool bold, int pixelSize) {
  pixelSize = std::clamp(pixelSize, 4, 400);
  std::string key = std::to_string(arabic) + std::to_string(bold) + ":" + std::to_string(pixelSize);
  if (auto it = faces_.find(key); it != faces_.end())
    return it->second;
  // The wanted face first, then the nearest others, so a missing file costs
  // a look and not the text.
  std::vector<std::string> tries;
  if (arabic)
    tries = {bold ? paths_.arabicBold : paths_.arabic, paths_.arabic, paths_.regular};
  else
    tries = {bold ? paths_.bold : paths_.regular, paths_.regular, paths_.arabic};
  TTF_Font* font = nullptr;
  for (auto& path : tries) {
    if (path.empty())
      continue;
    font = TTF_OpenFont(path.c_str(), pixelSize);
    if (font)
      break;
    // The same path can come up twice in one list and again at other sizes; it is logged once.
    if (!reported_[path]) {
      reported_[path] = true;
      spdlog::error("font missing: {} ({})", path, TTF_GetError());
    }
  }
  if (font)
    TTF_SetFontHinting(font, TTF_HINTING_LIGHT);
  // A null is stored too, so a face that failed is not searched for again.
  faces_[key] = font;
  return font;
}

// Face falls back, so this also holds when just the Arabic file opens.
bool TextEngine::HasFonts() {
  return Face(false, false, 16) != nullptr;
}

int TextEngine::LineHeight(int pixelSize, bool bold, bool arabic) {
  int h = 0;
  if (TTF_Font* f = Face(false, bold, pixelSize))
    h = TTF_FontLineSkip(f);
  // The Arabic face stands taller; only lines that use it pay for it.
  if (TTF_Font* f = arabic ? Face(true, bold, pixelSize) : nullptr)
    h = std::max(h, TTF_FontLineSkip(f));
  return h > 0 ? h : pixelSize;
}

namespace {

// Fonts are shared between runs and keep their last direction and script, so this must come before
// each measurement or drawing.
void Prepare(TTF_Font* f, const VisualRun& run) {
  TTF_SetFontDirection(f, run.rtl ? TTF_DIRECTION_RTL : TTF_DIRECTION_LTR);
  TTF_SetFontScriptName(f, run.arabicFace ? "Arab" : "Latn");
}

}  // namespace

int TextEngine::RunWidth(const VisualRun& run, bool bold, int pixelSize) {
  TTF_Font* f = Face(run.arabicFace, bold, pixelSize);
  if (!f || run.text.empty())
    return 0;
  Prepare(f, run);
  int w = 0, h = 0;
  TTF_SizeUTF8(f, EncodeUtf8(run.text).c_str(), &w, &h);
  return w;
}

// Measured run by run because each run may need another font and direction.
int TextEngine::LineWidth(const std::u32string& line, bool rtl, bool bold, int pixelSize) {
  int w = 0;
  for (auto& run : OrderLine(line, rtl))
    w += RunWidth(run, bold, pixelSize);
  return w;
}

// A wrapWidth of zero or less turns wrapping off. When wrapping, an empty word from a doubled
// space keeps the gap inside a line, while leading spaces vanish.
std::vector<std::u32string> TextEngine::Wrap(const std::u32string& paragraph,
                                             const TextRequest& r) {
  if (r.wrapWidth <= 0 || LineWidth(paragraph, r.rtl, r.bold, r.pixelSize) <= r.wrapWidth)
    return {paragraph};
  // Greedy, in logical order: a line takes words while they fit; a word too
  // long for any line stands alone.
  std::vector<std::u32string> lines;
  std::u32string current;
  size_t i = 0;
  while (i < paragraph.size()) {
    size_t j = paragraph.find(U' ', i);
    if (j == std::u32string::npos)
      j = paragraph.size();
    std::u32string word = paragraph.substr(i, j - i);
    std::u32string candidate = current.empty() ? word : current + U" " + word;
    // The whole candidate is measured afresh, since a new word can change the runs and their
    // shaping. Without the empty test, an overlong first word would push a blank line ahead of
    // itself.
    if (!current.empty() && LineWidth(candidate, r.rtl, r.bold, r.pixelSize) > r.wrapWidth) {
      lines.push_back(current);
      current = word;
    } else {
      current = candidate;
    }
    i = j + 1;
  }
  lines.push_back(current);
  return lines;
}

// The caller takes over the texture; here that is the cache entry, freed by EndFrame or the
// destructor.
TextImage TextEngine::Make(const TextRequest& r) {
  TextImage image;
  if (r.text.empty() || !HasFonts())
    return image;
  std::vector<Line> lines;
  auto all = DecodeUtf8(r.text);
  size_t start = 0;
  // The <= lets "a\n" yield a second, empty line. It also means there is at least one line, which
  // the height formula below relies on.
  while (start <= all.size()) {
    size_t nl = all.find(U'\n', start);
    if (nl == std::u32string::npos)
      nl = all.size();
    auto paragraph = all.substr(start, nl - start);
    if (!paragraph.empty() && paragraph.back() == U'\r')
      paragraph.pop_back();
    for (auto& l : Wrap(paragraph, r)) {
      Line line;
      line.runs = OrderLine(l, r.rtl);
      for (auto& run : line.runs)
        line.width += RunWidth(run, r.bold, r.pixelSize);
      lines.push_back(std::move(line));
    }
    start = nl + 1;
  }
  // One Arabic run anywhere sets the height and baseline for all lines, so their spacing stays
  // even.
  bool arabic = false;
  for (auto& l : lines)
    for (auto& run : l.runs)
      arabic = arabic || run.arabicFace;
  const int lineHeight = LineHeight(r.pixelSize, r.bold, arabic);
  const int step = std::max(1, static_cast<int>(static_cast<float>(lineHeight) * r.lineSpacing));
  int width = 0;
  for (auto& l : lines)
    width = std::max(width, l.width);
  // The last line takes its full height, not a step: three lines of height 30 at spacing 1.5 give
  // 45 * 2 + 30 = 120.
  const int height = step * static_cast<int>(lines.size() - 1) + lineHeight;
  // Blank text has nothing to draw, but its height is still reported.
  if (width <= 0 || height <= 0) {
    image.height = height;
    return image;
  }
  SDL_Surface* target =
      SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!target)
    return image;
  // Transparent white rather than black: blending white glyphs onto it changes just the alpha, so
  // soft edges do not darken.
  SDL_FillRect(target, nullptr, SDL_MapRGBA(target->format, 255, 255, 255, 0));
  int y = 0;
  for (auto& l : lines) {
    // Lines align within the widest one, not within wrapWidth: a line of 60 in an image of 100
    // starts at 0, 40 or 20.
    int x = r.align == HAlign::Left    ? 0
            : r.align == HAlign::Right ? width - l.width
                                       : (width - l.width) / 2;
    for (auto& run : l.runs) {
      TTF_Font* f = Face(run.arabicFace, r.bold, r.pixelSize);
      if (!f || run.text.empty())
        continue;
      Prepare(f, run);
      SDL_Surface* s =
          TTF_RenderUTF8_Blended(f, EncodeUtf8(run.text).c_str(), SDL_Color{255, 255, 255, 255});
      if (!s)
        continue;
      // Faces differ in height: stand every run on the same baseline.
      int baseline = TTF_FontAscent(Face(false, r.bold, r.pixelSize));
      if (arabic)
        baseline = std::max(baseline, TTF_FontAscent(Face(true, r.bold, r.pixelSize)));
      // With a baseline of 30, a face whose ascent is 22 is moved down 8 pixels.
      SDL_Rect dst{x, y + baseline - TTF_FontAscent(f), s->w, s->h};
      SDL_SetSurfaceBlendMode(s, SDL_BLENDMODE_BLEND);
      SDL_BlitSurface(s, nullptr, target, &dst);
      x += s->w;
      SDL_FreeSurface(s);
    }
    y += step;
  }
  image.texture = SDL_CreateTextureFromSurface(renderer_, target);
  TagTexture(image.texture);
  if (image.texture)
    SDL_SetTextureBlendMode(image.texture, SDL_BLENDMODE_BLEND);
  image.width = width;
  image.height = height;
  image.lines = static_cast<int>(lines.size());
  SDL_FreeSurface(target);
  return image;
}

namespace {

// Picks a bucket; Render then compares full requests, so collisions do no harm. Spacings 1.251 and
// 1.254 both hash as 125 and still get separate entries.
size_t HashRequest(const TextRequest& r) {
  size_t h = std::hash<std::string>{}(r.text);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<size_t>(r.pixelSize));
  mix(static_cast<size_t>(r.bold) | (static_cast<size_t>(r.rtl) << 1) |
      (static_cast<size_t>(r.align) << 2));
  mix(static_cast<size_t>(r.wrapWidth));
  mix(static_cast<size_t>(r.lineSpacing * 100));
  return h;
}

}  // namespace

// The reference points into the cache, so do not keep it past EndFrame, which may drop the entry
// and its texture. A result without a texture is cached as well.
const TextImage& TextEngine::Render(const TextRequest& request) {
  if (request.text.empty())
    return empty_;
  auto& bucket = cache_[HashRequest(request)];
  for (auto& e : bucket)
    if (e.request == request) {
      // This stamp is what keeps a text in use from being dropped by EndFrame.
      e.lastFrame = frame_;
      return e.image;
    }
  bucket.push_back(Entry{request, Make(request), frame_});
  return bucket.back().image;
}

// Measures the first bytes as a single line, ignoring wrapping. The count is capped at the text's
// length and should fall between characters, or the prefix ends in a cut UTF-8 sequence.
int TextEngine::PrefixWidth(const TextRequest& request, size_t bytes) {
  auto prefix = DecodeUtf8(request.text.substr(0, std::min(bytes, request.text.size())));
  return LineWidth(prefix, request.rtl, request.bold, request.pixelSize);
}

// Call once per frame. Sweeps run at multiples of 60: a text last drawn in frame 10 is 110 old at
// frame 120 and stays, then 170 old at 180 and goes.
void TextEngine::EndFrame() {
  ++frame_;
  // A text not drawn for two seconds of frames is made again when it returns.
  if (frame_ % 60 != 0)
    return;
  for (auto it = cache_.begin(); it != cache_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](Entry& e) {
      if (frame_ - e.lastFrame < 120)
        return false;
      if (e.image.texture)
        SDL_DestroyTexture(e.image.texture);
      return true;
    });
    // An erased iterator cannot be advanced, so the next one comes from erase.
    it = list.empty() ? cache_.erase(it) : std::next(it);
  }
}

}  // namespace qv::sdl
