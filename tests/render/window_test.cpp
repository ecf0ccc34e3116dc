// The window client on a real (virtual) display: clicks by screen position,
// typing, the back key and app events, screenshots of every screen, Arabic
// shaping against a picture checked by eye, pictures, animations and sound.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <SDL_image.h>
#include <gtest/gtest.h>

#include "qv/engine/scene_builder.h"
#include "qv/engine/sdl/audio.h"
#include "qv/engine/sdl/window.h"
#include "support/memory_stores.h"
#include "virtual_display.h"

namespace qv::sdl {
namespace {

const std::string kSource = QV_SOURCE_DIR;

}  // namespace
}  // namespace qv::sdl

// The session bus library that SDL loads keeps a buffer for the life of the
// process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

namespace qv::sdl {
namespace {

AssetPaths Assets() {
  return AssetPaths{kSource, kSource + "/assets"};
}

// Records what the world tells its controllers.
class Probe : public Behaviour {
 public:
  const char* TypeName() const override { return "Probe"; }
  void Update() override { backSeen += world().BackKeyDown() ? 1 : 0; }
  void OnApplicationPause(bool p) override { events.push_back(p ? "pause" : "resume"); }
  void OnApplicationFocus(bool f) override { events.push_back(f ? "focus" : "blur"); }
  int backSeen = 0;
  std::vector<std::string> events;
};

struct Pixels {
  int w = 0, h = 0;
  std::vector<uint32_t> argb;
  uint32_t At(int x, int y) const { return argb[static_cast<size_t>(y * w + x)]; }
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto error = qv::testing::StartVirtualDisplay();
    ASSERT_EQ(error, "") << error;
  }

  void SetUp() override {
    world_.SetSceneDirectory(kSource + "/tests/render/scenes");
    auto loaded = world_.LoadScene("RenderTestScene");
    ASSERT_TRUE(loaded.ok) << loaded.error;
    WindowOptions o;
    o.width = 540 * Zoom();
    o.height = 960 * Zoom();
    o.renderDriver = "software";
    o.themePath = kSource + "/game/scenes/theme.json";
    o.assets = Assets();
    std::string error;
    window_ = Window::Open(o, &error);
    ASSERT_TRUE(window_) << error;
    Frame();
  }

  // Half a phone by default; the picture comparison draws at full size.
  virtual int Zoom() const { return 1; }

  void Frame(double seconds = 1.0 / 60) {
    window_->PumpEvents(world_);
    world_.Step(seconds);
    window_->Render(world_, seconds);
  }

  Element* E(const char* name) {
    Element* e = world_.Find(name);
    EXPECT_TRUE(e) << name;
    return e;
  }

  SDL_FRect RectOf(const char* name) {
    auto r = window_->renderer().ScreenRect(E(name));
    EXPECT_TRUE(r.has_value()) << name << " was not drawn";
    return r.value_or(SDL_FRect{});
  }

  void Push(SDL_Event ev) { ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError(); }

  // A player's click: press and release at the centre of where it was drawn.
  void Click(const char* name) {
    SDL_FRect r = RectOf(name);
    for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
      SDL_Event ev{};
      ev.type = type;
      ev.button.windowID = SDL_GetWindowID(window_->sdlWindow());
      ev.button.button = SDL_BUTTON_LEFT;
      ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      ev.button.clicks = 1;
      ev.button.x = static_cast<int>(r.x + r.w / 2);
      ev.button.y = static_cast<int>(r.y + r.h / 2);
      Push(ev);
    }
    Frame();
  }

  void Type(const std::string& text) {
    SDL_Event ev{};
    ev.type = SDL_TEXTINPUT;
    ev.text.windowID = SDL_GetWindowID(window_->sdlWindow());
    SDL_strlcpy(ev.text.text, text.c_str(), sizeof(ev.text.text));
    Push(ev);
    Frame();
  }

  void Key(SDL_Keycode key, Uint16 mod = KMOD_NONE) {
    SDL_Event ev{};
    ev.type = SDL_KEYDOWN;
    ev.key.windowID = SDL_GetWindowID(window_->sdlWindow());
    ev.key.state = SDL_PRESSED;
    ev.key.keysym.sym = key;
    ev.key.keysym.mod = mod;
    Push(ev);
    Frame();
  }

  void WindowEvent(SDL_WindowEventID what) {
    SDL_Event ev{};
    ev.type = SDL_WINDOWEVENT;
    ev.window.windowID = SDL_GetWindowID(window_->sdlWindow());
    ev.window.event = what;
    Push(ev);
    Frame();
  }

