// How a device leaves a match, by the result screens, by force, by pausing
// or by a fault, and how every piece of match state returns to its start.

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/protocol/match_packets.h"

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
    cm->StopCountdown();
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
  // The language buttons show that no match language is chosen any more.
  if (auto* glc = world().Get<GamePlayLanguageController>())
    glc->ResetLanguage();
  matchOver = false;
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
  ExitMatch(MatchExit::kByPlayer);
}

bool GameManager::MatchInProgress() const {
  auto* cm = world().Get<ChallengeManager>();
  auto* sm = world().Get<SessionManager>();
  return !RoundsData.empty() || (sm && sm->GameStarted) || (cm && cm->matchMakingStarted) ||
         (cm && cm->Round && *cm->Round != "A");
}

void GameManager::ExitMatch(MatchExit how) {
  auto* cm = world().Get<ChallengeManager>();
  auto* prefs = world().services().prefs.get();
  if (how == MatchExit::kFinished) {
    // The way home from the result screens.
    EndMatch();
    if (auto* lfm = world().Get<LittleFunctionsManager>())
      lfm->SwitchScreen(0);
    return;
  }
  auto* lfm = world().Get<LittleFunctionsManager>();
  // On the waiting screen the request may be out before its countdown runs.
  const bool waiting = (cm && cm->matchMakingStarted) || (lfm && lfm->currentActiveScreen == 6);
  const bool running = MatchInProgress();
  // Leaving the matchmaking of a first round costs nothing and says nothing.
  const bool onlyMatchmaking =
      waiting && RoundsData.empty() && cm && cm->Round && *cm->Round == "A" && !cm->isPlaying;
  if (how == MatchExit::kPaused)
    OnPausingGame();  // remembers the match for the next start
  else
    ResetScreens();
  if (waiting)
    WithdrawFromMatchmaking();
  EndMatch();
  LeaveMatchSessions();
  if (how != MatchExit::kPaused) {
    // Told now, so not told again at the next start.
    prefs->SetInt("GamePlaying", 0);
    prefs->Save();
  }
  if (!running || (how == MatchExit::kByPlayer && onlyMatchmaking))
    return;
  switch (how) {
    case MatchExit::kByPlayer:
      ShowAlert(alerts::kMatchLeft);
      break;
    case MatchExit::kPaused:
      ShowAlert(alerts::kMatchPaused);
      break;
    case MatchExit::kLostRelay:
      // The match ended by a fault: the player is told why and, as after a
      // match broken off, that it is over for them. Told now, so
      // "GamePlaying" (0 above) owes no notice at the next start.
      ShowAlert(alerts::kMatchDisconnected);
      if (GameDisconnectedPopup)
        GameDisconnectedPopup->SetActive(true);
      break;
    case MatchExit::kFinished:
      break;
  }
}

void GameManager::DisconnectPlayer() {
  LeaveMatchSessions();
  ShowAlert(alerts::kServerError);
}

void GameManager::LeaveMatchSessions() {
  // First, so that packets still being delivered change nothing.
  playerDisconnectCalled = true;
  auto* cm = world().Get<ChallengeManager>();
  if (auto* sm = world().Get<SessionManager>(); sm && sm->session) {
    // The script hears of the leave while this peer is still connected.
    PacketData leave;
    leave.SetString(proto::pkt::leaving::kMatchRound, cm ? cm->Matchround : std::string());
    sm->session->sendData(proto::pkt::leaving::kOp, DeliveryIntent::RELIABLE, leave, {});
    sm->session->disconnect();
    world().services().backend->endSession([](const BackendResponse&) {});
  }
  if (cm)
    cm->LeaveCurrentChallenge();
  ResetScreens();
}

void GameManager::WithdrawFromMatchmaking() {
  auto* backend = world().services().backend.get();
  auto* cm = world().Get<ChallengeManager>();
  if (!cm)
    return;
  backend->requestMatchmaking(
      "random_matchmaking", cm->Matchround, 0, std::string("cancel"),
      [this, alive = std::weak_ptr<bool>(alive_)](const BackendResponse& r) {
        // An answer with errors is only logged: the match may still be found.
        if (alive.expired() || r.hasErrors)
          return;
        if (auto* c = world().Get<ChallengeManager>())
          c->matchMakingStarted = false;
        // A withdrawal is the player's choice, not a failure.
        LeaveMatchSessions();
      });
}

void GameManager::OnPausingGame() {
  auto* prefs = world().services().prefs.get();
  prefs->SetInt("GamePlaying", 1);
  prefs->Save();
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
  world().services().prefs->SetInt("GamePlaying", 1);
  world().services().backend->disconnect();
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(0);
}

void GameManager::OnApplicationPause(bool /*paused*/) {
  // Pausing and resuming both end a running or forming match: a phone that
  // went away cannot be trusted to have kept its relay session. A match that
  // is already over keeps its result screens.
  if (MatchInProgress() && !matchOver)
    ExitMatch(MatchExit::kPaused);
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
