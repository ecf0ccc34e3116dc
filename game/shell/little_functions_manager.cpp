/*
 * Switches between the game manager's screens and formats seconds as a clock text. SwitchScreen
 * starts a coroutine that hides the screens and then activates the one asked for; the friends list
 * opens its invite screen the same way.
 */
#include "qv/game/shell/little_functions_manager.h"

#include <cstdio>

#include "qv/engine/world.h"
#include "qv/game/match/game_manager.h"

namespace qv {

void LittleFunctionsManager::Bind(Binder& b) {
  b.Ref("PlayButtonGO", PlayButtonGO);
  b.Ref("InviteFriendsButtonGO", InviteFriendsButtonGO);
  b.Ref("CloseButtonGO", CloseButtonGO);
  b.Ref("LanguageSelectButton", LanguageSelectButton);
  b.Ref("InviteFriendTemplate", InviteFriendTemplate);
  b.Ref("FbFriendsInviteHolder", FbFriendsInviteHolder);
  b.Offer("SwitchScreen", Action([this](const ActionArgs& a) {
            // An argument that is not an integer is ignored.
            if (a.arg.is_number_integer())
              SwitchScreen(a.arg.get<int>());
          }));
  BindFriends(b);
}

void LittleFunctionsManager::Awake() {
  world().ClaimInstance(this);
}

void LittleFunctionsManager::Start() {
  _gameManager = world().Get<GameManager>();
}

void LittleFunctionsManager::SwitchScreen(int activeScreen) {
  StartCoroutine(SwitchBetweenScreen(activeScreen));
}

Routine LittleFunctionsManager::SwitchBetweenScreen(int n) {
  auto* gm = world().Get<GameManager>();
  if (gm) {
    // Hiding comes first, so the previous screen needs no lookup. An index outside the list leaves
    // them all hidden, while currentActiveScreen still takes it.
    for (Element* s : gm->Screens)
      s->SetActive(false);
  }
  currentActiveScreen = n;
  if (gm && n >= 0 && n < static_cast<int>(gm->Screens.size()))
    gm->Screens[static_cast<size_t>(n)]->SetActive(true);
  co_await NextFrame();
}

std::string LittleFunctionsManager::SecondsToMinutesAndSeconds(int seconds) {
  // A tick past the end of its phase shows zero, not a negative time.
  if (seconds < 0)
    seconds = 0;
  // Minutes wrap at the hour: 125 gives "02 : 05", 3599 gives "59 : 59" and 3600 gives "00 : 00".
  const int minutes = (seconds / 60) % 60;
  const int rest = seconds % 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d : %02d", minutes, rest);
  return buf;
}

}  // namespace qv
