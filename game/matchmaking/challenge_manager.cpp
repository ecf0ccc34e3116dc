#include "game/matchmaking/challenge_manager.h"

#include "game/account/profile_manager.h"
#include "game/match/game_manager.h"
#include "game/session/session_manager.h"
#include "game/shell/gameplay_language_controller.h"
#include "game/shell/little_functions_manager.h"
#include "qv/engine/world.h"

namespace qv {

namespace {
const AlertTexts kNoLanguage{"ERROR!", "خطأ!", "PLEASE SELECT THE LANGUAGE THAT YOU WANT TO PLAY.",
                             "فضلاً اختر اللغة التي تريد اللعب بها."};
}  // namespace

void ChallengeManager::Bind(Binder& b) {
  b.Offer("ProceedingToRandomUserSelection", [this] { ProceedingToRandomUserSelection(); });
}

void ChallengeManager::Awake() {
  world().ClaimInstance(this);
}

void ChallengeManager::Start() {
  FirstFrameSetup();
}

void ChallengeManager::OnDestroy() {
  // The backend outlives the scene: no handler may point into a destroyed
  // controller.
  RemoveMatchMakingListners();
}

void ChallengeManager::FirstFrameSetup() {}

std::string ChallengeManager::MatchGroupCode() const {
  auto* glc = world().Get<GamePlayLanguageController>();
  const std::string language = glc ? glc->GamePlayLanguage : std::string();
  const std::string round = Round.value_or(std::string());
  if (language == "English")
    return round + "0";
  if (language == "Arabic")
    return round + "1";
  return {};
}

void ChallengeManager::ProceedingToRandomUserSelection() {
  StartCoroutine(StartRandomUserSelection());
}

Routine ChallengeManager::StartRandomUserSelection() {
  auto* gm = world().Get<GameManager>();
  auto* glc = world().Get<GamePlayLanguageController>();
  if (!gm)
    co_return;
  if (!glc || !glc->GamePlayLangSelected() || gm->playerDisconnectCalled) {
    gm->PlayErrorSound();
    gm->ShowAlert(kNoLanguage);
    co_return;
  }
  if (gm->Loader_WCS)
    gm->Loader_WCS->SetActive(true);
  gm->StartCoroutine(gm->CheckForConnection());
  co_await WaitSeconds(2.5);
  if (gm->Loader_WCS)
    gm->Loader_WCS->SetActive(false);
  if (!gm->internetStatus) {
    gm->PoorOrNoInternet("PoorInternet");
    co_return;
  }
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(6);
  RemoveMatchMakingListners();
  AddMatchMakingListners();

  Matchround = MatchGroupCode();
  auto* profile = world().Get<ProfileManager>();
  if (profile) {
    hostUserId = profile->Player->UserId;
    AcceptedRequestGamePlayers = {profile->Player};
    AcceptedRequestUserIds = {profile->Player->UserId};
  }
  auto* backend = world().services().backend.get();
  if (!backend)
    co_return;
  // The countdown and the bot fill join here with the matchmaking work; the
  // answer is not looked at, as the countdown starts whatever it says.
  backend->requestMatchmaking("random_matchmaking", Matchround, 0, std::nullopt,
                              [alive = std::weak_ptr<bool>(alive_), this](const BackendResponse&) {
                                if (!alive.expired())
                                  matchMakingStarted = true;
                              });
}

void ChallengeManager::AddMatchMakingListners() {
  auto* backend = world().services().backend.get();
  if (!backend)
    return;
  backend->onMatchFound.Add("MatchFoundMessageCBCK",
                            [this](const nlohmann::json& m) { MatchFoundMessageCBCK(m); });
}

void ChallengeManager::RemoveMatchMakingListners() {
  auto* backend = world().services().backend.get();
  if (!backend)
    return;
  backend->onMatchFound.Remove("MatchFoundMessageCBCK");
  backend->onMatchUpdated.Remove("MatchUpdatedMessageCBCK");
  backend->onMatchNotFound.Remove("MatchNotFoundMessageCBCK");
}

void ChallengeManager::MatchFoundMessageCBCK(const nlohmann::json& message) {
  isPlaying = true;
  if (RandomTimer)
    RandomTimer->SetActive(false);
  if (auto* backend = world().services().backend.get())
    backend->onMatchUpdated.Remove("MatchUpdatedMessageCBCK");
  matchMakingStarted = false;
  auto* sm = world().Get<SessionManager>();
  if (!sm)
    return;
  if (sm->rtSessionInfo)
    sm->rtSessionInfo->rtPlayerList.clear();
  sm->CreateNewSession(message);
}

void ChallengeManager::LeaveCurrentChallenge() {
  if (auto* gm = world().Get<GameManager>()) {
    gm->GamePlaybool = false;
    if (gm->Loader)
      gm->Loader->SetActive(false);
    if (gm->Loader_WCS)
      gm->Loader_WCS->SetActive(false);
    gm->votes = 0;
  }
  IsChallenger = false;
  RemoveMatchMakingListners();
  RunningChallengeID.clear();
  AcceptedRequestGamePlayers.clear();
  EmptyPlayScreen();
  ChallengeExpired = false;
  isPlaying = false;
  if (auto* lfm = world().Get<LittleFunctionsManager>()) {
    for (Element* b : {lfm->PlayButtonGO, lfm->InviteFriendsButtonGO}) {
      if (!b)
        continue;
      b->SetActive(true);
      if (b->button)
        b->button->interactable = true;
    }
    if (lfm->LanguageSelectButton)
      lfm->LanguageSelectButton->SetActive(true);
  }
}

void ChallengeManager::EmptyPlayScreen() {
  for (Element* card : world().FindAllWithTag("GamePlayer"))
    if (!card->isTemplate)
      world().Destroy(card);
}

void ChallengeManager::AddLocalPlayer() {
  auto* profile = world().Get<ProfileManager>();
  if (!profile)
    return;
  AcceptedRequestGamePlayers.push_back(profile->Player);
  AcceptedRequestUserIds.push_back(profile->Player->UserId);
}

void ChallengeManager::ResetLevelHeader(bool english) {
  if (Element* eng = world().FindByName("levelHeader_eng"))
    eng->SetActive(english);
  if (Element* ar = world().FindByName("levelHeader_arabic"))
    ar->SetActive(!english);
}

}  // namespace qv
