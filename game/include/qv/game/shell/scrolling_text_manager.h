#pragma once
// The credits: fetched once from the credits address and scrolled upwards
// for as long as the credits are open, the text followed by a copy of itself
// so the scroll never shows a gap.

#include <string>

#include "qv/engine/behaviour.h"

namespace qv {

class ScrollingTextManager : public Behaviour {
 public:
  const char* TypeName() const override { return "ScrollingTextManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void OnEnable() override;
  void OnDisable() override;

  Routine GettingCredits();
  Routine StartScrolling();
  bool StatusOfCreditsUpdate() const { return CreditsUpdated; }
  // The height of the text as laid out: its lines times the line height.
  float PreferredHeight() const;

  static constexpr const char* kServerDown =
      "\n Sorry! Seems like our Server is down. \n Please try Again in some time.\n\n";

  Element* CreditsTextComponent = nullptr;
  float ScrollSpeed = 10;
  Element* m_CloneTextObject = nullptr;
  std::string SourceText;
  std::string url;
  bool CreditsUpdated = false;
  float lineHeight = 44;
  float scroll = 0;

 private:
  RoutineHandle scrolling_;
};

}  // namespace qv
