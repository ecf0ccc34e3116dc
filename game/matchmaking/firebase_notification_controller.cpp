/*
 * Registers the device's push token with the backend and turns incoming pushes into challenge
 * invitations. A push serves only as a signal: its content is ignored and the received challenges
 * are fetched from the backend. Each usable entry becomes an invitation item made by
 * ChallengeManager and a record in its ChallengerList, where accepting an invitation looks up the
 * host. Awake subscribes before starting the push service, and OnDestroy takes the handlers off
 * again.
 */
#include "qv/game/matchmaking/firebase_notification_controller.h"

#include <spdlog/spdlog.h>

#include "qv/engine/world.h"
#include "qv/game/account/facebook_friend.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_invitation_personal.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/platform/json.h"

namespace qv {

namespace {
constexpr double kRegistrationDelaySeconds = 2;
constexpr int kListedCountdown = 10;
// A listing names at most the few challenges a player can have waiting.
constexpr size_t kMaxListed = 20;
const AlertTexts kExpired{"CHALLENGE UPDATE!", "التحدي تحديث!", "CHALLENGE HAS EXPIRED",
                          "انتهت صلاحية التحدي"};
}  // namespace

void FirebaseNotificationController::Awake() {
  world().ClaimInstance(this);
  auto* push = world().services().push.get();
  // Removing the name before adding it keeps a second Awake from leaving two handlers for one
  // event.
  push->onTokenReceived.Remove("OnTokenReceived");
  push->onTokenReceived.Add("OnTokenReceived", [this](const std::string& s, const std::string& t) {
    OnTokenReceived(s, t);
  });
  push->onMessageReceived.Remove("OnMessageReceived");
  push->onMessageReceived.Add(
      "OnMessageReceived",
      [this](const std::string& s, const nlohmann::json& e) { OnMessageReceived(s, e); });
  // Started last, so a token or message delivered right away already finds its handler.
  push->Start();
}

void FirebaseNotificationController::OnDestroy() {
  auto* push = world().services().push.get();
  // The handlers hold a plain this, so they must not stay subscribed beyond the controller's life.
  push->onTokenReceived.Remove("OnTokenReceived");
  push->onMessageReceived.Remove("OnMessageReceived");
}

void FirebaseNotificationController::OnTokenReceived(const std::string& /*sender*/,
                                                     const std::string& token) {
  Token = token;
  // Each delayed run sends the token stored when it runs.
  Invoke(kRegistrationDelaySeconds, [this] { PushRegisteration(); });
}

void FirebaseNotificationController::PushRegisteration() {
  // The answer is only logged and nothing of the controller is captured, so it may arrive late. A
  // refused registration is not retried here.
  world().services().backend->registerPush(Token, "FCM", [](const BackendResponse& r) {
    if (r.hasErrors)
      spdlog::info("push: registration refused: {}", r.errors.dump());
  });
}

void FirebaseNotificationController::OnMessageReceived(const std::string& sender,
                                                       const nlohmann::json& /*e*/) {
  spdlog::debug("push: a message from {}", sender);
  CreateChallengeInstancesForReceivedChallenges();
}

void FirebaseNotificationController::CreateChallengeInstancesForReceivedChallenges() {
  auto* backend = world().services().backend.get();
  // Unlike the registration answer, this one uses the controller, so it carries a weak pointer and
  // stops if that has expired.
  std::weak_ptr<bool> alive = alive_;
  backend->listChallenges("RT_Challenge", "RECEIVED", [this, alive](const BackendResponse& r) {
    if (alive.expired())
      return;
    if (r.hasErrors) {
      spdlog::info("push: listing refused: {}", r.errors.dump());
      return;
    }
    // A successful answer without the list is shown to the player as an expired challenge; an
    // empty list shows nothing.
    if (!r.data.contains("challengeInstances")) {
      if (auto* gm = world().Get<GameManager>())
        gm->ShowAlert(kExpired);
      return;
    }
    auto* cm = world().Get<ChallengeManager>();
    if (!cm)
      return;
    // Reading by key on a constant JSON object requires the key to exist, which the test above
    // ensures.
    const Json& list = r.data["challengeInstances"];
    // With 35 entries, the first 20 are handled and the rest are left out.
    const size_t n = std::min(JsonCount(list), kMaxListed);
    for (size_t i = 0; i < n; ++i) {
      const Json& entry = JsonAt(list, static_cast<int>(i));
      const Json& challengerJson = JsonAt(entry, "challenger");
      auto challenger = std::make_shared<GamePlayer>();
      challenger->Name = JsonText(JsonAt(challengerJson, "name"));
      challenger->UserId = JsonText(JsonAt(challengerJson, "id"));
      challenger->ChallengeID = JsonText(JsonAt(entry, "challengeId"));
      // Only the incomplete entry is skipped; the remaining ones still get their invitations.
      if (challenger->UserId.empty() || challenger->ChallengeID.empty())
        continue;
      ChallengeInvitationPersonal* item = cm->CreateInvitation(
          challenger, JsonText(JsonAt(entry, "challengeMessage")), kListedCountdown, false);
      const std::string fb = JsonText(JsonAt(JsonAt(challengerJson, "externalIds"), "FB"));
      auto* prefs = world().services().prefs.get();
      if (!fb.empty() && prefs->GetInt("FBLogin", 0) == 1) {
        challenger->isFb = true;
        challenger->FBID = fb;
        std::shared_ptr<FacebookFriend> f;
        if (auto* login = world().Get<SocialLoginManager>())
          for (const auto& candidate : login->FaceBookFriends)
            if (candidate && candidate->UserID == challenger->UserId)
              f = candidate;
        // A friend's loaded picture can go onto the item at once. A download reaches only the
        // challenger record.
        if (f) {
          challenger->ProfilePic = f->ProfilePic;
          if (item && f->ProfilePic)
            SetPicture(item->ProfilePicUI, f->ProfilePic);
        } else {
          StartCoroutine(cm->GetChallengerProfilePic(challenger));
        }
      }
      cm->ChallengerList.push_back(challenger);
    }
  });
}

}  // namespace qv
