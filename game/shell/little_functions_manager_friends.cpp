// The friends list on the play screen: reloading it, opening the invite list
// (screen 5) and building one item per friend.

#include <spdlog/spdlog.h>

#include "qv/engine/world.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/invite_friend_personal.h"
#include "qv/game/shell/little_functions_manager.h"

namespace qv {

namespace {
// Index into GameManager's Screens, as SwitchBetweenScreen uses it.
constexpr int kInviteFriendsScreen = 5;
const AlertTexts kSelectLanguage{"ERROR!", "خطأ!",
                                 "PLEASE SELECT THE LANGUAGE THAT YOU WANT TO PLAY.",
                                 "فضلاً اختر اللغة التي تريد اللعب بها."};
}  // namespace

void LittleFunctionsManager::BindFriends(Binder& b) {
  b.Offer("LoadFBFriends", [this] { LoadFBFriends(); });
  b.Offer("LoadOtherPlayers", [this] { LoadOtherPlayers(); });
}

void LittleFunctionsManager::LoadFBFriends() {
  if (auto* login = world().Get<SocialLoginManager>())
    login->GetFBFriends(2);
}

// Opens the invite list for a new challenge. The order matters: without a connection nothing
// changes, but once past that check the earlier invitations are dropped, even if the missing
// language then stops the list from opening.
void LittleFunctionsManager::LoadOtherPlayers() {
  auto* gm = world().Get<GameManager>();
  // The check shows the no-internet alert itself.
  if (gm && !gm->CheckInternetConnectivityStatus())
    return;
  if (auto* cm = world().Get<ChallengeManager>())
    cm->InvitePlayers.clear();
  auto* language = world().Get<GamePlayLanguageController>();
  // The flag decides, not the language string, because ResetLanguage clears the flag and leaves
  // the string.
  if (language && language->GamePlayLangSelected()) {
    SwitchScreen(kInviteFriendsScreen);
    CreateOtherPlayers();
    return;
  }
  if (Element* manager = world().FindWithTag("AudioManager")) {
    if (Element* error = manager->FindDescendant("Error"))
      world().PlayAudio(error);
  }
  if (gm)
    gm->ShowAlert(kSelectLanguage);
}

// Rebuilds the list from nothing: the old items go, then each entry of FaceBookFriends gets its
// own copy of the template. The old items are cleared even when there is no login manager to
// supply new ones.
void LittleFunctionsManager::CreateOtherPlayers() {
  if (!FbFriendsInviteHolder || !InviteFriendTemplate)
    return;
  // Counts down, so with three children it visits 2, 1, 0. The index stays right whether or not
  // Destroy takes the child out of the holder at once.
  for (size_t i = FbFriendsInviteHolder->ChildCount(); i > 0; --i)
    world().Destroy(FbFriendsInviteHolder->Child(i - 1));
  auto* login = world().Get<SocialLoginManager>();
  if (!login)
    return;
  for (const auto& f : login->FaceBookFriends) {
    Element* item = world().Instantiate(*InviteFriendTemplate, FbFriendsInviteHolder);
    if (!item)
      continue;
    // Makes the item visible even if the template itself is kept inactive.
    item->SetActive(true);
    // Looks through the world's behaviours for those attached to this very item; an
    // InviteFriendPersonal on one of its children would not match.
    for (const auto& b : world().Behaviours()) {
      if (b->gameObject() != item)
        continue;
      if (auto* invite = dynamic_cast<InviteFriendPersonal*>(b.get()))
        invite->Show(*f);
    }
  }
}

}  // namespace qv
