/*
 * Fills a controller registry with the game's controller types, each given as a template argument
 * and paired with a text name. The registry belongs to the caller and is changed in place; nothing
 * is returned and no state is kept here. Several of these types, such as GameManager,
 * ChallengeManager and AIManager, are the ones SessionManager looks up by type through the world
 * while a match runs.
 */
#include "qv/game/register.h"

#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_assining.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/ads/ads_controller.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_invitation_personal.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/matchmaking/firebase_notification_controller.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/audio_manager.h"
#include "qv/game/shell/canvas_screen_auto_fix.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/invite_friend_personal.h"
#include "qv/game/shell/language_handler.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/game/shell/load_scene_async.h"
#include "qv/game/shell/loader.h"
#include "qv/game/shell/online_friend_personal.h"
#include "qv/game/shell/rotator.h"
#include "qv/game/shell/scrolling_text_manager.h"
#include "qv/game/shell/ui_manager.h"
#include "qv/game/words/add_hint.h"
#include "qv/game/words/ai_manager.h"
#include "qv/game/words/api_manager.h"

namespace qv {

void RegisterGameControllers(ControllerRegistry& registry) {
  // Each string repeats the class name letter for letter, capitals included, as in
  // GamePlayLanguageController and UIManager. The compiler checks the type but not the string, so
  // a misspelt name still builds; change both together when a class is renamed. A new controller
  // needs its header included above as well as a line here.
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
  registry.Add<APIManager>("APIManager");
  registry.Add<AddHint>("AddHint");
  registry.Add<AudioManager>("AudioManager");
  registry.Add<ScrollingTextManager>("ScrollingTextManager");
  registry.Add<Rotator>("Rotator");
  registry.Add<CanvasScreenAutoFix>("CanvasScreenAutoFix");
  registry.Add<AdsController>("AdsController");
}

}  // namespace qv