  Pixels Read(const SDL_FRect* area = nullptr) {
    Pixels p;
    SDL_Rect r{0, 0, 0, 0};
    SDL_GetRendererOutputSize(window_->sdlRenderer(), &r.w, &r.h);
    if (area)
      r = SDL_Rect{static_cast<int>(area->x), static_cast<int>(area->y), static_cast<int>(area->w),
                   static_cast<int>(area->h)};
    p.w = r.w;
    p.h = r.h;
    p.argb.resize(static_cast<size_t>(r.w * r.h));
    SDL_RenderReadPixels(window_->sdlRenderer(), &r, SDL_PIXELFORMAT_ARGB8888, p.argb.data(),
                         r.w * 4);
    return p;
  }

  // Screenshots go next to the test binary, or where QV_SCREENSHOT_DIR says.
  std::string Shot(const std::string& name) {
    const char* dir = std::getenv("QV_SCREENSHOT_DIR");
    std::string path = std::string(dir ? dir : ".") + "/" + name + ".png";
    EXPECT_TRUE(window_->SaveScreenshot(path)) << path;
    return path;
  }

  World world_;
  std::unique_ptr<Window> window_;
};

bool Near(uint32_t argb, uint8_t r, uint8_t g, uint8_t b, int tolerance = 12) {
  return std::abs(static_cast<int>((argb >> 16) & 255) - r) <= tolerance &&
         std::abs(static_cast<int>((argb >> 8) & 255) - g) <= tolerance &&
         std::abs(static_cast<int>(argb & 255) - b) <= tolerance;
}

TEST_F(WindowTest, ClicksReachTheTopmostActiveButtonOnly) {
  Click("PlayButton");
  EXPECT_TRUE(E("Popup")->ActiveSelf());
  // The popup's overlay lies over the language button: the click stops there.
  Click("ArabicButton");
  EXPECT_FALSE(E("RTLSet")->ActiveSelf());
  Click("ClosePopup");
  EXPECT_FALSE(E("Popup")->ActiveSelf());
  // A button that cannot be clicked does nothing; one whose look is only
  // text and picture still takes the click.
  Click("DisabledButton");
  EXPECT_FALSE(E("Popup")->ActiveSelf());
  Click("SoundButton");
  EXPECT_TRUE(E("LanguageDropDown")->ActiveSelf());

  // Switching the interface language set, as the language buttons do.
  Click("ArabicButton");
  EXPECT_TRUE(E("RTLSet")->ActiveSelf());
  EXPECT_FALSE(E("LTRSet")->ActiveSelf());
  Frame();
  Shot("render_home_arabic");
  Click("EnglishButton");
  EXPECT_TRUE(E("LTRSet")->ActiveSelf());
  EXPECT_FALSE(E("RTLSet")->ActiveSelf());
}

// An overlay that opens between the press and the release (an ad shown on a
// timer, a popup) does not take the click from the button the finger is on;
// a release away from that button still cancels the click.
TEST_F(WindowTest, APressKeepsItsButtonWhenSomethingOpensOverIt) {
  auto mouse = [&](Uint32 type, const SDL_FRect& r) {
    SDL_Event ev{};
    ev.type = type;
    ev.button.windowID = SDL_GetWindowID(window_->sdlWindow());
    ev.button.button = SDL_BUTTON_LEFT;
    ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    ev.button.clicks = 1;
    ev.button.x = static_cast<int>(r.x + r.w / 2);
    ev.button.y = static_cast<int>(r.y + r.h / 2);
    Push(ev);
    Frame();
  };
  const SDL_FRect sound = RectOf("SoundButton");
  mouse(SDL_MOUSEBUTTONDOWN, sound);
  E("Popup")->SetActive(true);  // opens over everything while the finger is down
  Frame();
  ASSERT_NE(window_->renderer().HitTest(sound.x + sound.w / 2, sound.y + sound.h / 2),
            E("SoundButton"))
      << "the overlay covers the button";
  mouse(SDL_MOUSEBUTTONUP, sound);
  EXPECT_TRUE(E("LanguageDropDown")->ActiveSelf()) << "the press before the overlay counts";

  E("Popup")->SetActive(false);
  E("LanguageDropDown")->SetActive(false);
  Frame();
  mouse(SDL_MOUSEBUTTONDOWN, sound);
  mouse(SDL_MOUSEBUTTONUP, RectOf("PlayButton"));
  EXPECT_FALSE(E("LanguageDropDown")->ActiveSelf()) << "released elsewhere: no click";
  EXPECT_FALSE(E("Popup")->ActiveSelf());
}

