// Interface and match language, screens, the alert and the status popup.

#include <gtest/gtest.h>

#include "game_world.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/language_handler.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/game/shell/ui_manager.h"

namespace qv {
namespace {

// A name that finds no element counts as not shown, so a false result alone doesn't prove that the
// element exists.
bool Shown(World& w, const char* name) {
  Element* e = w.Find(name);
  return e && e->ActiveSelf();
}

// DefaultLanguage becomes 1 in all three first starts, but Language is written only for an Arabic
// (1) or English (0) device. French leaves the key absent and still gets the left-to-right texts,
// so HasKey is checked apart from the value.
TEST(InterfaceLanguage, FirstStartFollowsTheDeviceOnce) {
  struct Case {
    const char* device;
    bool languageStored;
    bool arabicShown;
  };
  for (Case c : {Case{"French", false, false}, {"Arabic", true, true}, {"English", true, false}}) {
    auto w = test::MakeGameWorld({}, c.device);
    ASSERT_TRUE(w->LoadScene("SocialLoginScene").ok);
    auto& prefs = test::Prefs(*w);
    EXPECT_EQ(prefs.GetInt("DefaultLanguage", 0), 1) << c.device;
    EXPECT_EQ(prefs.HasKey("Language"), c.languageStored) << c.device;
    if (c.languageStored) {
      // The fallback of -1 matches neither language, so a missing key can't pass for English,
      // which is stored as 0.
      EXPECT_EQ(prefs.GetInt("Language", -1), c.arabicShown ? 1 : 0);
    }
    EXPECT_EQ(Shown(*w, "AlertMainTextRTL"), c.arabicShown) << c.device;
    EXPECT_EQ(Shown(*w, "AlertMainTextLTR"), !c.arabicShown) << c.device;
  }
  // A later start reads the stored choice, whatever the device says.
  auto w = test::MakeGameWorld({{"DefaultLanguage", 1}, {"Language", 1}}, "English");
  ASSERT_TRUE(w->LoadScene("MainScene").ok);
  EXPECT_TRUE(Shown(*w, "PlayOnlineButtonText_AR"));
  EXPECT_FALSE(Shown(*w, "PlayOnlineButtonText_EN"));
  EXPECT_EQ(w->Get<GameManager>()->currentLanguage, "Arabic");
}

// The button of the language in use is the locked one. Starting in Arabic, the English press has
// to move the lock, the sprite, the stored number, the name in GameManager and the visible texts
// together.
TEST(InterfaceLanguage, LanguageButtonsSwitchSetsAndStoreTheChoice) {
  auto w = test::MakeGameWorld({{"DefaultLanguage", 1}, {"Language", 1}});
  ASSERT_TRUE(w->LoadScene("MainScene").ok);
  auto* ui = w->Get<UIManager>();
  EXPECT_FALSE(ui->ArabicButton->button->interactable)
      << "current language's button is locked at start";

  ASSERT_TRUE(w->Press("LanguageDropDownButton"));
  EXPECT_TRUE(ui->LanguageDropDownAnim->animator->flags["LanguageOn"]);
  ASSERT_TRUE(w->Press("EnglsihButton"));
  EXPECT_FALSE(ui->LanguageDropDownAnim->animator->flags["LanguageOn"]) << "a choice closes it";
  EXPECT_FALSE(ui->EnglsihButton->button->interactable);
  EXPECT_EQ(ui->EnglsihButton->image->picture, ui->ButtonActiveSprite);
  EXPECT_TRUE(ui->ArabicButton->button->interactable);
  EXPECT_EQ(ui->ArabicButton->image->picture, ui->ButtonInActiveSprite);
  EXPECT_EQ(test::Prefs(*w).GetInt("Language", -1), 0);
  EXPECT_EQ(w->Get<GameManager>()->currentLanguage, "English");
  EXPECT_TRUE(Shown(*w, "PlayOnlineButtonText_EN"));
  EXPECT_FALSE(Shown(*w, "PlayOnlineButtonText_AR"));
  EXPECT_FALSE(w->Press("EnglsihButton")) << "locked";

  // A name outside the two languages must leave the stored choice alone, so the 0 from the English
  // press stays.
  ui->ChangeLanguage("French");
  EXPECT_EQ(test::Prefs(*w).GetInt("Language", -1), 0);
}

// The controller keeps the language name apart from the fact that the player chose it. A reset
// leaves the name at "Arabic", so code that needs a real choice has to ask GamePlayLangSelected.
TEST(MatchLanguage, ResetKeepsTheLanguageButClearsTheChoice) {
  auto w = test::MakeGameWorld();
  ASSERT_TRUE(w->LoadScene("MainScene").ok);
  auto* glc = w->Get<GamePlayLanguageController>();
  w->Get<LittleFunctionsManager>()->SwitchScreen(4);
  ASSERT_TRUE(w->Press("ArabicLangButton"));
  EXPECT_TRUE(glc->GamePlayLangSelected());
  EXPECT_EQ(glc->GamePlayLanguage, "Arabic");
  EXPECT_TRUE(Shown(*w, "MatchLanguageArabicLabel"));
  EXPECT_FALSE(Shown(*w, "MatchLanguageEnglishLabel"));
  EXPECT_EQ(glc->ArabicLangButton->image->picture, glc->ButtonOnSprite);
  EXPECT_TRUE(Shown(*w, "ArabicLangButton/Chosen"));
  EXPECT_FALSE(Shown(*w, "EnglishLangButton/Chosen"));
  glc->ResetLanguage();
  EXPECT_FALSE(Shown(*w, "ArabicLangButton/Chosen")) << "neither is chosen after a reset";
  EXPECT_FALSE(glc->GamePlayLangSelected());
  EXPECT_EQ(glc->GamePlayLanguage, "Arabic");
  EXPECT_EQ(glc->ArabicLangButton->image->picture, glc->ButtonOffSprite);
  EXPECT_EQ(glc->EnglishLangButton->image->picture, glc->ButtonOffSprite);
}

TEST(Screens, OneScreenAtATime) {
  auto w = test::MakeGameWorld();
  ASSERT_TRUE(w->LoadScene("MainScene").ok);
  auto* gm = w->Get<GameManager>();
  auto* lfm = w->Get<LittleFunctionsManager>();
  ASSERT_EQ(gm->Screens.size(), 11u);
  // Collecting every active index, rather than testing the expected one, also catches an old
  // screen that was left visible.
  auto shownScreens = [&] {
    std::vector<int> shown;
    for (size_t i = 0; i < gm->Screens.size(); ++i)
      if (gm->Screens[i]->ActiveSelf())
        shown.push_back(static_cast<int>(i));
    return shown;
  };
  lfm->SwitchScreen(8);  // in effect within the frame
  EXPECT_EQ(shownScreens(), std::vector<int>{8});
  EXPECT_EQ(lfm->currentActiveScreen, 8);
  // Switching to the screen already shown must not hide it, as would happen if the old screen were
  // switched off after the new one is switched on.
  lfm->SwitchScreen(8);
  EXPECT_EQ(shownScreens(), std::vector<int>{8});
  EXPECT_EQ(lfm->currentActiveScreen, 8);
  lfm->SwitchScreen(0);
  w->Step();
  ASSERT_TRUE(w->Press("HomeMenuButton"));
  EXPECT_EQ(shownScreens(), std::vector<int>{1});
  EXPECT_EQ(lfm->currentActiveScreen, 1);
}

TEST(Alerts, ALaterAlertReplacesAllFourTexts) {
  auto w = test::MakeGameWorld();
  ASSERT_TRUE(w->LoadScene("MainScene").ok);
  auto* gm = w->Get<GameManager>();
  gm->ShowAlert({"NO COINS!", "لا عملات!", "YOU NEED 5 COINS", "تحتاج 5 عملات"});
  gm->ShowAlert(alerts::kServerError);
  EXPECT_TRUE(gm->AlertBox->ActiveSelf());
  EXPECT_EQ(gm->AlertMainTextLTR->GetText(), "SERVER ERROR!");
  EXPECT_EQ(gm->AlertMainTextRTL->GetText(), "خطأ في الخادم!");
  EXPECT_EQ(gm->AlertDescriptionLTR->GetText(), "UNABLE TO FETCH DATA FROM SERVER");
  EXPECT_EQ(gm->AlertDescriptionRTL->GetText(), "غير قادر على جلب البيانات من الخادم");
  // The box's first four texts, in panel order, are the same four.
  Element box("box");
  // The fifth child has a text too, to catch a write beyond the first four. The order is title
  // left-to-right, title right-to-left, then the descriptions likewise, so indices 1 and 3 hold
  // the Arabic ones.
  for (const char* n : {"a", "b", "c", "d", "e"})
    box.AddChild(n)->text.emplace();
  RaiseAlert(&box, alerts::kServerError);
  EXPECT_EQ(box.Child(1)->GetText(), "خطأ في الخادم!");
  EXPECT_EQ(box.Child(3)->GetText(), "غير قادر على جلب البيانات من الخادم");
  EXPECT_EQ(box.Child(4)->GetText(), "");
}

// A stored GamePlaying of 1 stands for a match that was cut off. Loading the main scene shows the
// notice and sets the value to 0, so a later start stays quiet.
TEST(Popups, StatusPopupAndTheInterruptedMatchNotice) {
  auto w = test::MakeGameWorld({{"GamePlaying", 1}});
  ASSERT_TRUE(w->LoadScene("MainScene").ok);
  auto* gm = w->Get<GameManager>();
  EXPECT_TRUE(gm->GameDisconnectedPopup->ActiveSelf());
  EXPECT_EQ(test::Prefs(*w).GetInt("GamePlaying", -1), 0);
  gm->ShowStatusPopUp("Sam is disconnected", "Sam إلغاء الإتصال ");
  EXPECT_TRUE(gm->StatusPopUp->ActiveSelf());
  ASSERT_TRUE(w->Press("StatusOkButton"));
  EXPECT_FALSE(gm->StatusPopUp->ActiveSelf());
}

TEST(Controllers, ASecondCopyDestroysItself) {
  auto w = test::MakeGameWorld();
  ASSERT_TRUE(w->LoadScene("MainScene").ok);
  auto* first = w->Get<GameManager>();
  Element* extra = w->SceneRoot().AddChild("Extra");
  auto* second = w->AddBehaviour(extra, std::make_unique<GameManager>());
  // The later copy has to give up its whole element, not just the behaviour. The checks wait for a
  // Step, after which Extra can no longer be found and Get still returns the first.
  second->Awake();
  w->Step();
  EXPECT_EQ(w->Get<GameManager>(), first);
  EXPECT_EQ(w->FindByName("Extra"), nullptr);
}

}  // namespace
}  // namespace qv
