/*
 * Loads a JSON theme and resolves it into styles for single elements. FromFile parses the file and
 * passes the document to FromJson, which keeps the palette, classes and defaults as JSON and
 * converts fonts, colours and animations at once. Resolve later lays the defaults, the classes and
 * the element's own keys over a fresh Style, each layer overriding the one before. Style values go
 * through Apply, where a value of the wrong type leaves the earlier one standing.
 */
#include "qv/engine/sdl/theme.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::sdl {

namespace {

// Returns -1 for anything that is not a hex digit, which ParseHex takes as failure.
int Hex(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Accepts "#rrggbb" and "#rrggbbaa"; without the last pair alpha stays 255. "#1E90FF" becomes 30,
// 144, 255, 255. The output is written just on success.
bool ParseHex(const std::string& s, Color& out) {
  if (s.empty() || s[0] != '#' || (s.size() != 7 && s.size() != 9))
    return false;
  uint8_t parts[4] = {0, 0, 0, 255};
  for (size_t i = 1, k = 0; i + 1 < s.size(); i += 2, ++k) {
    int hi = Hex(s[i]), lo = Hex(s[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    parts[k] = static_cast<uint8_t>(hi * 16 + lo);
  }
  out = Color{parts[0], parts[1], parts[2], parts[3]};
  return true;
}

// Strings are not converted: "12" in quotes yields the fallback.
float Num(const nlohmann::json& j, float fallback) {
  return j.is_number() ? j.get<float>() : fallback;
}

}  // namespace

// On failure the result is a default theme and error, if given, says why. On success error is left
// untouched, so clear it before the call.
Theme Theme::FromFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error)
      *error = path + ": cannot open the theme";
    return Theme{};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // The false turns parse exceptions off; bad JSON comes back as a discarded value, tested next.
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    if (error)
      *error = path + ": the theme is not a JSON object";
    return Theme{};
  }
  return FromJson(doc);
}

// Starts from a default Theme, so a missing key keeps its built-in value. Sections that are not
// objects are passed over.
Theme Theme::FromJson(const nlohmann::json& doc) {
  Theme t;
  if (!doc.is_object())
    return t;
  t.referenceWidth = doc.value("referenceWidth", t.referenceWidth);
  t.referenceHeight = doc.value("referenceHeight", t.referenceHeight);
  if (auto p = doc.find("palette"); p != doc.end() && p->is_object())
    t.palette_ = *p;
  if (auto c = doc.find("classes"); c != doc.end() && c->is_object())
    t.classes_ = *c;
  if (auto d = doc.find("defaults"); d != doc.end() && d->is_object())
    t.defaults_ = *d;
  if (auto f = doc.find("fonts"); f != doc.end() && f->is_object()) {
    t.fonts.regular = f->value("regular", t.fonts.regular);
    t.fonts.bold = f->value("bold", t.fonts.bold);
    t.fonts.arabic = f->value("arabic", t.fonts.arabic);
    t.fonts.arabicBold = f->value("arabicBold", t.fonts.arabicBold);
  }
  // ParseColor looks names up in t's own palette, so the palette must be loaded before this point.
  if (doc.contains("letterbox"))
    t.letterbox = t.ParseColor(doc["letterbox"], t.letterbox);
  if (doc.contains("clear"))
    t.clear = t.ParseColor(doc["clear"], t.clear);
  if (auto a = doc.find("animations"); a != doc.end() && a->is_object()) {
    for (auto& [name, v] : a->items()) {
      if (!v.is_object())
        continue;
      // An empty object is a valid animation: alpha from 0 to 1 over 0.2 seconds.
      Animation anim;
      anim.property = v.value("property", std::string("alpha"));
      // Asking value() for a json rather than a float lets a wrong type through to Num, which then
      // falls back instead of throwing.
      anim.from = Num(v.value("from", nlohmann::json(0)), 0);
      anim.to = Num(v.value("to", nlohmann::json(1)), 1);
      anim.seconds = Num(v.value("seconds", nlohmann::json(0.2)), 0.2f);
      t.animations_[name] = anim;
    }
  }
  return t;
}