TEST_F(WindowTest, TypingGoesIntoTheFocusedInteractableField) {
  Element* field = E("NameField");
  // The field's onSelect (the game's typing tick) runs once per pick.
  int picks = 0;
  field->input->onSelect.push_back(
      ActionRef{"Tick", "", nullptr, [&](const ActionArgs& a) { picks += a.sender == field; }});
  Type("ignored");  // nothing has focus yet
  EXPECT_EQ(field->input->text, "");

  Click("NameField");
  ASSERT_EQ(window_->FocusedField(world_), field);
  EXPECT_EQ(picks, 1);
  Click("NameField");
  EXPECT_EQ(picks, 1) << "a click in the field it is in is no new pick";
  Type("Sam ");
  Type("سامي");  // an Arabic keyboard sends its letters in the order typed
  EXPECT_EQ(field->input->text, "Sam سامي");
  EXPECT_EQ(field->input->textDisplay->text->value, "Sam سامي");
  Key(SDLK_BACKSPACE);  // one letter, both of its bytes
  EXPECT_EQ(field->input->text, "Sam سام");
  Type("abcdefgh");  // the field takes twelve units
  EXPECT_EQ(field->input->text, "Sam سامabcde");
  Key(SDLK_HOME);
  Key(SDLK_DELETE);
  EXPECT_EQ(field->input->text, "am سامabcde");

  // An input method's unfinished text is shown but not yet typed.
  SDL_Event edit{};
  edit.type = SDL_TEXTEDITING;
  SDL_strlcpy(edit.edit.text, "ك", sizeof(edit.edit.text));
  Push(edit);
  Frame();
  EXPECT_EQ(field->input->text, "am سامabcde");
  Shot("render_typing");

  Key(SDLK_a, KMOD_CTRL);  // everything selected: typing replaces it
  Type("Zed");
  EXPECT_EQ(field->input->text, "Zed");

  Element* locked = E("LockedField");
  Click("LockedField");
  EXPECT_EQ(window_->FocusedField(world_), nullptr);
  Type("x");
  EXPECT_EQ(locked->input->text, "locked");
  EXPECT_EQ(field->input->text, "Zed");
  EXPECT_EQ(world_.SelectedField(), nullptr);
  Click("NameField");
  EXPECT_EQ(picks, 2) << "back in the field after a click elsewhere";
  Key(SDLK_RETURN);
  EXPECT_EQ(world_.SelectedField(), nullptr);
  Click("NameField");
  EXPECT_EQ(picks, 3) << "back in the field after Enter let it go";
}

TEST_F(WindowTest, TextsFitTheirBoxesShrinkingThenCuttingAndTypingScrolls) {
  Renderer& r = window_->renderer();
  Element* name = E("PlayerName");  // one line high
  struct Case {
    const char* text;
    bool shrunk, ellipsized;
  };
  for (Case c : {Case{"Guest 4521", false, false}, Case{"Ghassan Ramli Barakat", true, false},
                 Case{"Ghassan Ramli Barakat Qaddour Nassar Rabbani Tawfiq", true, true},
                 Case{"غسان رملي بركات قدور نصار رباني توفيق زيدون", true, true}}) {
    SCOPED_TRACE(c.text);
    name->SetText(c.text);
    name->text->rtl = std::string(c.text).find("\xD8") != std::string::npos ||
                      std::string(c.text).find("\xD9") != std::string::npos;
    Frame();
    auto fit = r.TextFitOf(name);
    ASSERT_TRUE(fit.has_value());
    const SDL_FRect box = RectOf("PlayerName");
    EXPECT_TRUE(fit->singleLine);
    EXPECT_EQ(fit->lines, 1) << "a one-line label never wraps";
    EXPECT_EQ(fit->shrunk, c.shrunk);
    EXPECT_EQ(fit->ellipsized, c.ellipsized);
    EXPECT_FALSE(fit->overflows);
    EXPECT_GE(fit->drawn.x, box.x - 1);
    EXPECT_LE(fit->drawn.x + fit->drawn.w, box.x + box.w + 1);
  }

  // The field being typed in keeps its size and shows the caret's end.
  Element* field = E("NameField");
  Click("NameField");
  ASSERT_EQ(window_->FocusedField(world_), field);
  Type("WWWWWWWWWWWW");
  const SDL_FRect box = RectOf("NameField");
  auto fit = r.TextFitOf(field->input->textDisplay);
  ASSERT_TRUE(fit.has_value());
  EXPECT_FALSE(fit->shrunk);
  if (fit->drawn.w > box.w) {
    EXPECT_LT(fit->drawn.x, box.x) << "scrolled to the caret";
    EXPECT_LE(fit->drawn.x + fit->drawn.w, box.x + box.w);
  }
}

