/*
 * Shows one challenge invitation, counts down its lifetime and sends the player's answer to the
 * backend. Start makes the item the ChallengeManager's current invitation, schedules its removal
 * and starts the countdown, which declines when it runs out with nothing accepted. Accepting,
 * declining and running out of time all meet at the answered flag, so one answer goes out per
 * item. The result of an acceptance is handed to the ChallengeManager, because the item may be
 * gone when it arrives.
 */
#include "qv/game/matchmaking/challenge_invitation_personal.h"

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/protocol/backend_names.h"

namespace qv {

namespace {
constexpr int kMatchFee = 5;
constexpr double kExitSeconds = 2;
// Order of the texts: English title, Arabic title, English body, Arabic body.
const AlertTexts kNoCoins{"NO COINS!", "رصيدك لا يكفي!",
                          "BUY FROM STORE OR WATCH ADS TO GET MORE COINS",
                          "اشتري من المتجر أو شاهد الفديو لتحصل على رصيد إضافي"};
}  // namespace

void ChallengeInvitationPersonal::Bind(Binder& b) {
  b.Ref("NameUI", NameUI);
  b.Ref("ProfilePicUI", ProfilePicUI);
  b.Ref("MessageUI", MessageUI);
  b.Ref("AcceptText", AcceptText);
  b.Ref("declineText", declineText);
  b.Ref("RTLMessageUI", RTLMessageUI);
  b.Ref("RTLAcceptText", RTLAcceptText);
  b.Ref("RTLDeclineText", RTLDeclineText);
  b.Ref("CountDownText", CountDownText);
  b.Ref("Timer", Timer);
  b.Value("AliveTime", AliveTime);
  b.Offer("AcceptButton", [this] { AcceptButton(); });
  b.Offer("DeclineButton", [this] { DeclineButton(); });
}

void ChallengeInvitationPersonal::Start() {
  auto* prefs = world().services().prefs.get();
  SetObjectsForLangauge(prefs->GetInt("Language", 0) == 0);
  if (auto* cm = world().Get<ChallengeManager>())
    cm->invitationInstance = this;
  // This removal is scheduled whether or not the player answers; Leave merely brings it forward.
  world().Destroy(gameObject(), AliveTime);
  StartCoroutine(UpdateCountdownText(timerCount));
}

void ChallengeInvitationPersonal::OnDestroy() {
  // A later invitation may have taken the slot since Start, so it is cleared only while it still
  // points here.
  if (auto* cm = world().Get<ChallengeManager>(); cm && cm->invitationInstance == this)
    cm->invitationInstance = nullptr;
}

void ChallengeInvitationPersonal::SetObjectsForLangauge(bool value) {
  for (Element* e : {MessageUI, AcceptText, declineText})
    if (e)
      e->SetActive(value);
  for (Element* e : {RTLMessageUI, RTLAcceptText, RTLDeclineText})
    if (e)
      e->SetActive(!value);
}

// The first number appears after one second. Started with 10, it shows 10 at second 1 and 1 at
// second 10, which is when the decline goes out.
Routine ChallengeInvitationPersonal::UpdateCountdownText(int CountDown) {
  co_await WaitSeconds(1);
  while (CountDown > 0) {
    if (CountDownText)
      CountDownText->SetText(std::to_string(CountDown));
    if (CountDown == 1) {
      if (gameObject()->animator)
        gameObject()->animator->triggers.push_back("Out");
      auto* cm = world().Get<ChallengeManager>();
      if (!cm || !cm->ChallengeAccepted)
        DeclineButton();
    }
    CountDown -= 1;
    if (CountDown > 0)
      co_await WaitSeconds(1);
  }
}

void ChallengeInvitationPersonal::Leave() {
  if (gameObject()->animator)
    gameObject()->animator->triggers.push_back("Out");
  world().Destroy(gameObject(), kExitSeconds);
}

void ChallengeInvitationPersonal::AcceptButton() {
  if (answered)
    return;
  auto* profile = world().Get<ProfileManager>();
  auto* gm = world().Get<GameManager>();
  // Exactly 5 coins are enough, 4 are not. A missing profile counts as too few. Nothing is
  // deducted here.
  if (!profile || profile->playerStats->playerCoins < kMatchFee) {
    if (gm) {
      gm->PlayErrorSound();
      gm->ShowAlert(kNoCoins);
    }
    Leave();
    // Must run while answered is still false, or DeclineButton would return at once and the
    // challenger would get no reply.
    DeclineButton();
    return;
  }
  // Set before the request goes out, so a second tap or the countdown cannot send another answer.
  answered = true;
  Leave();
  auto* backend = world().services().backend.get();
  auto* cm = world().Get<ChallengeManager>();
  if (!cm)
    return;
  // The item is gone two seconds from now; the answer may come later, so it
  // goes to the controller with the values it needs.
  std::weak_ptr<bool> managerAlive = cm->AliveToken();
  // Captures copies of the fields and not this. The token tells whether the controller behind the
  // raw cm pointer still exists.
  backend->acceptChallenge(ChallengeID, [cm, managerAlive, hostID = hostID, language = language,
                                         itemChallenge = ChallengeID](const BackendResponse& r) {
    if (managerAlive.expired() || r.hasErrors)
      return;  // an error is only logged: the player stays where they were
    // Falls back to the invitation's own id when the answer has no instance id or one that is not
    // a string.
    std::string id = r.data.contains(proto::backend::key::kChallengeInstanceId) &&
                             r.data[proto::backend::key::kChallengeInstanceId].is_string()
                         ? r.data[proto::backend::key::kChallengeInstanceId].get<std::string>()
                         : itemChallenge;
    cm->InvitationAccepted(hostID, language, id, itemChallenge);
  });
}

void ChallengeInvitationPersonal::DeclineButton() {
  if (answered)
    return;
  answered = true;
  Leave();
  auto* cm = world().Get<ChallengeManager>();
  if (cm) {
    cm->RemoveSpecificChallenger(ChallengeID);
    cm->FirstFrameSetup();
    // Only this challenge's acceptance: declining another invitation must not
    // undo the one the player is waiting in.
    if (cm->RunningChallengeID.empty() || cm->RunningChallengeID == ChallengeID)
      cm->ChallengeAccepted = false;
  }
  world().services().backend->declineChallenge(ChallengeID, "Sorry, I can't play this time",
                                               [](const BackendResponse&) {});
}

}  // namespace qv