// Tries hex first, then the two words for no colour, then the palette, so a palette entry named
// "none" is never reached. Palette entries must be hex themselves; one cannot name another.
Color Theme::ParseColor(const nlohmann::json& value, Color fallback) const {
  if (!value.is_string())
    return fallback;
  auto s = value.get<std::string>();
  Color c;
  if (ParseHex(s, c))
    return c;
  if (s == "none" || s == "transparent")
    return Color{};
  // A palette entry, perhaps with an alpha suffix: "primary/80" is 80% opaque.
  auto slash = s.find('/');
  // Without a slash the position is npos and substr takes the whole string.
  std::string name = s.substr(0, slash);
  if (auto it = palette_.find(name);
      it != palette_.end() && it->is_string() && ParseHex(it->get<std::string>(), c)) {
    if (slash != std::string::npos) {
      // The suffix scales the entry's own alpha: "primary/80" on an opaque entry gives 80 * 255 /
      // 100 = 204, and "/50" on an alpha of 128 gives 64. A suffix without digits reads as 0,
      // fully transparent.
      int pct = std::atoi(s.c_str() + slash + 1);
      c.a = static_cast<uint8_t>(std::clamp(pct, 0, 100) * c.a / 100);
    }
    return c;
  }
  return fallback;
}

// Null for an unknown name. Otherwise the pointer reaches into the theme, which must outlive its
// use.
const Animation* Theme::FindAnimation(const std::string& name) const {
  auto it = animations_.find(name);
  return it == animations_.end() ? nullptr : &it->second;
}

// Writes just the fields whose keys are present, which is what lets Resolve stack layers on one
// Style. Keys it does not know, such as "class", "extends" and "content", are ignored.
void Theme::Apply(Style& s, const nlohmann::json& p) const {
  if (!p.is_object())
    return;
  // Keys come in alphabetical order, so when both "color" and "textColor" are given, "textColor"
  // wins.
  for (auto& [k, v] : p.items()) {
    if (k == "background")
      s.background = ParseColor(v, s.background);
    else if (k == "pressedBackground")
      s.pressedBackground = ParseColor(v, s.pressedBackground);
    else if (k == "disabledBackground")
      s.disabledBackground = ParseColor(v, s.disabledBackground);
    else if (k == "border")
      s.border = ParseColor(v, s.border);
    else if (k == "borderWidth")
      s.borderWidth = Num(v, s.borderWidth);
    else if (k == "radius")
      s.radius = Num(v, s.radius);
    else if (k == "circle")
      s.circle = v.is_boolean() ? v.get<bool>() : s.circle;
    else if (k == "shadow")
      s.shadow = ParseColor(v, s.shadow);
    else if (k == "shadowOffset")
      s.shadowOffset = Num(v, s.shadowOffset);
    else if (k == "color" || k == "textColor")
      s.textColor = ParseColor(v, s.textColor);
    else if (k == "disabledTextColor")
      s.disabledTextColor = ParseColor(v, s.disabledTextColor);
    else if (k == "fontSize")
      s.fontSize = Num(v, s.fontSize);
    else if (k == "bold")
      s.bold = v.is_boolean() ? v.get<bool>() : s.bold;
    else if (k == "align" && v.is_string()) {
      // An unknown word means left, and alignSet still records that a style gave an alignment.
      auto a = v.get<std::string>();
      s.align = a == "center" ? HAlign::Center : a == "right" ? HAlign::Right : HAlign::Left;
      s.alignSet = true;
    } else if (k == "valign" && v.is_string()) {
      // An unknown word means middle.
      auto a = v.get<std::string>();
      s.valign = a == "top" ? VAlign::Top : a == "bottom" ? VAlign::Bottom : VAlign::Middle;
    } else if (k == "padding")
      s.padding = Num(v, s.padding);
    else if (k == "lineSpacing")
      s.lineSpacing = Num(v, s.lineSpacing);
    else if (k == "wrap")
      s.wrap = v.is_boolean() ? v.get<bool>() : s.wrap;
    else if (k == "minFontScale")
      s.minFontScale = std::clamp(Num(v, s.minFontScale), 0.1f, 1.0f);
    else if (k == "clip")
      s.clip = v.is_boolean() ? v.get<bool>() : s.clip;
    else if (k == "mirror")
      s.mirror = v.is_boolean() ? v.get<bool>() : s.mirror;
    else if (k == "flipInRtl")
      s.flipInRtl = v.is_boolean() ? v.get<bool>() : s.flipInRtl;
    else if (k == "minWidth")
      s.minWidth = Num(v, s.minWidth);
    else if (k == "minHeight")
      s.minHeight = Num(v, s.minHeight);
    else if (k == "alpha")
      s.alpha = std::clamp(Num(v, s.alpha), 0.0f, 1.0f);
    else if (k == "tint")
      s.tint = ParseColor(v, s.tint);
    else if (k == "disabledTint")
      s.disabledTint = ParseColor(v, s.disabledTint);
    else if (k == "preserveAspect")
      s.preserveAspect = v.is_boolean() ? v.get<bool>() : s.preserveAspect;
    else if (k == "caret")
      s.caret = ParseColor(v, s.caret);
    else if (k == "selection")
      s.selection = ParseColor(v, s.selection);
    else if (k == "track")
      s.track = ParseColor(v, s.track);
    else if (k == "fill")
      s.fill = ParseColor(v, s.fill);
    else if (k == "fillFromRight")
      s.fillFromRight = v.is_boolean() ? v.get<bool>() : s.fillFromRight;
    else if (k == "sectorA")
      s.sectorA = ParseColor(v, s.sectorA);
    else if (k == "sectorB")
      s.sectorB = ParseColor(v, s.sectorB);
    else if (k == "wheelText")
      s.wheelText = ParseColor(v, s.wheelText);
  }
}

