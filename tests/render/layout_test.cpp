// Rectangles, looks, text order and typing rules: the parts of the window
// client that are plain arithmetic, tested without a display.

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "qv/engine/sdl/assets.h"
#include "qv/engine/sdl/layout.h"
#include "qv/engine/sdl/text.h"
#include "qv/engine/sdl/theme.h"
#include "qv/engine/sdl/window.h"

namespace qv::sdl {
namespace {

// Every text measures 10 units per byte and 50 high, so sizes are easy to read.
std::pair<float, float> FakeMeasure(const Element& e, float maxWidth) {
  float w = 10.0f * static_cast<float>(e.text->value.size());
  if (maxWidth > 0 && w > maxWidth)
    return {maxWidth, 50.0f * std::ceil(w / maxWidth)};
  return {w, 50};
}

TEST(Layout, PlacesByAnchorPivotStretchAndContent) {
  const Box parent{100, 200, 1000, 2000};
  struct Case {
    const char* what;
    RectPart rect;
    const char* text;
    Box want;
  };
  const Case cases[] = {
      {"centred", {0, 0, 200, 100}, "", {500, 1150, 200, 100}},
      {"top left anchor, own pivot", {10, 20, 200, 100, 0, 0, 0, 0}, "", {110, 220, 200, 100}},
      {"bottom right, pivot at its corner",
       {-10, -20, 200, 100, 1, 1, 1, 1},
       "",
       {890, 2080, 200, 100}},
      {"top centre hanging down", {0, 30, 400, 100, 0.5f, 0, 0.5f, 0}, "", {400, 230, 400, 100}},
      {"stretched less margins",
       {0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, true, 10, 20, 30, 40},
       "",
       {110, 220, 960, 1940}},
      {"stretched across, fixed height",
       {0, 0, 0, 80, 0.5f, 0, 0.5f, 0, true, 5, 0, 5, 0},
       "",
       {105, 200, 990, 80}},
      {"height from its text",
       {0, 0, 300, 0, 0, 0, 0, 0},
       "abcdefghijklmnopqrstuvwxyzabcd",
       {100, 200, 300, 50}},
      {"wrapped text grows down",
       {0, 0, 100, 0, 0, 0, 0, 0},
       "abcdefghijklmnopqrstu",
       {100, 200, 100, 150}},
      {"both sizes from its text", {0, 0, 0, 0, 1, 0, 1, 0}, "abcd", {1060, 200, 40, 50}},
  };
  for (const auto& c : cases) {
    Element e("e");
    e.rect = c.rect;
    if (*c.text)
      e.text = TextPart{c.text};
    EXPECT_EQ(PlaceElement(e, parent, FakeMeasure), c.want) << c.what;
  }
}

TEST(Layout, GroupStacksDrawnChildrenAndFitsItsSize) {
  Element list("list");
  list.rect = RectPart{0, 0, 600, 0, 0.5f, 0, 0.5f, 0};
  list.layout = LayoutPart{true, 10, 20, true};
  auto add = [&](const char* name, float h, bool active = true, bool templ = false) {
    Element* c = list.AddChild(name);
    c->rect = RectPart{0, 0, 0, h, 0.5f, 0.5f, 0.5f, 0.5f, true};
    c->SetActive(active);
    c->isTemplate = templ;
    return c;
  };
  add("a", 100);
  add("hidden", 500, false);
  add("template", 500, true, true);
  add("b", 60);
  Box box = PlaceElement(list, Box{0, 0, 1080, 1920}, FakeMeasure);
  // Padding both ends, two children and one gap: hidden ones and templates take no room.
  EXPECT_EQ(box, (Box{240, 0, 600, 20 + 100 + 10 + 60 + 20}));
  auto placed = PlaceChildren(list, box, FakeMeasure);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].first->name, "a");
  EXPECT_EQ(placed[0].second, (Box{260, 20, 560, 100}));
  EXPECT_EQ(placed[1].second, (Box{260, 130, 560, 60}));

  // A row fits its width; with fitting off it keeps the scene's size.
  list.layout->vertical = false;
  list.Child(0)->rect = RectPart{0, 0, 150, 40};
  list.Child(3)->rect = RectPart{0, 0, 50, 40};
  EXPECT_EQ(PlaceElement(list, Box{0, 0, 1080, 1920}, FakeMeasure).w, 20 + 150 + 10 + 50 + 20);
  list.layout->fitEnabled = false;
  list.rect.height = 300;
  EXPECT_EQ(PlaceElement(list, Box{0, 0, 1080, 1920}, FakeMeasure), (Box{240, 0, 600, 300}));
}

