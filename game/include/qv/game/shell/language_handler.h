#pragma once
// The interface language of a scene. Every text that differs by language
// exists twice, an English left-to-right element and an Arabic right-to-left
// one; switching the language shows one set and hides the other. Nothing is
// translated at run time.

#include <vector>

#include "qv/engine/behaviour.h"

namespace qv {

class LanguageHandler : public Behaviour {
 public:
  const char* TypeName() const override { return "LanguageHandler"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void Update() override;

  void ChangeToEnglish();
  void ChangeToArabic();
  void ChangeToLang(int LangVar, const std::vector<Element*>& TrueList,
                    const std::vector<Element*>& falsifyList);
  void ExitGame();

  Element* ExitPopUp = nullptr;
  std::vector<Element*> RTLObjects;
  std::vector<Element*> LTRObjects;
};

}  // namespace qv
