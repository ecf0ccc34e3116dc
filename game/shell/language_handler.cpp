#include "qv/game/shell/language_handler.h"

#include "qv/engine/world.h"
#include "qv/game/match/game_manager.h"

namespace qv {

void LanguageHandler::Bind(Binder& b) {
  b.Ref("ExitPopUp", ExitPopUp, false);
  b.Refs("RTLObjects", RTLObjects);
  b.Refs("LTRObjects", LTRObjects);
  b.Offer("ChangeToEnglish", [this] { ChangeToEnglish(); });
  b.Offer("ChangeToArabic", [this] { ChangeToArabic(); });
  b.Offer("ExitGame", [this] { ExitGame(); });
}

void LanguageHandler::Awake() {
  if (!world().ClaimInstance(this))
    return;
  KeyValueStore* prefs = world().services().prefs.get();
  if (prefs->GetInt("DefaultLanguage", 0) != 0) {
    const int language = prefs->GetInt("Language", 0);
    if (language == 0)
      ChangeToEnglish();
    if (language == 1)
      ChangeToArabic();
    return;
  }
  // First start: follow the device once. Another device language leaves the
  // sets as the scene has them and stores nothing, which later reads as English.
  prefs->SetInt("DefaultLanguage", 1);
  const std::string deviceLanguage = world().services().device->Language();
  if (deviceLanguage == "English")
    ChangeToEnglish();
  if (deviceLanguage == "Arabic")
    ChangeToArabic();
}

void LanguageHandler::Update() {
  // The login scene has no game manager: there the back key asks to exit.
  if (world().BackKeyDown() && !world().Get<GameManager>() && ExitPopUp)
    ExitPopUp->SetActive(true);
}

void LanguageHandler::ChangeToEnglish() {
  ChangeToLang(0, LTRObjects, RTLObjects);
}
void LanguageHandler::ChangeToArabic() {
  ChangeToLang(1, RTLObjects, LTRObjects);
}

void LanguageHandler::ChangeToLang(int LangVar, const std::vector<Element*>& TrueList,
                                   const std::vector<Element*>& falsifyList) {
  world().services().prefs->SetInt("Language", LangVar);
  for (Element* e : TrueList)
    e->SetActive(true);
  for (Element* e : falsifyList)
    e->SetActive(false);
}

void LanguageHandler::ExitGame() {
  world().services().device->Quit();
  world().RequestQuit();
}

}  // namespace qv
