#pragma once
// The match language, chosen before each match: it decides the letters, the
// accepted words, the bots' answers, the hints and which text element of each
// answer field is used. Kept apart from the interface language.

#include <string>
#include <vector>

#include "qv/engine/behaviour.h"
#include "qv/platform/picture.h"

namespace qv {

class GamePlayLanguageController : public Behaviour {
 public:
  const char* TypeName() const override { return "GamePlayLanguageController"; }
  void Bind(Binder& b) override;
  void Awake() override;

  void ChangeToEnglish();
  void ChangeToArabic();
  bool GamePlayLangSelected() const { return GamePlayLanguageSelected; }
  void ResetLanguage();
  void ResetButtons();

  std::vector<Element*> EnglishLabel;
  std::vector<Element*> ArabicLabel;
  bool GamePlayLanguageSelected = false;
  // Keeps its last value when the choice is reset.
  std::string GamePlayLanguage;
  Element* EnglishLangButton = nullptr;
  Element* ArabicLangButton = nullptr;
  Picture ButtonOnSprite;
  Picture ButtonOffSprite;

 private:
  void Choose(const std::string& language, const std::vector<Element*>& show,
              const std::vector<Element*>& hide, Element* onButton, Element* offButton);
  // A tip in the chosen language is fetched here once the hints service
  // client exists; until then choosing a language loads nothing.
  // A new tip in the chosen language (the hints controller, when there is one).
  void LoadHintsForMatchLanguage();
  static void ShowChosen(Element* button, bool chosen);
};

}  // namespace qv
