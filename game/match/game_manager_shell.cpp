// The shell duties of the main scene: the two connectivity checks and what
// a missing connection ends, the version check, the back key, the
// registration form on the way out, rate us and the start of the scene.

#include <cstdio>

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/ads/ads_controller.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/audio_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/game/words/add_hint.h"
#include "qv/game/words/api_manager.h"
#include "qv/platform/json.h"
#include "qv/protocol/letters.h"
#include "qv/protocol/text_units.h"
#include "qv/protocol/word_keys.h"

namespace qv {

namespace {

// Each set holds the English heading, the Arabic heading, then the English and Arabic message.
const AlertTexts kNoInternet{"NO INTERNET!", "لا يوجد اتصال بالانترنت!",
                             "CHECK INTERNET CONNECTION", "تحقق من اتصالك بالانترنت"};
const AlertTexts kPoorInternet{"UNSTABLE INTERNET!", "غير مستقر الإنترنت!",
                               "CHECK INTERNET CONNECTION", "تحقق من اتصالك بالانترنت"};

// The version answer is a few dozen bytes; anything far larger is not it.
constexpr size_t kMaxVersionAnswer = 4096;
// CheckForConnection reads its ping only when this window has closed. NextRoundButtonFuntionality
// looks at internetStatus 3 seconds after starting the check, so a window stretched past that
// would be read as no connection.
constexpr double kPingSeconds = 2.0;
constexpr double kPingPoll = 0.1;

// The connectivity page check, the same rule as the login's: a good status
// and the marker within the first 80 characters of the page.
bool PageCheckPasses(World& world) {
  auto* web = world.services().web.get();
  const GameSettings& s = world.services().settings;
  // An empty marker would be found in any text, so without this test every page with a good status
  // would pass.
  if (s.connectivityMarker.empty())
    return false;
  // The result comes back as a return value, so the caller waits here for the page or the timeout.
  const SyncWebResult r = web->GetSync(s.connectivityPageUrl, s.connectivityTimeoutSeconds, 80);
  // The accepted range is 200 to 298, both included.
  if (r.status < 200 || r.status > 298)
    return false;
  // The whole marker must fit in the 80 characters: one of 10 characters has to begin at offset 70
  // or earlier. A shorter body is searched as it is.
  return r.body.substr(0, 80).find(s.connectivityMarker) != std::string::npos;
}

}  // namespace

// Nothing here waits for the network: the version request runs on as a coroutine while the rest of
// the scene starts.
void GameManager::Start() {
  // The wheels carry the letter tables the letter numbers index.
  if (EnglishSpinnerGO) {
    englishWheelRest_ = EnglishSpinnerGO->rotation;
    EnglishSpinnerGO->wheel = WheelPart{{kEnglishLetters.begin(), kEnglishLetters.end()}, false};
  }
  if (ArabicSpinnerGO) {
    arabicWheelRest_ = ArabicSpinnerGO->rotation;
    ArabicSpinnerGO->wheel = WheelPart{{kArabicLetters.begin(), kArabicLetters.end()}, true};
  }
  StartCoroutine(GetVersion());
  if (auto* sm = world().Get<SessionManager>())
    sm->AskForRunningMatch();
  // One draw decides both ads. On a 0 the banner is asked for at once and the interstitial 2
  // seconds later, if the conditions inside still hold then; on any other number neither is shown
  // from here.
  if (auto* random = world().services().random.get(); random->Range(0, 4) == 0) {
    // Only over the home screen the player still looks at: after a press of
    // Play (its loader up, then the play screen) the ad would cover what the
    // player asked for, and a match could start under it.
    Invoke(2, [this] {
      auto* lfm = world().Get<LittleFunctionsManager>();
      const bool atHome = lfm && lfm->currentActiveScreen == 0;
      const bool loading = Loader_WCS && Loader_WCS->ActiveInHierarchy();
      if (atHome && !loading && !MatchInProgress())
        ShowInterstitialAd();
    });
    ShowBannerAd();
  }
}

void GameManager::Update() {
  if (world().BackKeyDown())
    HandleBackKey();
}

// The screen number alone picks the answer: 2 and 5 step back one screen, 0 asks about leaving the
// game, 6 ends the match at once, and numbers not listed go to screen 0.
void GameManager::HandleBackKey() {
  auto* lfm = world().Get<LittleFunctionsManager>();
  if (!lfm)
    return;
  switch (lfm->currentActiveScreen) {
    case 0:
      if (GameExitPopup)
        GameExitPopup->SetActive(true);
      return;
    case 2:
      lfm->SwitchScreen(1);
      return;
    case 5:
      lfm->SwitchScreen(4);
      return;
    case 6:
      // Waiting for the next round is still the match: leaving ends it.
      ExitMatch(MatchExit::kByPlayer);
      return;
    case 7:
    case 8:
      // Nothing ends until the player confirms.
      if (MatchExitPopup)
        MatchExitPopup->SetActive(true);
      return;
    case 3:
    case 9:
    case 10:
      // The result screens: a match that goes on asks first, like the game
      // screens; one that is over goes home the way its home button does.
      if (MatchInProgress() && !matchOver && lfm->currentActiveScreen != 3) {
        if (MatchExitPopup)
          MatchExitPopup->SetActive(true);
        return;
      }
      ExitMatch(MatchExit::kFinished);
      return;
    default:
      lfm->SwitchScreen(0);
      return;
  }
}

// False means more than a failed check: by then the match has been ended, the player disconnected
// and the alert shown, so a caller only has to stop.
bool GameManager::CheckInternetConnectivityStatus() {
  if (PageCheckPasses(world())) {
    if (AlertBox)
      AlertBox->SetActive(false);
    return true;
  }
  PlayErrorSound();
  PoorOrNoInternet("NoInternet");
  return false;
}

// Only the exact text "NoInternet" selects the first alert; any other status, such as the
// "PoorInternet" sent before a new round, shows the unstable one.
void GameManager::PoorOrNoInternet(const std::string& status) {
  EndMatch();
  DisconnectPlayer();
  if (auto* cm = world().Get<ChallengeManager>())
    cm->LeaveCurrentChallenge();
  ResetScreens();
  ShowAlert(status == "NoInternet" ? kNoInternet : kPoorInternet);
}

// The result is left in internetStatus, not returned. It is false from the start until the window
// ends, so a caller must wait longer than kPingSeconds before reading it.
Routine GameManager::CheckForConnection() {
  internetStatus = false;
  auto* web = world().services().web.get();
  std::shared_ptr<const bool> answered = web->Ping(world().services().settings.pingTarget);
  const double start = world().Time();
  while (world().Time() - start < kPingSeconds)
    co_await WaitSeconds(kPingPoll);
  // No answer object and an answer of false both count as no connection. An early answer does not
  // shorten the wait.
  internetStatus = answered && *answered;
}

Routine GameManager::GetVersion() {
  myVersion = world().services().device->AppVersion();
  auto* web = world().services().web.get();
  // The callback holds its own share of this slot, so an answer that arrives after the coroutine
  // is gone still has somewhere to be written. The coroutine's share keeps the raw pointer below
  // valid while it waits.
  auto answer = std::make_shared<std::optional<WebResponse>>();
  web->Get(world().services().settings.WordServiceBase() + std::string(proto::words::kVersionPath),
           {}, [answer](const WebResponse& r) { *answer = r; });
  // A raw pointer: the awaiter must hold nothing that needs destroying.
  co_await WaitUntil([a = answer.get()] { return a->has_value(); });
  const WebResponse& r = **answer;
  // A failed or oversized answer ends the check quietly: no popup, and playStoreVersion keeps its
  // earlier value.
  if (r.Failed() || r.text.size() > kMaxVersionAnswer)
    co_return;
  const Json body = JsonParse(r.text);
  const Json& android = JsonAt(body, "data", "android");
  if (android.is_null() || !android.is_primitive())
    co_return;
  playStoreVersion = JsonText(android);
  forceValue = JsonText(JsonAt(body, "data", "android_force_update"));
  // The versions are compared as text for equality only, with no notion of newer or older: "1.9"
  // against "1.10" opens the popup whichever side is installed.
  if (!playStoreVersion->empty() && *playStoreVersion != myVersion && VersionUpdatePopup)
    VersionUpdatePopup->SetActive(true);
}

void GameManager::cancelVersionUpdate() {
  if (VersionUpdatePopup)
    VersionUpdatePopup->SetActive(false);
  myVersion = world().services().device->AppVersion();
}

// exitValue is kept in isExit because the popup is answered later: with 1, HideRegistrationPopup
// goes on to quit the game. A player already marked as registered sees no popup, and quits at once
// if the value is 1.
void GameManager::ShowRegistrationPopup(int exitValue) {
  isExit = exitValue;
  auto* prefs = world().services().prefs.get();
  if (prefs->GetInt("Registered", 0) == 0) {
    if (RegistrationPopup)
      RegistrationPopup->SetActive(true);
  } else if (isExit == 1) {
    ExitGame();
  }
}

void GameManager::OpenRegistrationPage() {
  // The mark is set when the form is opened, not when it is sent, and ShowRegistrationPopup then
  // stops offering it.
  world().services().prefs->SetInt("Registered", 1);
  if (RegistrationPopup && RegistrationPopup->ActiveSelf())
    HideRegistrationPopup();
  const GameSettings& settings = world().services().settings;
  // These literal words go into the form's address unless the profile has a player with isFb set.
  std::string name = "PLAYER_FULL_NAME", email = "PLAYER_EMAIL";
  auto* profile = world().Get<ProfileManager>();
  if (profile && profile->Player && profile->Player->isFb) {
    name = profile->Player->Name;
    email = profile->Player->Email;
  }
  // Only the two values are encoded; the form address and the key names are used exactly as the
  // settings give them.
  OpenUrlLink(settings.registrationFormUrl + "?" + settings.registrationNameKey + "=" +
              PercentEncode(name) + "&" + settings.registrationEmailKey + "=" +
              PercentEncode(email));
}

void GameManager::HideRegistrationPopup() {
  if (isExit == 1)
    ExitGame();
}

void GameManager::ExitGame() {
  world().services().device->Quit();
  world().RequestQuit();
}

// A failed check here ends a running match too, through PoorOrNoInternet, but without the error
// sound that CheckInternetConnectivityStatus plays.
void GameManager::RateUsFunctionality() {
  if (PageCheckPasses(world()))
    OpenUrlLink(world().services().settings.storePageUrl);
  else
    PoorOrNoInternet("NoInternet");
}

void GameManager::OpenUrlLink(const std::string& Url) {
  world().services().device->OpenUrl(Url);
}

// Like the sound, ad and hint wrappers below, this looks its manager up on each call and does
// nothing when the world has none, so callers need no check of their own.
void GameManager::ButtonClickedSoundfunctionality() {
  if (auto* audio = world().Get<AudioManager>())
    audio->ButtonClickSound(ButtonClickSound);
}

void GameManager::InputFiledAndVotingSoundFunctionality() {
  if (auto* audio = world().Get<AudioManager>())
    audio->ButtonClickSound(InputFieldClickSound);
}

void GameManager::PlayErrorSound() {
  if (auto* audio = world().Get<AudioManager>())
    audio->Errorsound();
}

void GameManager::PlayMenuMusic() {
  if (auto* audio = world().Get<AudioManager>())
    audio->PlayMusicCommon(audio->GameMenuAudioClip);
}

void GameManager::PlayWinnersMusic() {
  if (auto* audio = world().Get<AudioManager>())
    audio->PlayMusicCommon(audio->LoadingPlayerAndDisplaywinnersclip);
}

void GameManager::PlayWheelSound() {
  if (auto* audio = world().Get<AudioManager>())
    audio->WheelSound();
}

void GameManager::StopWheelSound() {
  if (auto* audio = world().Get<AudioManager>())
    audio->StopwheelSound();
}

void GameManager::ShowInterstitialAd() {
  if (auto* ads = world().Get<AdsController>())
    ads->ShowInterstitial();
}

void GameManager::ShowBannerAd() {
  if (auto* ads = world().Get<AdsController>())
    ads->ShowBannerAd();
}

void GameManager::RequestBannerAd() {
  if (auto* ads = world().Get<AdsController>())
    ads->RequestBanner();
}

void GameManager::HideBannerAd() {
  if (auto* ads = world().Get<AdsController>())
    ads->HideBannerAd();
}

void GameManager::ResetHints() {
  if (auto* hints = world().Get<AddHint>())
    hints->ResetTips();
}

void GameManager::RecordHint() {
  if (auto* hints = world().Get<AddHint>())
    hints->AddTip();
}

// SetWordCheckerFields calls this as each category closes, with the local player's answer as
// _name, its vote counts, and the category's upload name as _UploadWord.
void GameManager::Upload_Word_Functionality(const std::string& _name, int _upVote, int _downVote,
                                            const std::string& _UploadWord) {
  if (playerDisconnectCalled)
    return;
  auto round = CurrentRoundEntry();
  if (!round)
    return;
  WordsData data;
  data.name = _name;
  data.upVote = _upVote;
  data.downVote = _downVote;
  // The round's Alphabet is read from the first seat. If that seat is missing or has none,
  // data.word stays empty and nothing is uploaded.
  if (!round->PlayersData.empty() && round->PlayersData[0] && round->PlayersData[0]->Alphabet)
    data.word = *round->PlayersData[0]->Alphabet;
  auto* glc = world().Get<GamePlayLanguageController>();
  data.language = glc ? glc->GamePlayLanguage : std::string();
  // Only this language is renamed for the upload; others pass unchanged, and a missing controller
  // leaves the field empty without stopping the upload.
  if (data.language == "Arabic")
    data.language = "Arabian";
  data.createdBy = "Game";
  // A category the player left blank arrives as an empty name and ends here.
  if (data.word.empty() || data.name.empty())
    return;
  if (auto* api = world().Get<APIManager>())
    api->UploadWords(_UploadWord, data);
}

}  // namespace qv