TEST(Layout, MirroredPlacementReflectsAcrossTheParent) {
  // Each child's box mirrored must be its unmirrored box reflected about the
  // parent's vertical centre line: same width, same y.
  const Box parent{100, 200, 1000, 2000};
  const RectPart rects[] = {
      {10, 20, 200, 100, 0, 0, 0, 0},                        // top left corner
      {-30, 0, 200, 100, 1, 0.5f, 1, 0.5f},                  // right edge
      {40, 0, 300, 100, 0.5f, 0.5f, 0.2f, 0.5f},             // off-centre pivot
      {0, 0, 0, 80, 0.5f, 0, 0.5f, 0, true, 10, 0, 90, 0},   // stretched, unequal margins
      {15, 0, 0, 80, 0.5f, 0, 0.5f, 0, true, 0, 0, 300, 0},  // stretched and shifted
  };
  for (const RectPart& r : rects) {
    Element e("e");
    e.rect = r;
    Box plain = PlaceElement(e, parent, FakeMeasure);
    Box mirrored = PlaceElement(e, parent, FakeMeasure, true);
    EXPECT_FLOAT_EQ(mirrored.x, 2 * parent.x + parent.w - plain.x - plain.w)
        << r.x << " " << r.anchorX << " " << r.pivotX;
    EXPECT_EQ(mirrored.w, plain.w);
    EXPECT_EQ(mirrored.y, plain.y);
  }

  // A row runs from the right edge, keeping its padding and gaps; a column
  // keeps its order and mirrors each child across it.
  Element row("row");
  row.layout = LayoutPart{false, 10, 20, false};
  for (float w : {150.0f, 50.0f}) {
    Element* c = row.AddChild("c");
    c->rect = RectPart{0, 0, w, 40, 0, 0.5f, 0, 0.5f};
  }
  const Box box{0, 0, 600, 100};
  auto ltr = PlaceChildren(row, box, FakeMeasure);
  auto rtl = PlaceChildren(row, box, FakeMeasure, true);
  EXPECT_EQ(ltr[0].second.x, 20);
  EXPECT_EQ(ltr[1].second.x, 180);
  EXPECT_EQ(rtl[0].second.x, 600 - 20 - 150);
  EXPECT_EQ(rtl[1].second.x, 600 - 20 - 150 - 10 - 50);
  row.layout->vertical = true;
  auto column = PlaceChildren(row, box, FakeMeasure, true);
  EXPECT_EQ(column[0].second, (Box{600 - 20 - 150, 20, 150, 40}));
  EXPECT_EQ(column[1].second, (Box{600 - 20 - 50, 70, 50, 40}));
}

TEST(Layout, LetterboxKeepsThePhoneShapeAndScalesAboutPivots) {
  // A wide window: bars left and right. A tall one: bars above and below.
  Transform wide = Letterbox(1920, 960, 1080, 1920);
  EXPECT_FLOAT_EQ(wide.sx, 0.5f);
  EXPECT_FLOAT_EQ(wide.ox, (1920 - 540) / 2.0f);
  EXPECT_FLOAT_EQ(wide.oy, 0);
  Transform tall = Letterbox(540, 1200, 1080, 1920);
  EXPECT_FLOAT_EQ(tall.sy, 0.5f);
  EXPECT_FLOAT_EQ(tall.oy, (1200 - 960) / 2.0f);
  // Scaling by 0.9 about a pivot leaves the pivot where it was.
  Transform t = Transform{}.ScaledAbout(540, 960, 0.9f, 0.9f);
  Box b = t.Apply(Box{0, 0, 1080, 1920});
  EXPECT_FLOAT_EQ(b.x + b.w / 2, 540);
  EXPECT_FLOAT_EQ(b.w, 972);
}

TEST(Theme, ClassesBuildOnEachOtherAndTheElementWins) {
  auto theme = Theme::FromJson(nlohmann::json::parse(R"({
    "palette": {"primary": "#4F7CFF", "ink": "#102030"},
    "defaults": {"fontSize": 40},
    "classes": {
      "button": {"background": "primary", "radius": 30, "fontSize": 48, "align": "center"},
      "buttonDanger": {"extends": "button", "background": "#EF476F"},
      "overlay": {"background": "ink/50"}
    }})"));
  Style danger =
      theme.Resolve(nlohmann::json::parse(R"({"class": "buttonDanger", "fontSize": 60})"));
  EXPECT_EQ(danger.background, (Color{0xEF, 0x47, 0x6F, 255}));
  EXPECT_EQ(danger.radius, 30);    // from the class it extends
  EXPECT_EQ(danger.fontSize, 60);  // the element's own value
  EXPECT_TRUE(danger.alignSet);
  EXPECT_EQ(theme.Resolve(nlohmann::json::parse(R"({"class": "overlay"})")).background,
            (Color{0x10, 0x20, 0x30, 127}));
  // Several classes apply in order; an unknown class or colour changes nothing.
  Style two = theme.Resolve(
      nlohmann::json::parse(R"({"class": "button overlay nosuch", "color": "nosuch"})"));
  EXPECT_EQ(two.background, (Color{0x10, 0x20, 0x30, 127}));
  EXPECT_EQ(two.textColor, Style{}.textColor);
  EXPECT_EQ(theme.Resolve(nlohmann::json::object()).fontSize, 40);
}