TEST_F(WindowTest, BackKeyAppEventsAndClosing) {
  auto* probe =
      static_cast<Probe*>(world_.AddBehaviour(E("HomeScreen"), std::make_unique<Probe>()));
  Frame();
  Key(SDLK_ESCAPE);
  EXPECT_EQ(probe->backSeen, 1);
  Key(SDLK_AC_BACK);
  EXPECT_EQ(probe->backSeen, 2);
  Frame();
  EXPECT_EQ(probe->backSeen, 2);  // a press counts for one frame

  WindowEvent(SDL_WINDOWEVENT_MINIMIZED);
  WindowEvent(SDL_WINDOWEVENT_HIDDEN);  // already paused: told once
  WindowEvent(SDL_WINDOWEVENT_RESTORED);
  EXPECT_EQ(probe->events, (std::vector<std::string>{"pause", "blur", "focus", "resume"}));

  SDL_Event quit{};
  quit.type = SDL_QUIT;
  Push(quit);
  EXPECT_FALSE(window_->PumpEvents(world_));
  EXPECT_TRUE(window_->Closed());
}

TEST_F(WindowTest, EveryScreenIsDrawn) {
  struct Screen {
    const char* name;
    std::vector<const char*> show;
  };
  const Screen screens[] = {
      {"home", {"HomeScreen"}},
      {"popup", {"HomeScreen", "Popup"}},
      {"wheel", {"WheelScreen"}},
      {"word_checking", {"CheckScreen"}},
  };
  std::vector<std::vector<uint32_t>> seen;
  for (const auto& s : screens) {
    for (const char* n : {"HomeScreen", "WheelScreen", "CheckScreen", "Popup"})
      E(n)->SetActive(false);
    for (const char* n : s.show)
      E(n)->SetActive(true);
    Frame();
    Frame();
    Shot(std::string("render_") + s.name);
    Pixels p = Read();
    // Something is on it, and it is not the screen before.
    size_t differentFromCorner = 0;
    for (uint32_t px : p.argb)
      differentFromCorner += px != p.argb[p.argb.size() / 2 + 3] ? 1 : 0;
    EXPECT_GT(differentFromCorner, p.argb.size() / 20) << s.name;
    for (auto& other : seen)
      EXPECT_NE(other, p.argb) << s.name;
    seen.push_back(p.argb);
  }
}

TEST_F(WindowTest, MirroredContainerLeadsFromTheRightOnlyInArabic) {
  // A card as the scenes write it: picture first, then the name, in a row.
  Element* card = world_.SceneRoot().AddChild("MirrorCard");
  card->rect = RectPart{0, 0, 800, 200};
  card->style = nlohmann::json{{"mirror", true}};
  card->layout = LayoutPart{false, 20, 10, false};
  for (const char* n : {"MirrorPicture", "MirrorName"})
    card->AddChild(n)->rect = RectPart{0, 0, 200, 100, 0, 0.5f, 0, 0.5f};
  Element* plain = world_.SceneRoot().AddChild("PlainCard");
  plain->rect = RectPart{0, 500, 800, 200};
  plain->AddChild("PlainFirst")->rect = RectPart{10, 0, 100, 100, 0, 0.5f, 0, 0.5f};
  auto* prefs = new test::MemoryKeyValueStore;
  world_.services().prefs.reset(prefs);

  for (int language : {0, 1}) {
    SCOPED_TRACE(language ? "Arabic" : "English");
    prefs->SetInt("Language", language);
    Frame();
    const SDL_FRect box = RectOf("MirrorCard"), pic = RectOf("MirrorPicture"),
                    name = RectOf("MirrorName");
    const float mid = box.x + box.w / 2;
    const bool arabic = language == 1;
    EXPECT_EQ(pic.x + pic.w / 2 > mid, arabic) << "the first child stands on the reading side";
    EXPECT_EQ(pic.x > name.x, arabic) << "the row runs in reading order";
    EXPECT_NEAR(arabic ? box.x + box.w - pic.x - pic.w : pic.x - box.x, 10 * 0.5f, 1);
    // A container nobody marked stays as written in both languages.
    EXPECT_LT(RectOf("PlainFirst").x, RectOf("PlainCard").x + RectOf("PlainCard").w / 2);
  }
}

