// From the Play button to the word-checking screen: the checks before a
// match, typing while the script's clock runs, and the exchange of answers.

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/protocol/match_packets.h"

namespace qv {

namespace {
// Each text is an English and Arabic pair, heading first and body second. StartPlay shows it when
// the player has 4 coins or fewer.
const AlertTexts kNoCoins{"NO COINS!", "رصيدك لا يكفي!",
                          "BUY FROM STORE OR WATCH ADS TO GET MORE COINS",
                          "اشتري من المتجر أو شاهد الفديو لتحصل على رصيد إضافي"};

// Only the first two children are touched. On Loader_WCS those are the two texts that
// ShowMatchLoader fills, so PlayOnline can show the loader without any leftover wording.
void SetChildrenActive(Element* e, bool active) {
  if (!e)
    return;
  for (size_t i = 0; i < 2; ++i)
    if (Element* c = e->Child(i))
      c->SetActive(active);
}

void SwitchTo(World& w, int screen) {
  if (auto* lfm = w.Get<LittleFunctionsManager>())
    lfm->SwitchScreen(screen);
}
}  // namespace

void GameManager::PlayOnline() {
  if (Loader_WCS) {
    Loader_WCS->SetActive(true);
    SetChildrenActive(Loader_WCS, false);
  }
  StartCoroutine(StartPlay());
}

// The checks run in a fixed order, connection, then version, then coins, and the first one that
// fails decides what the player sees. Only when all three pass does the screen change to 4.
Routine GameManager::StartPlay() {
  // ApplyRoundState drops the winners while this flag is true, so a value left from an earlier
  // match must not reach the new one.
  playerDisconnectCalled = false;
  StartCoroutine(CheckForConnection());
  // internetStatus is read after this fixed wait, whether or not the connection check has finished
  // by then.
  co_await WaitSeconds(2.5);
  if (Loader_WCS) {
    Loader_WCS->SetActive(false);
    // ShowMatchLoader activates only the loader itself and writes into its children, so they have
    // to be active again before its next use.
    SetChildrenActive(Loader_WCS, true);
  }
  if (VersionUpdatePopup)
    VersionUpdatePopup->SetActive(false);
  myVersion = world().services().device->AppVersion();

  auto* profile = world().Get<ProfileManager>();
  if (!internetStatus) {
    PoorOrNoInternet("PoorInternet");
  } else if (playStoreVersion && !playStoreVersion->empty() && *playStoreVersion != myVersion) {
    // A version service that did not answer, or answered no version, keeps
    // nobody from playing; only a known other version does.
    if (VersionUpdatePopup)
      VersionUpdatePopup->SetActive(true);
  } else if (profile && profile->playerStats->playerCoins > 4) {
    if (auto* cm = world().Get<ChallengeManager>()) {
      // The old challenge is left before the local player is added, so that the player is not
      // added to the one being left.
      cm->LeaveCurrentChallenge();
      cm->AddLocalPlayer();
    }
    SwitchTo(world(), 4);
  } else {
    PlayErrorSound();
    ShowAlert(kNoCoins);
  }
}

// The language picks which child of each field displays the text, the left-to-right or the
// right-to-left one. Any other language leaves the fields as they are.
void GameManager::AssignInputFieldsToPlay(const std::string& language) {
  std::string tag;
  if (language == "English")
    tag = "LTR Text";
  else if (language == "Arabic")
    tag = "RTL Text";
  else
    return;
  auto* cm = world().Get<ChallengeManager>();
  AssignInputFieldsToPlay_Functinoality(cm ? cm->Round : NullableString(), tag);
}

void GameManager::AssignInputFieldsToPlay_Functinoality(const NullableString& _Round,
                                                        const std::string& _tag) {
  auto* row = RowForRound(_Round);
  if (!row)
    return;
  for (Element* field : *row) {
    if (!field || !field->input)
      continue;
    // A field without a child at this path keeps its present display. Otherwise the text typed so
    // far is carried over to the new one.
    if (Element* display = field->FindPath(_tag)) {
      field->input->textDisplay = display;
      if (display->text)
        display->text->value = field->input->text;
    }
  }
}

// Opens word entry and runs through without waiting. Besides a normal start, ApplyRoundState uses
// it when a returning device finds its fields still locked.
Routine GameManager::StartTimerFunctionality() {
  GamePlaybool = true;
  ActivateDeactivateInputFields(true);
  if (EndGameButtonGO)
    EndGameButtonGO->SetActive(true);
  if (Loader)
    Loader->SetActive(false);
  if (Loader_WCS)
    Loader_WCS->SetActive(false);
  co_return;
}

void GameManager::ActivateDeactivateInputFields(bool Value) {
  auto* cm = world().Get<ChallengeManager>();
  if (auto* row = RowForRound(cm ? cm->Round : NullableString()))
    ActivateDeactivateInputField_func(*row, Value);
}

void GameManager::ActivateDeactivateInputField_func(std::vector<Element*>& _InputField,
                                                    bool _value) {
  for (Element* f : _InputField)
    if (f && f->input)
      f->input->interactable = _value;
  // Locking covers the whole row, but unlocking goes on to lock indexes 0 and 6 again. In a row of
  // seven, fields 1 to 5 stay open, and ApplyRoundState reads field 1 to tell whether typing is
  // open.
  if (!_value)
    return;
  // The letter and the round's points are shown, never typed.
  for (size_t i : {size_t{0}, size_t{6}})
    if (i < _InputField.size() && _InputField[i] && _InputField[i]->input)
      _InputField[i]->input->interactable = false;
}

void GameManager::EndGameClickedFunctionality() {
  // The loader may still say the last round's "Get ready for next round".
  ShowMatchLoader("Updating data...", "تحديث البيانات ...");
  // Disabled before the packet goes out, so a second press cannot send another. The input fields
  // stay open here; EndGamePlayTimer locks them.
  if (EndGameButtonGO && EndGameButtonGO->button)
    EndGameButtonGO->button->interactable = false;
  if (auto* sm = world().Get<SessionManager>())
    sm->SendingTimerStopPacket();
}

void GameManager::EndGamePlayTimer() {
  ShowMatchLoader("Updating data...", "تحديث البيانات ...");
  ActivateDeactivateInputFields(false);
  if (EndGameButtonGO)
    EndGameButtonGO->SetActive(false);
  EndTimerFunctionality();
}

void GameManager::EndTimerFunctionality() {
  if (Loader_WCS)
    Loader_WCS->SetActive(true);
  if (EndGameButtonGO && EndGameButtonGO->button)
    EndGameButtonGO->button->interactable = false;
  auto* sm = world().Get<SessionManager>();
  // Without a session or a live active player, the move to word checking is not started and the
  // loader stays up.
  if (sm && sm->liveActivePlayers > 0)
    Endtimer();
}

void GameManager::Endtimer() {
  StartCoroutine(ProceedButtonFunctionality());
}

Routine GameManager::ProceedButtonFunctionality() {
  StartCoroutine(CheckForConnection());
  co_await WaitSeconds(2.5);
  if (internetStatus) {
    // Screen 8 comes up before word checking starts on it; ShownVoteStep also reports a step only
    // while that screen is active.
    SwitchTo(world(), 8);
    if (Loader_WCS)
      Loader_WCS->SetActive(false);
    WCSStartFunctionality();
    HideBannerAd();
  } else {
    PoorOrNoInternet("NoInternet");
    SwitchTo(world(), 0);
    if (auto* cm = world().Get<ChallengeManager>())
      cm->LeaveCurrentChallenge();
  }
}

void GameManager::UpdateIFofPlayers(const RTPacket& _packetRecieved) {
  const PacketData& d = _packetRecieved.data;
  static_assert(proto::kCategoryCount == 5, "db_SetInputFields takes one word per category");
  auto answer = [&d](int category) {
    return d.GetString(proto::pkt::answers::AnswerField(category));
  };
  // The words are filed under the packet's sender, in category order 0 to 4. A changed category
  // count stops the build at the assertion above instead of losing a word here.
  db_SetInputFields(_packetRecieved.sender, answer(0), answer(1), answer(2), answer(3), answer(4));
}

Routine GameManager::WaitbeforeStartingWCS() {
  co_await WaitSeconds(3);
  if (EndGameButtonGO)
    EndGameButtonGO->SetActive(false);
}

void GameManager::ShowMatchLoader(const std::string& english, const std::string& arabic) {
  if (!Loader_WCS)
    return;
  Loader_WCS->SetActive(true);
  if (Element* c = Loader_WCS->Child(0))
    c->SetText(english);
  if (Element* c = Loader_WCS->Child(1))
    c->SetText(arabic);
}

// An empty string means that no player is loaded, so callers must test for it before comparing
// ids.
std::string GameManager::LocalUserId() const {
  auto* profile = world().Get<ProfileManager>();
  return profile && profile->Player ? profile->Player->UserId : std::string();
}

bool GameManager::IsLocal(const std::shared_ptr<RTPlayer>& player) const {
  const std::string me = LocalUserId();
  // Without the empty check, a player with an empty id would count as local on a device that has
  // no player loaded.
  return player && player->UserId && !me.empty() && *player->UserId == me;
}

}  // namespace qv