// The base is applied before the class itself, so the class overrides what it extends. The block
// name is handed down, so a base's "content" counts too. Unknown names do nothing. The depth limit
// ends loops: a class that extends itself is applied nine times, at depths 0 to 8, with the same
// result as once.
void Theme::ApplyClass(Style& s, const std::string& name, int depth, const char* block) const {
  auto it = classes_.find(name);
  if (it == classes_.end() || depth > 8)
    return;
  // A class may build on another ("buttonPrimary" on "button").
  if (auto base = it->find("extends"); base != it->end() && base->is_string())
    ApplyClass(s, base->get<std::string>(), depth + 1, block);
  // With a block, just that nested object applies and the class's own keys are left out.
  if (!block) {
    Apply(s, *it);
  } else if (auto b = it->find(block); b != it->end()) {
    Apply(s, *b);
  }
}

// Order is kept because a later class overrides an earlier one. "button big" gives two names, but
// the same string inside a list stays one name.
std::vector<std::string> Theme::ClassNames(const nlohmann::json& style) {
  std::vector<std::string> names;
  if (!style.is_object())
    return names;
  auto cls = style.find("class");
  if (cls == style.end())
    return names;
  // One class, several separated by spaces, or a list.
  if (cls->is_string()) {
    std::istringstream words(cls->get<std::string>());
    for (std::string w; words >> w;)
      names.push_back(w);
  } else if (cls->is_array()) {
    for (auto& n : *cls)
      if (n.is_string())
        names.push_back(n.get<std::string>());
  }
  return names;
}

// With a fontSize of 20 in the defaults, 28 in a class and 32 on the element, the result is 32. A
// parent passes on nothing but the "content" blocks of its classes; these override the element's
// classes, yet not its own keys.
Style Theme::Resolve(const nlohmann::json& elementStyle, const nlohmann::json* parentStyle) const {
  Style s;
  Apply(s, defaults_);
  for (auto& n : ClassNames(elementStyle))
    ApplyClass(s, n, 0, nullptr);
  if (parentStyle)
    for (auto& n : ClassNames(*parentStyle))
      ApplyClass(s, n, 0, "content");
  if (elementStyle.is_object())
    Apply(s, elementStyle);
  return s;
}

}  // namespace qv::sdl
