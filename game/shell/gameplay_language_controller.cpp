/*
 * Keeps the language picked for a match and dresses the screen to suit it. Both change actions go
 * through Choose, which records the choice, swaps the label sets, asks AddHint for a hint and
 * repaints the two buttons. The choice is held in this object's fields and is not written to the
 * preferences here.
 */
#include "qv/game/shell/gameplay_language_controller.h"

#include "qv/game/words/add_hint.h"

#include "qv/engine/world.h"

namespace qv {

void GamePlayLanguageController::Bind(Binder& b) {
  b.Refs("EnglishLabel", EnglishLabel);
  b.Refs("ArabicLabel", ArabicLabel);
  b.Ref("EnglishLangButton", EnglishLangButton);
  b.Ref("ArabicLangButton", ArabicLangButton);
  std::string on, off;
  b.Value("ButtonOnSprite", on);
  b.Value("ButtonOffSprite", off);
  // An unset sprite name leaves the picture member as it was, instead of building one from an
  // empty name.
  if (!on.empty())
    ButtonOnSprite = AssetPicture(on);
  if (!off.empty())
    ButtonOffSprite = AssetPicture(off);
  b.Offer("ChangeToEnglish", [this] { ChangeToEnglish(); });
  b.Offer("ChangeToArabic", [this] { ChangeToArabic(); });
  b.Offer("ResetLanguage", [this] { ResetLanguage(); });
  b.Offer("ResetButtons", [this] { ResetButtons(); });
}

void GamePlayLanguageController::Awake() {
  world().ClaimInstance(this);
}

void GamePlayLanguageController::Choose(const std::string& language,
                                        const std::vector<Element*>& show,
                                        const std::vector<Element*>& hide, Element* onButton,
                                        Element* offButton) {
  GamePlayLanguageSelected = true;
  // Must be set before the hints are requested below: AddHint reads GamePlayLanguage from this
  // controller to build its request.
  GamePlayLanguage = language;
  // Hiding comes before showing, so an element that is in both lists ends up active.
  for (Element* e : hide)
    e->SetActive(false);
  for (Element* e : show)
    e->SetActive(true);
  LoadHintsForMatchLanguage();
  SetPicture(onButton, ButtonOnSprite);
  SetPicture(offButton, ButtonOffSprite);
  ShowChosen(onButton, true);
  ShowChosen(offButton, false);
}

void GamePlayLanguageController::ShowChosen(Element* button, bool chosen) {
  // The chosen language's button wears the chosen face; neither does until
  // the player picks one.
  if (Element* face = button ? button->FindDescendant("Chosen") : nullptr)
    face->SetActive(chosen);
}

void GamePlayLanguageController::ChangeToEnglish() {
  Choose("English", EnglishLabel, ArabicLabel, EnglishLangButton, ArabicLangButton);
}

void GamePlayLanguageController::ChangeToArabic() {
  Choose("Arabic", ArabicLabel, EnglishLabel, ArabicLangButton, EnglishLangButton);
}

// Clears the flag and paints both buttons as off, but GamePlayLanguage and the labels keep the
// last choice. Whoever needs to know if a choice stands must ask for the flag, not read the
// string.
void GamePlayLanguageController::ResetLanguage() {
  GamePlayLanguageSelected = false;
  SetPicture(EnglishLangButton, ButtonOffSprite);
  SetPicture(ArabicLangButton, ButtonOffSprite);
  ShowChosen(EnglishLangButton, false);
  ShowChosen(ArabicLangButton, false);
}

void GamePlayLanguageController::ResetButtons() {
  ResetLanguage();
}

void GamePlayLanguageController::LoadHintsForMatchLanguage() {
  if (auto* hints = world().Get<AddHint>())
    hints->StartGetText();
}

}  // namespace qv