// A back button in Arabic: at the other top corner, its arrow pointing the
// other way, whether the arrow is copied whole or cut to a rounded shape.
TEST_F(WindowTest, ABackButtonFlipsInArabic) {
  auto* prefs = new test::MemoryKeyValueStore;
  world_.services().prefs.reset(prefs);
  Element* screen = world_.SceneRoot().AddChild("BackScreen");
  screen->rect.stretch = true;
  Element* back = screen->AddChild("Back");
  back->rect = RectPart{40, 40, 160, 160, 0, 0, 0, 0};
  back->style = nlohmann::json{{"flipInRtl", true}};
  SetPicture(back, AssetPicture("assets/back.png"));
  for (bool cut : {false, true}) {
    back->style["preserveAspect"] = !cut;
    back->style["radius"] = cut ? 20 : 0;
    std::vector<Pixels> seen;
    for (int language : {0, 1}) {
      SCOPED_TRACE(std::string(cut ? "cut, " : "whole, ") + (language ? "Arabic" : "English"));
      prefs->SetInt("Language", language);
      Frame();
      SDL_FRect r = RectOf("Back");
      int w = 0, h = 0;
      SDL_GetRendererOutputSize(window_->sdlRenderer(), &w, &h);
      EXPECT_EQ(r.x + r.w / 2 > static_cast<float>(w) / 2, language == 1)
          << "on the reading side's corner";
      seen.push_back(Read(&r));
    }
    const Pixels &en = seen[0], &ar = seen[1];
    ASSERT_EQ(en.w, ar.w);
    ASSERT_EQ(en.h, ar.h);
    // The arrow's ink: pixels that differ from the corner's background.
    size_t ink = 0, mirrored = 0;
    for (int y = 0; y < en.h; ++y)
      for (int x = 0; x < en.w; ++x)
        if (en.At(x, y) != en.At(0, 0)) {
          ++ink;
          mirrored += Near(en.At(x, y), (ar.At(en.w - 1 - x, y) >> 16) & 255,
                           (ar.At(en.w - 1 - x, y) >> 8) & 255, ar.At(en.w - 1 - x, y) & 255, 40);
        }
    ASSERT_GT(ink, static_cast<size_t>(en.w * en.h / 50)) << "the arrow is drawn";
    EXPECT_GT(mirrored, ink * 9 / 10) << "the Arabic arrow is the English one mirrored";
    size_t same = 0;
    for (int y = 0; y < en.h; ++y)
      for (int x = 0; x < en.w; ++x)
        same += en.At(x, y) != en.At(0, 0) && en.At(x, y) == ar.At(x, y);
    EXPECT_LT(same, ink / 2) << "not the same arrow in both";
  }
}

