#pragma once
// The look of the game as data. A scene element names style classes
// ("style": {"class": "card"}); theme.json says what each class looks like,
// and the element's own style keys win over its classes. A designer changes
// the look here without touching code.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::sdl {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
  bool Visible() const { return a != 0; }
};

enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Middle, Bottom };

// Every look a class or an element may set, with the engine's defaults.
struct Style {
  Color background;
  Color pressedBackground;
  Color disabledBackground;
  Color border;
  float borderWidth = 0;
  float radius = 0;
  bool circle = false;
  Color shadow;
  float shadowOffset = 0;

  Color textColor{33, 37, 41, 255};
  Color disabledTextColor{150, 150, 150, 255};
  float fontSize = 40;
  bool bold = false;
  HAlign align = HAlign::Left;
  bool alignSet = false;  // a class or the element chose it, else right-to-left texts go right
  VAlign valign = VAlign::Middle;
  float padding = 0;
  float lineSpacing = 1.0f;
  bool wrap = true;
  // A text too big for its box shrinks down to this part of its size before
  // it is cut with an ellipsis; a box one line high never wraps.
  float minFontScale = 0.6f;

  bool clip = false;  // children are cut to this element's rectangle
  // In a right-to-left interface the children are placed as in a mirror
  // (the element itself and its own content are not flipped).
  bool mirror = false;
  // In a right-to-left interface this element sits as in a mirror of its
  // parent and its picture is drawn flipped left to right (a back arrow).
  bool flipInRtl = false;
  float minWidth = 0, minHeight = 0;  // touch targets
  float alpha = 1;

  Color tint{255, 255, 255, 255};  // multiplies an image
  // Multiplies the image of a button that cannot be pressed; a class whose
  // locked button means "chosen" (a language picked) keeps it white.
  Color disabledTint{170, 170, 170, 178};
  bool preserveAspect = false;

  Color caret{33, 37, 41, 255};
  Color selection{120, 160, 255, 110};

  Color track{220, 224, 230, 255};  // slider
  Color fill{79, 124, 255, 255};
  bool fillFromRight = false;

  Color sectorA{255, 209, 102, 255};  // letter wheel
  Color sectorB{255, 236, 179, 255};
  Color wheelText{60, 45, 20, 255};
};

// How an animator flag or trigger moves its element.
struct Animation {
  std::string property;  // scaleX, scaleY, scale, offsetX, offsetY, alpha
  float from = 0, to = 1;
  float seconds = 0.2f;
};

struct FontPaths {
  std::string regular = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
  std::string bold = "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf";
  std::string arabic = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf";
  std::string arabicBold = "/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf";
};

class Theme {
 public:
  Theme() = default;
  // Reads theme.json; on error the defaults stay and error says why.
  static Theme FromFile(const std::string& path, std::string* error);
  static Theme FromJson(const nlohmann::json& doc);

  // The look of an element from its "style" object. A class may say how the
  // elements directly inside it look ("content": the white bold label of a
  // button), over their own classes but under their own keys.
  Style Resolve(const nlohmann::json& elementStyle,
                const nlohmann::json* parentStyle = nullptr) const;
  // "#RRGGBB", "#RRGGBBAA" or a palette name; fallback otherwise.
  Color ParseColor(const nlohmann::json& value, Color fallback) const;
  const Animation* FindAnimation(const std::string& name) const;

  int referenceWidth = 1080;
  int referenceHeight = 1920;
  Color letterbox{24, 28, 40, 255};
  Color clear{245, 246, 250, 255};
  FontPaths fonts;

 private:
  void Apply(Style& s, const nlohmann::json& props) const;
  void ApplyClass(Style& s, const std::string& name, int depth, const char* block) const;
  static std::vector<std::string> ClassNames(const nlohmann::json& style);

  nlohmann::json classes_ = nlohmann::json::object();
  nlohmann::json palette_ = nlohmann::json::object();
  nlohmann::json defaults_ = nlohmann::json::object();
  std::map<std::string, Animation> animations_;
};

}  // namespace qv::sdl
