// Every screen and popup of the game's two scenes, loaded with the game's own
// controllers, filled with a sample match and drawn in both interface
// languages at phone size. The pictures go to QV_SCREENSHOT_DIR (the README's
// are made with QV_SCREENSHOT_DIR=docs/screenshots; QV_SCREENSHOT_SIZES=all keeps
// every size too). Each picture is checked
// for the faults seen before: two texts drawn over each other (a language
// pair both shown, a timer over a title), a text of the other language left
// showing, and buttons too small for a fingertip.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "game/game_world.h"
#include "qv/engine/sdl/window.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/shell/alert_box.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/server/ads/dev_ad_network.h"
#include "virtual_display.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

namespace qv::sdl {
namespace {

const std::string kSource = QV_SOURCE_DIR;

struct Shot {
  std::string name;
  std::string scene;
  int screen = -1;  // -1: none switched to
  std::vector<std::string> popups;
  std::function<void(World&, bool arabic)> fill;
};

void Text(World& w, const std::string& path, const std::string& value) {
  Element* e = w.Find(path);
  ASSERT_TRUE(e) << path;
  if (e->input) {
    e->input->text = value;
    if (e->input->textDisplay)
      e->input->textDisplay->SetText(value);
  } else {
    e->SetText(value);
  }
}

// Player cards as the roster code clones them.
void Cards(World& w, const std::string& into, const std::vector<std::string>& names) {
  Element* templ = w.Find("GamePlayerTemplate");
  Element* parent = w.Find(into);
  ASSERT_TRUE(templ && parent) << into;
  for (const std::string& n : names) {
    Element* card = w.Instantiate(*templ, parent);
    card->SetActive(true);
    if (Element* name = card->FindDescendant("Name"))
      name->SetText(n);
  }
}

// The development ad network's creatives as the ad SDK shows them.
Picture Creative(const std::string& name) {
  static const auto creatives = qv::server::DevAdCreatives();
  auto p = std::make_shared<PictureData>();
  const std::string& png = creatives.at(name);
  p->bytes.assign(png.begin(), png.end());
  p->source = name;
  return p;
}

void Banner(World& w, bool arabic) {
  w.Find("AdBannerView")->SetActive(true);
  SetPicture(w.Find("AdBannerImage"), Creative("banner-1"));
  Element* h = w.Find("AdBannerHeadline");
  h->text->value = arabic ? "اجمع العملات كل يوم!" : "Collect coins every day!";
  h->text->rtl = arabic;
}

void FullScreen(World& w, bool arabic, const std::string& picture, const std::string& en,
                const std::string& ar, const std::string& countdown) {
  SetPicture(w.Find("AdFullScreenImage"), Creative(picture));
  Element* h = w.Find("AdFullScreenHeadline");
  h->text->value = arabic ? ar : en;
  h->text->rtl = arabic;
  Element* label = w.Find("AdSponsorLabel");
  label->text->value = arabic ? "إعلان" : "Ad";
  label->text->rtl = arabic;
  Element* count = w.Find("AdCountdown");
  count->SetText(countdown);
  count->SetActive(!countdown.empty());
}

std::string CreditsText() {
  std::ifstream in(kSource + "/server/words/data/credits.txt");
  std::stringstream s;
  s << in.rdbuf();
  return "\n" + s.str() + "\n\n";
}

// Names as long as the game's own: two-word bot names, a person's long name.
const std::vector<std::string> kSeats = {"Layla Haddad", "Omar Nassar", "Sami",
                                         "Nour Talabi",  "Yara",        "Ghassan Ramli"};
const std::vector<std::string> kSeatsAr = {"ليلى حداد", "عمر نصار", "سامي",
                                           "نور طلبي",  "يارا",     "غسان رملي"};
const std::vector<std::string>& Seats(bool arabic) {
  return arabic ? kSeatsAr : kSeats;
}

void Home(World& w, bool arabic) {
  Text(w, "HomeName", Seats(arabic)[0]);
  Text(w, "HomeLevelText", "Lv. 4");
  Text(w, "HomeCoinsText", "125");
  Text(w, "HomePointsText", "48");
}

// Seat 1 is the player's own; seats 2 and 4 gave the same answer; the player
// voted seat 2 true and seat 4 false.
void WordChecking(World& w, bool arabic) {
  const std::vector<std::string> en = {"Adam", "Antelope", "Apple", "Antelope", "", "Angola"};
  const std::vector<std::string> ar = {"أحمد", "أسد", "أرز", "أسد", "", "الأردن"};
  Text(w, "WordHeader_WCS", "ANIMAL");
  Text(w, "RTLWordHeader_WCS", "حيوان");
  Text(w, "TimerText_WCS", "00:04");
  for (size_t i = 0; i < kSeats.size(); ++i) {
    const std::string seat = std::to_string(i + 1);
    Text(w, "Players_WCS/Seat" + seat + "/Name", Seats(arabic)[i]);
    Text(w, "Players_WCS/Seat" + seat + "/Level", "lv." + std::to_string(i + 2));
    Text(w, "TextFields_WCS/Answer" + seat, en[i]);
    Text(w, "RTLTextFields_WCS/AnswerRTL" + seat, ar[i]);
    Text(w, "TrueText_WCS/TrueCount" + seat, std::to_string((i * 3) % 5));
    Text(w, "FalseText_WCS/FalseCount" + seat, std::to_string(i % 2));
  }
  for (const char* b : {"t1", "f1", "f2", "t4", "t5", "f5"})
    w.Find(b)->button->interactable = false;
  for (const char* b : {"t2", "f4"})
    w.Find(b)->FindDescendant("Voted")->SetActive(true);
  for (const char* answer : {"Answer2", "Answer4", "AnswerRTL2", "AnswerRTL4"})
    w.Find(answer)->FindDescendant("SameMark")->SetActive(true);
}

void Game(World& w, bool arabic) {
  Text(w, "playerNametext", Seats(arabic)[0]);
  Text(w, "lvText", "Lv.4");
  Text(w, "TimerText", "00:27");
  const std::vector<std::string> fields = {"Letter", "Human", "Animal",
                                           "Plant",  "Thing", "Country"};
  const std::vector<std::string> words = {"D", "David", "Dolphin", "Daisy", "Drum", "Denmark"};
  for (size_t i = 0; i < fields.size(); ++i)
    Text(w, "Round1IFs/" + fields[i], words[i]);
  Text(w, "Round1IFs/Points", "50");
  for (size_t i = 1; i < kSeats.size(); ++i) {
    Text(w, "OtherPlayer" + std::to_string(i - 1) + "/Name", Seats(arabic)[i]);
    Text(w, "OtherPlayer" + std::to_string(i - 1) + "/Level", "Lv. " + std::to_string(i + 1));
  }
  Element* stop = w.Find("EndGameButtonGO");
  ASSERT_TRUE(stop);
  stop->SetActive(true);
}

void Winners(World& w, bool arabic) {
  const char* points[] = {"50", "40", "35"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string slot = "WinnerPosition_WS/Winner" + std::to_string(i + 1);
    Text(w, slot + "/Name", Seats(arabic)[(i + 3) % 6]);
    Text(w, slot + "/PointsHolder/PointsText", points[i]);
  }
  Text(w, "playerStatsStarsText", "50");
  Text(w, "playerStatsVotesText", "12");
}

void Alert(World& w, const AlertTexts& texts) {
  RaiseAlert(w.Find("AlertBox"),
             {w.Find("AlertMainTextLTR"), w.Find("AlertMainTextRTL"), w.Find("AlertDescriptionLTR"),
              w.Find("AlertDescriptionRTL")},
             texts);
}

// The home screen with the alert up, as after a match ended.
std::function<void(World&, bool)> HomeAlert(AlertTexts texts) {
  return [texts](World& w, bool arabic) {
    Home(w, arabic);
    Alert(w, texts);
  };
}

// An invitation as a notified challenge shows it.
void Invitation(World& w, bool arabic) {
  Home(w, arabic);
  auto challenger = std::make_shared<GamePlayer>();
  challenger->Name = "Omar Haddad";
  challenger->UserId = "h1";
  challenger->ChallengeID = "c1";
  ASSERT_TRUE(w.Get<ChallengeManager>()->CreateInvitation(challenger, "English", 40, true));
}

// The host's play screen while the invited friends have not answered yet.
void HostWaiting(World& w, bool arabic) {
  Cards(w, "GamePlayersTransform", {"Layla"});
  Element* templ = w.Find("ChallengedPlayersProfileLoader");
  Element* parent = w.Find("GamePlayersTransform");
  ASSERT_TRUE(templ && parent);
  for (const char* name : {"Omar Haddad", "Sami Nasser"}) {
    Element* card = w.Instantiate(*templ, parent);
    card->SetActive(true);
    card->FindPath("Name")->SetText(name);
    card->FindPath("InvitedText_EN")->SetActive(!arabic);
    card->FindPath("InvitedText_AR")->SetActive(arabic);
  }
  w.Find("WaitingForPlayersAcceptanceText")->SetActive(true);
  w.Find("InviteFriendsButtonGO")->SetActive(false);
}

std::vector<Shot> Shots() {
  return {
      {"login", "SocialLoginScene", -1, {}, nullptr},
      {"home", "MainScene", 0, {}, Home},
      {"language",
       "MainScene",
       0,
       {"LanguageDropDownAnim"},
       [](World& w, bool a) {
         Home(w, a);
         w.Find("LanguageDropDownAnim")->animator->flags["LanguageOn"] = true;
       }},
      {"menu", "MainScene", 1, {}, nullptr},
      {"profile", "MainScene", 2, {}, nullptr},
      {"result", "MainScene", 3, {}, nullptr},
      {"play",
       "MainScene",
       4,
       {},
       [](World& w, bool) { Cards(w, "GamePlayersTransform", {kSeats[0]}); }},
      {"invite", "MainScene", 5, {}, nullptr},
      {"waiting",
       "MainScene",
       6,
       {},
       [](World& w, bool) {
         Cards(w, "GamePlayersTransformPart1", {kSeats[0], kSeats[1], kSeats[5]});
         w.Find("RandomTimer")->SetActive(true);
         Text(w, "RandomTimerText", "14");
         // Tips of the server's own lists.
         Text(w, "tip", "Short words count as much as long ones. Speed matters more than length.");
         Text(w, "RTLTip", "الكلمة القصيرة تساوي الطويلة في النقاط، والسرعة أهم.");
       }},
      {"game", "MainScene", 7, {}, Game},
      {"wheel",
       "MainScene",
       7,
       {"SpinnerParentGO"},
       [](World& w, bool a) {
         Game(w, a);
         // The wheel of the match's language, stopped as a turn leaves it.
         w.Find("EnglishSpinnerGO")->SetActive(!a);
         w.Find("ArabicSpinnerGO")->SetActive(a);
         w.Find(a ? "ArabicSpinnerGO" : "EnglishSpinnerGO")->rotation.z =
             a ? 38.57143f : 41.538464f;
         Text(w, "EnglishSpinnerText", "D");
         Text(w, "ArabicSpinnerText", "ث");
       }},
      {"word_checking", "MainScene", 8, {}, WordChecking},
      {"winners", "MainScene", 9, {}, Winners},
      {"winners_level_up",
       "MainScene",
       9,
       {},
       [](World& w, bool arabic) {
         Winners(w, arabic);
         w.Get<GameManager>()->ShowLevelUp(12);
       }},
      {"round_over",
       "MainScene",
       10,
       {},
       [](World& w, bool) {
         Text(w, "RoundResultText", "You came 2nd with 40 points.\nYou go on to round B.");
         Text(w, "RoundResultTextRTL", "حللت في المركز 2 بـ 40 نقطة.\nتتأهل إلى الجولة ب.");
       }},
      {"alert",
       "MainScene",
       0,
       {"AlertBox"},
       HomeAlert({"NO COINS!", "لا توجد عملات!", "YOU NEED 5 COINS TO PLAY A MATCH.",
                  "تحتاج إلى 5 عملات للعب مباراة."})},
      {"alert_match_left", "MainScene", 0, {"AlertBox"}, HomeAlert(alerts::kMatchLeft)},
      {"alert_match_paused", "MainScene", 0, {"AlertBox"}, HomeAlert(alerts::kMatchPaused)},
      {"alert_disconnected", "MainScene", 0, {"AlertBox"}, HomeAlert(alerts::kMatchDisconnected)},
      {"alert_server_error", "MainScene", 0, {"AlertBox"}, HomeAlert(alerts::kServerError)},
      {"game_exit", "MainScene", 0, {"GameExitPopup"}, Home},
      {"match_exit", "MainScene", 7, {"MatchExitPopup"}, Game},
      {"disconnected", "MainScene", 0, {"GameDisconnectedPopup"}, Home},
      {"registration", "MainScene", 0, {"RegistrationPopup"}, Home},
      {"version_update", "MainScene", 0, {"VersionUpdatePopup"}, Home},
      {"status", "MainScene", 7, {"StatusPopUp"}, Game},
      {"reconnecting", "MainScene", 7, {"ReconnectingPopup"}, Game},
      {"rejoin", "MainScene", 0, {"RejoinPopup"}, Home},
      {"leave_challenge", "MainScene", 4, {"LeaveChallenge_PopUp"}, HostWaiting},
      {"challenge_invitation", "MainScene", 0, {"Invitations"}, Invitation},
      {"challenge_waiting", "MainScene", 4, {}, HostWaiting},
      {"ads_notification", "MainScene", 0, {"AdsNotification"}, Home},
      {"ad_banner",
       "MainScene",
       0,
       {},
       [](World& w, bool a) {
         Home(w, a);
         Banner(w, a);
       }},
      {"ad_interstitial",
       "MainScene",
       0,
       {"AdFullScreenView"},
       [](World& w, bool a) {
         FullScreen(w, a, "interstitial-1", "Play the daily word challenge",
                    "العب تحدي الكلمات اليومي", "");
       }},
      {"ad_rewarded_video",
       "MainScene",
       0,
       {"AdFullScreenView"},
       [](World& w, bool a) {
         FullScreen(w, a, "video-1-1", "Watch to the end for 10 coins",
                    "شاهد حتى النهاية لتربح 10 عملات", "3");
       }},
      {"credits",
       "MainScene",
       1,
       {},
       [](World& w, bool) {
         w.Find("CreditsPanel")->SetActive(true);
         for (const char* name : {"CreditsTextComponent", "CreditsTextComponentCopy"})
           if (Element* e = w.Find(name)) {
             e->SetText(CreditsText());
             e->rect.height = 52.0f * 30;
           }
         w.Find("CreditsTextComponent")->rect.y = -700;
       }},
      {"loader", "MainScene", 7, {"Loader"}, Game},
  };
}

bool Drawn(Renderer& r, Element* e) {
  return r.ScreenRect(e).has_value();
}

bool Ancestor(const Element* a, const Element* b) {
  for (const Element* p = b->Parent(); p; p = p->Parent())
    if (p == a)
      return true;
  return false;
}

float Overlap(const SDL_FRect& a, const SDL_FRect& b) {
  float w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  float h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The phones the game is drawn for: the reference 16:9, a smaller one and a
// tall 20:9 one, whose extra height the scenes take up.
struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{1080, 1920}, {720, 1280}, {1080, 2400}};
constexpr int kScreenshotSize = 1;  // the README's pictures

void Check(Renderer& r, World& world, const std::vector<Element*>& popups, bool arabic,
           const Size& size) {
  SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
  const float zoom = r.View().sx;
  const SDL_FRect phone{r.View().ox, r.View().oy, static_cast<float>(size.width),
                        static_cast<float>(size.height)};
  // What the player sees: drawn texts and buttons, top to bottom.
  std::vector<std::pair<Element*, SDL_FRect>> texts, buttons;
  world.SceneRoot().ForEach([&](Element& e) {
    if (!e.ActiveInHierarchy() || !Drawn(r, &e))
      return;
    // Under a popup only the popup counts.
    if (!popups.empty() &&
        std::none_of(popups.begin(), popups.end(), [&](Element* p) { return Ancestor(p, &e); }))
      return;
    if (auto fit = r.TextFitOf(&e); fit && e.text && !e.text->value.empty()) {
      SDL_FRect rect = fit->drawn;
      // A clipping container (the credits' mask) shows only its own part.
      for (Element* up = e.Parent(); up; up = up->Parent())
        if (up->style.value("clip", false))
          if (auto box = r.ScreenRect(up)) {
            const float x0 = std::max(rect.x, box->x), y0 = std::max(rect.y, box->y);
            const float x1 = std::min(rect.x + rect.w, box->x + box->w);
            const float y1 = std::min(rect.y + rect.h, box->y + box->h);
            rect = SDL_FRect{x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
          }
      if (rect.w > 0 && rect.h > 0)  // else scrolled out of its container
        texts.push_back({&e, rect});
    }
    if (e.button && e.button->interactable)
      buttons.push_back({&e, *r.ScreenRect(&e)});
  });
  for (auto& [e, drawn] : texts) {
    const auto fit = *r.TextFitOf(e);
    // Cut, too big for its box, on two lines where one was meant, or off
    // the phone: the player cannot read it whole.
    EXPECT_FALSE(fit.ellipsized) << e->name << " \"" << e->text->value << "\" is cut";
    EXPECT_FALSE(fit.overflows) << e->name << " \"" << e->text->value << "\" overflows its box";
    EXPECT_FALSE(fit.singleLine && fit.lines > 1) << e->name << " wraps onto " << fit.lines;
    EXPECT_TRUE(drawn.x >= phone.x - 1 && drawn.y >= phone.y - 1 &&
                drawn.x + drawn.w <= phone.x + phone.w + 1 &&
                drawn.y + drawn.h <= phone.y + phone.h + 1)
        << e->name << " is drawn off the screen";
    // English under Arabic or Arabic under English: the other set shows.
    bool arabicText = e->text->rtl;
    bool latinOnly = true;
    for (unsigned char c : e->text->value)
      latinOnly = latinOnly && c < 0x80;
    if (arabic && !arabicText && latinOnly && e->name.ends_with("_EN"))
      ADD_FAILURE() << e->name << " (English) shows in Arabic";
    if (!arabic && arabicText && !latinOnly)
      ADD_FAILURE() << e->name << " (Arabic) shows in English";
  }
  // Texts are compared by the ink they cover, not by their boxes: a line's
  // height holds room above and below its letters.
  for (auto& [e, drawn] : texts) {
    drawn.y += drawn.h * 0.2f;
    drawn.h *= 0.6f;
  }
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i + 1; j < texts.size(); ++j) {
      auto& [a, ra] = texts[i];
      auto& [b, rb] = texts[j];
      if (Ancestor(a, b) || Ancestor(b, a))
        continue;
      float smaller = std::min(ra.w * ra.h, rb.w * rb.h);
      EXPECT_LT(Overlap(ra, rb), 0.15f * smaller)
          << a->name << " and " << b->name << " are drawn over each other";
    }
  for (auto& [e, rect] : buttons)
    EXPECT_GE(std::min(rect.w, rect.h), 96 * zoom) << e->name << " is too small to touch";
  // The banner lies over the bottom of every screen: nothing of the screen
  // may be under it (the screens keep its height free).
  Element* banner = world.Find("AdBannerView");
  if (banner && banner->ActiveInHierarchy() && Drawn(r, banner)) {
    const SDL_FRect ad = *r.ScreenRect(banner);
    for (auto* list : {&texts, &buttons})
      for (auto& [e, rect] : *list)
        if (e != banner && !Ancestor(banner, e)) {
          EXPECT_EQ(Overlap(rect, ad), 0) << e->name << " is under the ad banner";
        }
  }
}

TEST(GameScreens, EveryScreenAndPopupLooksRightInBothLanguagesOnEveryPhone) {
  ASSERT_EQ(qv::testing::StartVirtualDisplay(), "");
  std::vector<std::unique_ptr<Window>> windows;
  for (const Size& size : kSizes) {
    WindowOptions o;
    o.renderDriver = "software";
    o.themePath = kSource + "/game/scenes/theme.json";
    o.assets = AssetPaths{kSource, kSource + "/assets"};
    o.width = size.width;
    o.height = size.height;
    std::string error;
    windows.push_back(Window::Open(o, &error));
    ASSERT_TRUE(windows.back()) << error;
  }
  const char* dir = std::getenv("QV_SCREENSHOT_DIR");
  const std::string out = dir ? dir : ".";
  // QV_SCREENS=wheel,home draws only those shots (to compare a change quickly).
  const char* only = std::getenv("QV_SCREENS");
  // QV_SCREENSHOT_SIZES=all also keeps each picture at every size (name_ar_720x1280.png).
  const char* sizes = std::getenv("QV_SCREENSHOT_SIZES");
  const bool everySize = sizes && std::string(sizes) == "all";

  for (const Shot& shot : Shots()) {
    if (only && ("," + std::string(only) + ",").find("," + shot.name + ",") == std::string::npos)
      continue;
    for (bool arabic : {false, true}) {
      SCOPED_TRACE(shot.name + (arabic ? " (Arabic)" : " (English)"));
      auto world = test::MakeGameWorld({{"Language", arabic ? 1 : 0}, {"DefaultLanguage", 1}},
                                       arabic ? "Arabic" : "English");
      auto loaded = world->LoadScene(shot.scene);
      ASSERT_TRUE(loaded.ok) << loaded.error;
      world->Advance(0.2);
      if (Element* screens = world->Find("Screens"); screens && shot.screen >= 0)
        for (size_t i = 0; i < screens->Children().size(); ++i)
          screens->Children()[i]->SetActive(static_cast<int>(i) == shot.screen);
      // The match is played in the interface language.
      if (auto* glc = world->Get<GamePlayLanguageController>())
        arabic ? glc->ChangeToArabic() : glc->ChangeToEnglish();
      std::vector<Element*> popups;
      for (const std::string& p : shot.popups) {
        popups.push_back(world->Find(p));
        ASSERT_TRUE(popups.back()) << p;
        popups.back()->SetActive(true);
      }
      if (shot.fill)
        shot.fill(*world, arabic);
      for (int f = 0; f < 8; ++f)
        world->Step();
      // Two long frames each: every animation has reached its end.
      for (auto& w : windows)
        for (int f = 0; f < 2; ++f)
          w->Render(*world, 0.5);
      const std::string file = out + "/" + shot.name + (arabic ? "_ar" : "_en") + ".png";
      EXPECT_TRUE(windows[kScreenshotSize]->SaveScreenshot(file)) << file;
      if (everySize)
        for (size_t k = 0; k < windows.size(); ++k) {
          const std::string sized = out + "/" + shot.name + (arabic ? "_ar_" : "_en_") +
                                    std::to_string(kSizes[k].width) + "x" +
                                    std::to_string(kSizes[k].height) + ".png";
          EXPECT_TRUE(windows[k]->SaveScreenshot(sized)) << sized;
        }
      for (size_t k = 0; k < windows.size(); ++k)
        Check(windows[k]->renderer(), *world, popups, arabic, kSizes[k]);
      // The banner shows on every screen of the main scene but the word
      // checking (which hides it): each must keep its bottom free for it.
      if (shot.scene == "MainScene" && shot.popups.empty() && shot.screen != 8 &&
          !world->Find("AdBannerView")->ActiveSelf()) {
        SCOPED_TRACE("with the ad banner");
        Banner(*world, arabic);
        world->Step();
        for (size_t k = 0; k < windows.size(); ++k) {
          windows[k]->Render(*world, 0.5);
          Check(windows[k]->renderer(), *world, popups, arabic, kSizes[k]);
        }
      }
    }
  }
}

// The pixels of one rectangle of what the window last drew (ARGB).
std::vector<uint32_t> Pixels(Window& w, const SDL_FRect& r) {
  SDL_Rect box{static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.w),
               static_cast<int>(r.h)};
  std::vector<uint32_t> out(static_cast<size_t>(box.w * box.h));
  w.renderer().Redraw();
  if (SDL_RenderReadPixels(w.sdlRenderer(), &box, SDL_PIXELFORMAT_ARGB8888, out.data(),
                           box.w * 4) != 0)
    out.clear();
  return out;
}

// The loading spinners are drawn, and drawn turned as their Rotator turns
// them: two frames apart they look different, a whole turn later as they did.
// (The one of the word checking sat where rounding put a texture coordinate
// a hair past 1, and SDL refused to draw it at all.)
TEST(GameScreens, TheLoadersSpinnerTurns) {
  ASSERT_EQ(qv::testing::StartVirtualDisplay(), "");
  WindowOptions o;
  o.renderDriver = "software";
  o.themePath = kSource + "/game/scenes/theme.json";
  o.assets = AssetPaths{kSource, kSource + "/assets"};
  o.width = 720;
  o.height = 1280;
  std::string error;
  auto window = Window::Open(o, &error);
  ASSERT_TRUE(window) << error;
  for (const char* loader : {"Loader", "Loader_WCS"}) {
    SCOPED_TRACE(loader);
    auto world = test::MakeGameWorld({{"Language", 0}}, "English");
    ASSERT_TRUE(world->LoadScene("MainScene").ok);
    world->Advance(0.2);
    world->Find(loader)->SetActive(true);
    Element* spinner =
        world->Find(std::string(loader) == "Loader" ? "LoaderSpinner" : "LoaderWCSSpinner");
    ASSERT_TRUE(spinner && spinner->ActiveInHierarchy());
    auto frame = [&](int frames) {
      for (int f = 0; f < frames; ++f)
        world->Step(1.0 / 60);
      window->Render(*world, 1.0 / 60);
      window->Present();
      auto rect = window->renderer().ScreenRect(spinner);
      return rect ? Pixels(*window, *rect) : std::vector<uint32_t>{};
    };
    const auto first = frame(1);
    ASSERT_FALSE(first.empty());
    // Something of its own is drawn: the rectangle is not one flat colour.
    EXPECT_GT(std::count_if(first.begin(), first.end(), [&](uint32_t p) { return p != first[0]; }),
              static_cast<long>(first.size() / 50));
    const float before = spinner->rotation.z;
    const auto later = frame(2);
    EXPECT_NE(spinner->rotation.z, before);
    ASSERT_EQ(later.size(), first.size());
    size_t changed = 0;
    for (size_t i = 0; i < first.size(); ++i)
      changed += first[i] != later[i];
    EXPECT_GT(changed, first.size() / 50) << "two frames apart the spinner looks the same";
    // Six degrees a frame: sixty frames make a whole turn.
    const auto again = frame(58);
    size_t differs = 0;
    for (size_t i = 0; i < first.size(); ++i)
      differs += first[i] != again[i];
    EXPECT_LT(differs, first.size() / 100) << "a whole turn later it should look as it did";
  }
}

}  // namespace
}  // namespace qv::sdl