TEST_F(WindowTest, PlaceholdersForMissingAndDefaultForBrokenPictures) {
  auto magenta = [&](const char* name) {
    SDL_FRect r = RectOf(name);
    Pixels p = Read(&r);
    size_t n = 0;
    for (uint32_t px : p.argb)
      n += Near(px, 230, 0, 180) ? 1 : 0;
    return n;
  };
  EXPECT_GT(magenta("MissingPicture"), 100u);
  EXPECT_EQ(magenta("Avatar"), 0u);

  auto centre = [&](const char* name) {
    SDL_FRect r = RectOf(name);
    SDL_FRect one{r.x + r.w / 2, r.y + r.h / 2, 1, 1};
    return Read(&one).argb[0];
  };
  auto download = [](std::vector<uint8_t> bytes) {
    auto p = std::make_shared<PictureData>();
    p->bytes = std::move(bytes);
    p->source = "a test download";
    return Picture(p);
  };
  // A downloaded picture shows as itself (the coin's gold middle) ...
  std::ifstream in(kSource + "/assets/coin.png", std::ios::binary);
  std::vector<uint8_t> coin((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  E("Avatar")->image->picture = download(coin);
  Frame();
  EXPECT_TRUE(Near(centre("Avatar"), 0xFF, 0xC2, 0x3D, 20)) << std::hex << centre("Avatar");
  // ... and bytes that are no picture show the default picture's pale sky.
  E("Avatar")->image->picture = download({'n', 'o', 't', ' ', 'p', 'n', 'g'});
  Frame();
  EXPECT_TRUE(Near(centre("Avatar"), 0xE8, 0xEC, 0xF4, 20)) << std::hex << centre("Avatar");
  EXPECT_EQ(magenta("Avatar"), 0u);
}

// A picture cut to a circle is drawn wherever layout puts it: SDL refuses a
// whole textured shape when one texture coordinate falls a hair outside 0..1,
// which the rim of a circle did at most fractional positions and sizes.
TEST_F(WindowTest, CircleCutPicturesDrawAtAnyPositionAndSize) {
  std::ifstream in(kSource + "/assets/coin.png", std::ios::binary);
  auto p = std::make_shared<PictureData>();
  p->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  Element* avatar = E("Avatar");
  avatar->image->picture = p;
  struct Place {
    float x, y, size;
  };
  for (Place at :
       {Place{40, 0, 200}, Place{41.3f, 7.7f, 141.1f}, Place{12.35f, -33.3f, 97.9f},
        Place{63.9f, 21.05f, 176.6f}, Place{5.5f, -1.25f, 123.45f}, Place{88.8f, 40.4f, 70.4f}}) {
    SCOPED_TRACE(::testing::Message() << at.x << ", " << at.y << " size " << at.size);
    avatar->rect.x = at.x;
    avatar->rect.y = at.y;
    avatar->rect.width = avatar->rect.height = at.size;
    Frame();
    SDL_FRect r = RectOf("Avatar");
    const float radius = r.w / 2;
    auto gold = [&](float dx, float dy) {
      SDL_FRect one{r.x + radius + dx, r.y + r.h / 2 + dy, 1, 1};
      return Near(Read(&one).argb[0], 0xFF, 0xC2, 0x3D, 40);
    };
    EXPECT_TRUE(gold(0, 0)) << "the picture's middle";
    EXPECT_TRUE(gold(-radius * 0.55f, 0)) << "inside the circle, left of the middle";
    EXPECT_FALSE(gold(-radius * 0.92f, -radius * 0.92f)) << "the corner outside the circle";
  }
}

// Each letter of a full wheel keeps to its own sector: the wide Arabic
// letters (س ش ص ض) once ran into their neighbours on a wheel of 28.
TEST_F(WindowTest, WheelLettersKeepToTheirSectors) {
  const std::vector<std::string> arabic = {"أ", "ب", "ت", "ث", "ج", "ح", "خ", "د", "ذ", "ر",
                                           "ز", "س", "ش", "ص", "ض", "ط", "ظ", "ع", "غ", "ف",
                                           "ق", "ك", "ل", "م", "ن", "ه", "و", "ي"};
  std::vector<std::string> english;
  for (char c = 'A'; c <= 'Z'; ++c)
    english.push_back(std::string(1, c));
  Element* wheel = E("Avatar");
  wheel->image.reset();
  wheel->style = {{"class", "wheel"}};
  wheel->rect.width = wheel->rect.height = 560;
  wheel->rotation.z = 0;
  for (const auto& [glyphs, rtl] : {std::pair{arabic, true}, std::pair{english, false}}) {
    SCOPED_TRACE(rtl ? "Arabic" : "English");
    wheel->wheel = WheelPart{glyphs, rtl};
    Frame();
    SDL_FRect r = RectOf("Avatar");
    const Pixels p = Read();
    const float radius = r.w / 2;
    const float sector = 2.0f * 3.14159265f / static_cast<float>(glyphs.size());
    // Ink is the letters' colour; the sectors are yellow and cream.
    auto inkAt = [&](float angle, float dist) {
      int x = static_cast<int>(r.x + radius + dist * std::sin(angle));
      int y = static_cast<int>(r.y + radius - dist * std::cos(angle));
      return Near(p.At(x, y), 0x1F, 0x2A, 0x44, 60);
    };
    int inkOnEdges = 0, lettersSeen = 0;
    for (size_t k = 0; k < glyphs.size(); ++k) {
      bool seen = false;
      for (float d = 0.70f; d <= 0.86f; d += 0.02f) {
        inkOnEdges += inkAt((static_cast<float>(k) + 0.5f) * sector, d * radius) ? 1 : 0;
        for (float t = -0.3f; t <= 0.3f; t += 0.05f)
          seen = seen || inkAt((static_cast<float>(k) + t) * sector, d * radius);
      }
      lettersSeen += seen ? 1 : 0;
    }
    EXPECT_EQ(lettersSeen, static_cast<int>(glyphs.size())) << "every letter is drawn";
    EXPECT_EQ(inkOnEdges, 0) << "no letter crosses into the next sector";
  }
}

TEST_F(WindowTest, AnimatorFlagOpensAndClosesTheDropDown) {
  Element* drop = E("LanguageDropDown");
  const float open = RectOf("LanguageDropDown").h;
  EXPECT_NEAR(open, 122, 1);  // fitted to two rows: 2 x 100 + 12 + 2 x 16, in a half-size window
  drop->animator->flags["LanguageOn"] = false;
  for (int i = 0; i < 5; ++i)
    Frame();
  float half = RectOf("LanguageDropDown").h;
  EXPECT_GT(half, 0);
  EXPECT_LT(half, open);
  for (int i = 0; i < 30; ++i)
    Frame();
  EXPECT_NEAR(RectOf("LanguageDropDown").h, 0, 0.5);
  // Closed, it no longer takes clicks meant for what lies under it.
  SDL_FRect r = RectOf("LanguageDropDown");
  EXPECT_NE(window_->renderer().HitTest(r.x + r.w / 2, r.y), drop);

  // A trigger plays once: the alert slides out and stays out.
  E("Popup")->SetActive(true);
  Frame();
  const float x0 = RectOf("AlertBox").x;
  E("AlertBox")->animator = AnimatorPart{};
  E("AlertBox")->animator->triggers.push_back("Exit");
  for (int i = 0; i < 40; ++i)
    Frame();
  EXPECT_TRUE(E("AlertBox")->animator->triggers.empty());
  EXPECT_NEAR(RectOf("AlertBox").x - x0, 600, 1);
}

// A screen at rest is recorded but not drawn again; whatever changes or
// moves is drawn, and the screen rests again after it.
TEST_F(WindowTest, AStillScreenIsNotDrawnAgainButWhateverChangesOrMovesIs) {
  auto settle = [&] {
    for (int i = 0; i < 120 && window_->renderer().Drew(); ++i)
      Frame();
    return !window_->renderer().Drew();
  };
  ASSERT_TRUE(settle());
  SDL_FRect card = RectOf("ProfileCard");
  const Pixels before = Read(&card);
  Frame();
  EXPECT_FALSE(window_->renderer().Drew());
  EXPECT_EQ(Read(&card).argb, before.argb);  // the back buffer still holds the screen

  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"a text", [&] { E("PlayerName")->text->value = "Someone else"; }},
      {"an element hidden", [&] { E("CoinBadge")->SetActive(false); }},
      {"an element moved", [&] { E("Avatar")->rect.x += 10; }},
      {"the window uncovered",
       [&] {
         SDL_Event ev{};
         ev.type = SDL_WINDOWEVENT;
         ev.window.event = SDL_WINDOWEVENT_EXPOSED;
         ev.window.windowID = SDL_GetWindowID(window_->sdlWindow());
         Push(ev);
       }},
  };
  // What a frame drawn in parts leaves on screen is what drawing it whole
  // gives, to the pixel.
  auto drawnWhole = [&] {
    window_->renderer().Invalidate();
    Frame(0);  // the same frame: nothing moves on
    return Read();
  };
  int inParts = 0;
  for (const auto& [what, change] : changes) {
    change();
    Frame();
    EXPECT_TRUE(window_->renderer().Drew()) << what;
    inParts += window_->renderer().Damage().empty() ? 0 : 1;
    const Pixels shown = Read();
    EXPECT_TRUE(shown.argb == drawnWhole().argb) << what << ": drawn in parts, it differs";
    Frame();
    EXPECT_FALSE(window_->renderer().Drew()) << what << ": drawn again at rest";
  }
  EXPECT_GE(inParts, 3);  // all but the uncovered window

  // An animation is drawn on every frame while it moves.
  E("LanguageDropDown")->animator->flags["LanguageOn"] = false;
  for (int i = 0; i < 3; ++i) {
    Frame();
    EXPECT_TRUE(window_->renderer().Drew()) << "animation frame " << i;
    const Pixels shown = Read();
    EXPECT_TRUE(shown.argb == drawnWhole().argb) << "animation frame " << i;
  }
  EXPECT_TRUE(settle());

  // A focused field's caret blinks: drawn at each turn of the caret, no
  // more than the field again.
  Click("NameField");
  ASSERT_TRUE(settle());
  for (int i = 0; i < 3; ++i) {
    Frame(0.5);
    EXPECT_TRUE(window_->renderer().Drew()) << "caret turn " << i;
    int area = 0;
    for (const SDL_Rect& d : window_->renderer().Damage())
      area += d.w * d.h;
    const SDL_FRect field = RectOf("NameField");
    EXPECT_GT(area, 0) << "caret turn " << i;
    EXPECT_LE(area, static_cast<int>(field.w * field.h)) << "caret turn " << i;
    const Pixels shown = Read();
    EXPECT_TRUE(shown.argb == drawnWhole().argb) << "caret turn " << i;
  }
}