TEST(Theme, ShippedThemeCoversEveryClassTheScenesUse) {
  std::string error;
  auto theme = Theme::FromFile(std::string(QV_SOURCE_DIR) + "/game/scenes/theme.json", &error);
  ASSERT_EQ(error, "");
  auto doc =
      nlohmann::json::parse(std::ifstream(std::string(QV_SOURCE_DIR) + "/game/scenes/theme.json"));
  for (const char* c :
       {"screen",          "panel",        "popup",      "overlay", "card",    "title",
        "heading",         "body",         "caption",    "label",   "button",  "buttonPrimary",
        "buttonSecondary", "buttonDanger", "buttonIcon", "input",   "loader",  "slider",
        "wheel",           "avatar",       "badge",      "timer",   "counter", "listItem"})
    EXPECT_TRUE(doc["classes"].contains(c)) << c;
  // A fingertip: 132 reference units are about 7 mm on a phone of this shape.
  for (const char* c : {"button", "buttonPrimary", "buttonIcon", "listItem"}) {
    Style s = theme.Resolve(nlohmann::json{{"class", c}});
    EXPECT_GE(s.minHeight, 132) << c;
  }
}

std::string Visual(const std::string& text, bool rtl) {
  std::string out;
  for (auto& run : OrderLine(DecodeUtf8(text), rtl)) {
    out += "[";
    out += run.rtl ? "<" : ">";
    out += EncodeUtf8(run.text);
    out += "]";
  }
  return out;
}

TEST(Bidi, RunsComeInReadingOrderWithTheirFace) {
  struct Case {
    const char* text;
    bool rtl;
    const char* want;  // runs left to right; "<" runs are shaped right to left
  };
  const Case cases[] = {
      {"Play now", false, "[>Play now]"},
      {"بانتظار اللاعبين", true, "[<بانتظار اللاعبين]"},
      // An Arabic line with an English name: the name stands left of the text before it.
      {"مرحبا Sam!", true, "[<!][>Sam][<مرحبا ]"},
      {"مرحبا Sam", true, "[>Sam][<مرحبا ]"},
      // Digits read left to right inside Arabic and take the Latin face.
      {"الجولة 12", true, "[>12][<الجولة ]"},
      // An English line that quotes Arabic keeps the English order around it.
      {"Hello مرحبا", false, "[>Hello ][<مرحبا]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Visual(c.text, c.rtl), c.want) << c.text;
}

TEST(Typing, OnlyActiveInteractableFieldsTakeTextCutToTheirLimit) {
  Element root("root");
  Element* field = root.AddChild("field");
  field->input = InputFieldPart{};
  Element* display = field->AddChild("LTR Text");
  display->text = TextPart{};
  field->input->textDisplay = display;

  field->input->characterLimit = 4;
  EXPECT_TRUE(TypeInto(field, "abcdef"));
  EXPECT_EQ(display->text->value, "abcd");
  // Arabic letters are one unit each, so four of them fit, never half of one.
  EXPECT_TRUE(TypeInto(field, "سامية"));
  EXPECT_EQ(field->input->text, "سامي");
  EXPECT_TRUE(TypeInto(field, "ab😀c"));  // the emoji is two units
  EXPECT_EQ(field->input->text, "ab😀");

  field->input->interactable = false;
  EXPECT_FALSE(TypeInto(field, "x"));
  field->input->interactable = true;
  root.SetActive(false);
  EXPECT_FALSE(TypeInto(field, "x"));
  EXPECT_EQ(field->input->text, "ab😀");
  EXPECT_FALSE(TypeInto(&root, "x"));
}

TEST(Assets, NamesStayInsideTheirFolders) {
  struct Case {
    const char* name;
    bool safe;
  };
  for (auto c : {Case{"coin.png", true}, Case{"assets/audio/click.wav", true}, Case{"", false},
                 Case{"/etc/passwd", false}, Case{"../secret.png", false},
                 Case{"assets/../../x.png", false}, Case{"C:\\x.png", false}})
    EXPECT_EQ(SafeAssetName(c.name), c.safe) << c.name;
  AssetPaths paths{QV_SOURCE_DIR, std::string(QV_SOURCE_DIR) + "/assets"};
  EXPECT_NE(ResolveAsset(paths, "assets/default_avatar.png", {}), "");
  EXPECT_NE(ResolveAsset(paths, "default_avatar", {".png"}), "");
  EXPECT_EQ(ResolveAsset(paths, "assets/../CMakeLists.txt", {}), "");
}

}  // namespace
}  // namespace qv::sdl
