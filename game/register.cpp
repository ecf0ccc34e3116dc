#include "game/register.h"

#include "game/account/profile_manager.h"
#include "game/account/social_login_assining.h"
#include "game/account/social_login_manager.h"
#include "game/match/game_manager.h"
#include "game/matchmaking/challenge_invitation_personal.h"
#include "game/matchmaking/challenge_manager.h"
#include "game/matchmaking/firebase_notification_controller.h"
#include "game/session/session_manager.h"
#include "game/shell/gameplay_language_controller.h"
#include "game/shell/invite_friend_personal.h"
#include "game/shell/language_handler.h"
#include "game/shell/little_functions_manager.h"
#include "game/shell/load_scene_async.h"
#include "game/shell/loader.h"
#include "game/shell/online_friend_personal.h"
#include "game/shell/ui_manager.h"
#include "game/words/ai_manager.h"

namespace qv {

void RegisterGameControllers(ControllerRegistry& registry) {
  registry.Add<GameManager>("GameManager");
  registry.Add<SessionManager>("SessionManager");
  registry.Add<ChallengeManager>("ChallengeManager");
  registry.Add<ChallengeInvitationPersonal>("ChallengeInvitationPersonal");
  registry.Add<FirebaseNotificationController>("FirebaseNotificationController");
  registry.Add<ProfileManager>("ProfileManager");
  registry.Add<SocialLoginManager>("SocialLoginManager");
  registry.Add<LanguageHandler>("LanguageHandler");
  registry.Add<UIManager>("UIManager");
  registry.Add<GamePlayLanguageController>("GamePlayLanguageController");
  registry.Add<LittleFunctionsManager>("LittleFunctionsManager");
  registry.Add<SocialLoginAssining>("SocialLoginAssining");
  registry.Add<InviteFriendPersonal>("InviteFriendPersonal");
  registry.Add<OnlineFriendPersonal>("OnlineFriendPersonal");
  registry.Add<LoadSceneAsync>("LoadSceneAsync");
  registry.Add<Loader>("Loader");
  registry.Add<AIManager>("AIManager");
}

}  // namespace qv