// Arabic drawn the way a reader expects, compared with a picture made once
// and checked by eye. Broken joining or a reversed order fails it.
class ArabicTextTest : public WindowTest {
 protected:
  int Zoom() const override { return 2; }
  Pixels Draw(const std::string& text) {
    Element* label = E("WaitingRTL");
    label->text->value = text;
    E("LanguageDropDown")->SetActive(false);
    E("LTRSet")->SetActive(false);
    E("RTLSet")->SetActive(true);
    Frame();
    SDL_FRect r = RectOf("WaitingRTL");
    return Read(&r);
  }

  // Share of pixels whose colours differ by more than a small tolerance.
  static double Mismatch(const Pixels& a, const Pixels& b) {
    if (a.w != b.w || a.h != b.h)
      return 1;
    size_t bad = 0;
    for (size_t i = 0; i < a.argb.size(); ++i)
      for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a.argb[i] >> shift) & 255) -
                     static_cast<int>((b.argb[i] >> shift) & 255)) > 40) {
          ++bad;
          break;
        }
    return static_cast<double>(bad) / static_cast<double>(a.argb.size());
  }
};

Pixels LoadPng(const std::string& path) {
  Pixels p;
  SDL_Surface* raw = IMG_Load(path.c_str());
  if (!raw)
    return p;
  SDL_Surface* s = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(raw);
  p.w = s->w;
  p.h = s->h;
  for (int y = 0; y < s->h; ++y)
    for (int x = 0; x < s->w; ++x)
      p.argb.push_back(static_cast<uint32_t*>(s->pixels)[y * (s->pitch / 4) + x]);
  SDL_FreeSurface(s);
  return p;
}

