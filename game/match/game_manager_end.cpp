// How a device leaves a match, by the result screens, by force, by pausing
// or by a fault, and how every piece of match state returns to its start.

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"

namespace qv {

void GameManager::EndMatch() {
  receivedAlphabets.clear();
  // Also ends the time-stamp loop at its next turn.
  GamePlaybool = false;
  votes = totalPoints = totalCoins = totalLikes = 0;
  if (Loader)
    Loader->SetActive(false);
  if (Loader_WCS)
    Loader_WCS->SetActive(false);

  ResetHints();
  auto* cm = world().Get<ChallengeManager>();
  if (cm) {
    cm->matchMakingStarted = false;
    cm->ResetLevelHeader(currentLanguage != "Arabic");
    cm->AcceptedRequestGamePlayers.clear();
    cm->AcceptedRequestUserIds.clear();
  }
  PlayMenuMusic();

  if (auto* sm = world().Get<SessionManager>()) {
    BlankClass = std::make_shared<RTSessionInfo>();
    sm->rtSessionInfo = BlankClass;
    sm->GameStarted = false;
  }

  if (cm) {
    cm->Round = "A";
    cm->ScreenUpdated = false;
  }
  RoundsData.clear();
  winTimeCount = 0;
  if (auto* glc = world().Get<GamePlayLanguageController>())
    glc->GamePlayLanguageSelected = false;
  for (auto* row : {&Round1IFs, &Round2IFs, &Round3IFs})
    for (Element* field : *row)
      if (field)
        field->SetText("");

  if (cm) {
    cm->isPlaying = false;
    cm->InvitePlayers.clear();
    cm->AcceptedRequestGamePlayers.clear();
    cm->AcceptedRequestUserIds.clear();
    cm->ChallengerList.clear();
    cm->Participants.clear();
    cm->RunningChallengeID.clear();
    cm->FirstFrameSetup();
  }
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    for (Element* b : {lfm->PlayButtonGO, lfm->InviteFriendsButtonGO, lfm->LanguageSelectButton})
      if (b)
        b->SetActive(true);
  ShowInterstitialAd();
}

void GameManager::EndMatchByForce() {
  OnPausingGame();
  EndMatch();
  DisconnectPlayer();
  if (GameDisconnectedPopup)
    GameDisconnectedPopup->SetActive(true);
}

void GameManager::DisconnectPlayer() {
  // First, so that packets still being delivered change nothing.
  playerDisconnectCalled = true;
  auto* cm = world().Get<ChallengeManager>();
  if (auto* sm = world().Get<SessionManager>(); sm && sm->session) {
    // The script hears of the leave while this peer is still connected.
    PacketData leave;
    leave.SetString(1, cm ? cm->Matchround : std::string());
    sm->session->sendData(400, DeliveryIntent::RELIABLE, leave, {});
    sm->session->disconnect();
    if (auto* backend = world().services().backend.get())
      backend->endSession([](const BackendResponse&) {});
  }
  if (cm)
    cm->LeaveCurrentChallenge();
  ResetScreens();
  ShowAlert(alerts::kServerError);
}

void GameManager::WithdrawFromMatchmaking() {
  auto* backend = world().services().backend.get();
  auto* cm = world().Get<ChallengeManager>();
  if (!backend || !cm)
    return;
  backend->requestMatchmaking(
      "random_matchmaking", cm->Matchround, 0, std::string("cancel"),
      [this, alive = std::weak_ptr<bool>(alive_)](const BackendResponse& r) {
        // An answer with errors is only logged: the match may still be found.
        if (alive.expired() || r.hasErrors)
          return;
        if (auto* c = world().Get<ChallengeManager>())
          c->matchMakingStarted = false;
        DisconnectPlayer();
      });
}

void GameManager::OnPausingGame() {
  if (auto* prefs = world().services().prefs.get()) {
    prefs->SetInt("GamePlaying", 1);
    prefs->Save();
  }
  ResetScreens();
  ResetGame();
}

void GameManager::ResetScreens() {
  if (auto* cm = world().Get<ChallengeManager>(); cm && cm->RandomTimerText)
    if (Element* panel = cm->RandomTimerText->Parent())
      panel->SetActive(false);
  for (Element* s : Screens)
    s->SetActive(false);
  if (RegistrationPopup)
    RegistrationPopup->SetActive(false);
  if (!Screens.empty())
    Screens[0]->SetActive(true);
  // The back key reads which screen is shown.
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->currentActiveScreen = 0;
}

void GameManager::ResetGame() {
  if (auto* prefs = world().services().prefs.get())
    prefs->SetInt("GamePlaying", 1);
  if (auto* backend = world().services().backend.get())
    backend->disconnect();
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(0);
}

void GameManager::OnApplicationPause(bool /*paused*/) {
  // Pausing and resuming both end a running match: a phone that went away
  // cannot be trusted to have kept its relay session.
  auto* sm = world().Get<SessionManager>();
  auto* cm = world().Get<ChallengeManager>();
  if (sm && sm->GameStarted) {
    OnPausingGame();
    EndMatch();
    DisconnectPlayer();
  } else if (cm && cm->matchMakingStarted) {
    OnPausingGame();
    WithdrawFromMatchmaking();
    cm->matchMakingStarted = false;
  }
}

void GameManager::OnApplicationFocus(bool focused) {
  if (focused)
    world().SetTimeScale(1);
}

Routine GameManager::Wait() {
  co_await WaitSeconds(3);
  playerDisconnectCalled = false;
}

void GameManager::PlayScreenLoaderUpdate() {
  static const char* const kDots[] = {".", "..", "..."};
  DotsApplication(kDots[dotsCounter % 3]);
  dotsCounter = (dotsCounter + 1) % 3;
}

void GameManager::DotsApplication(const std::string& dots) {
  if (!WaitingForPlayersText)
    return;
  for (size_t i : {size_t{2}, size_t{3}})
    if (Element* e = WaitingForPlayersText->Child(i))
      e->SetText(dots);
}

}  // namespace qv