void SavePng(const Pixels& p, const std::string& path) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(p.argb.data()), p.w,
                                                      p.h, 32, p.w * 4, SDL_PIXELFORMAT_ARGB8888);
  IMG_SavePNG(s, path.c_str());
  SDL_FreeSurface(s);
}

TEST_F(ArabicTextTest, WaitingForPlayersMatchesTheCheckedPicture) {
  const std::string reference = kSource + "/tests/render/reference/arabic_waiting_for_players.png";
  const std::string text = "بانتظار اللاعبين";
  Pixels now = Draw(text);
  const char* update = std::getenv("QV_UPDATE_REFERENCE");
  if (update && std::string(update) == "1") {
    SavePng(now, reference);
    GTEST_SKIP() << "wrote " << reference << ": look at it before committing";
  }
  Pixels want = LoadPng(reference);
  ASSERT_GT(want.w, 0) << "missing " << reference << " (make it with QV_UPDATE_REFERENCE=1)";
  EXPECT_LT(Mismatch(now, want), 0.005);

  // The comparison is sharp enough to see the faults it is here for.
  std::u32string reversed = DecodeUtf8(text);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_GT(Mismatch(Draw(EncodeUtf8(reversed)), want), 0.02) << "letters in reverse order";
  std::u32string unjoined;
  for (char32_t c : DecodeUtf8(text))
    unjoined += std::u32string{c, 0x200C};  // no letter joins the next
  EXPECT_GT(Mismatch(Draw(EncodeUtf8(unjoined)), want), 0.02) << "letters not joined";
}

TEST(Audio, ClipsPlayOnTheirChannelAndMuteAtOnce) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto owned = std::make_unique<SdlAudio>(Assets());
  SdlAudio* audio = owned.get();
  ASSERT_TRUE(audio->Available());
  WorldServices services;
  services.audio = std::move(owned);
  World world(std::move(services));
  world.SetSceneDirectory(kSource + "/tests/render/scenes");
  ASSERT_TRUE(world.LoadScene("RenderTestScene").ok);
  Element* music = world.Find("BackgroundMusic");
  Element* click = world.Find("Click");

  world.PlayAudio(music);
  EXPECT_TRUE(audio->MusicFile().ends_with("menu_music.ogg")) << audio->MusicFile();
  EXPECT_TRUE(audio->MusicAudible());
  world.PlayAudio(click);
  EXPECT_TRUE(audio->EffectPlaying(*click));
  EXPECT_FALSE(audio->EffectPlaying(*music));  // music never takes an effect channel

  // Muting what already plays silences it on the next frame.
  music->audio->muted = true;
  audio->Update(world);
  EXPECT_FALSE(audio->MusicAudible());
  music->audio->muted = false;
  audio->Update(world);
  EXPECT_TRUE(audio->MusicAudible());

  world.StopAudio(click);
  EXPECT_FALSE(audio->EffectPlaying(*click));
  click->audio->muted = true;
  world.PlayAudio(click);
  EXPECT_FALSE(audio->EffectPlaying(*click));

  // A clip that is not there plays nothing and breaks nothing.
  click->audio->muted = false;
  click->audio->clip = "assets/audio/no_such_sound.wav";
  world.PlayAudio(click);
  EXPECT_FALSE(audio->EffectPlaying(*click));
  // A music source that leaves the scene takes its music with it.
  world.Destroy(music);
  audio->Update(world);
  EXPECT_FALSE(audio->MusicAudible());
}

}  // namespace
}  // namespace qv::sdl
