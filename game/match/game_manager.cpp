/*
 * Connects the main scene's elements and actions to the match code, and writes the players, letter
 * and answers of the current round into RoundsData. Each write first finds its round through
 * CurrentRoundEntry, which follows the round letter held by ChallengeManager. A round's record
 * must therefore exist before anything is stored for it, and writes made without one, as after
 * EndMatch has cleared RoundsData, are dropped silently. Seats are addressed by peer id, which
 * counts from 1 while the seats count from 0.
 */
#include "qv/game/match/game_manager.h"

#include "qv/game/shell/canvas_screen_auto_fix.h"

#include "qv/engine/world.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/protocol/letters.h"

namespace qv {

// The designer writes a letter's accepted first characters as
// {"Name": "A", "Types": ["A", "a"]}.
void from_json(const nlohmann::json& j, Alphabets& a) {
  // The name is required, and a missing one throws; missing types only give an empty list.
  // {"Name": "B"} yields "B" with no accepted first characters.
  j.at("Name").get_to(a.Name);
  a.Types = j.value("Types", std::vector<std::string>{});
}

void GameManager::Bind(Binder& b) {
  b.Refs("Screens", Screens);
  b.Ref("AlertBox", AlertBox);
  b.Ref("AlertMainTextLTR", AlertMainTextLTR);
  b.Ref("AlertMainTextRTL", AlertMainTextRTL);
  b.Ref("AlertDescriptionLTR", AlertDescriptionLTR);
  b.Ref("AlertDescriptionRTL", AlertDescriptionRTL);
  b.Ref("GameExitPopup", GameExitPopup);
  b.Ref("MatchExitPopup", MatchExitPopup);
  b.Ref("GameDisconnectedPopup", GameDisconnectedPopup);
  b.Ref("RegistrationPopup", RegistrationPopup);
  b.Ref("VersionUpdatePopup", VersionUpdatePopup);
  b.Ref("StatusPopUp", StatusPopUp);
  b.Ref("ReconnectingPopup", ReconnectingPopup);
  b.Ref("RejoinPopup", RejoinPopup);
  b.Ref("StatusLTR", StatusLTR);
  b.Ref("StatusRTL", StatusRTL);
  b.Refs("ScreensToBeOptimized", ScreensToBeOptimized, false);

  b.Ref("Loader", Loader);
  b.Ref("Loader_WCS", Loader_WCS);
  b.Refs("Round1IFs", Round1IFs);
  b.Refs("Round2IFs", Round2IFs);
  b.Refs("Round3IFs", Round3IFs);
  // The order within a row is fixed: index 0 is the letter, 1 to 5 the answers and 6 the points,
  // so a row of six would have no place for its points.
  for (auto* row : {&Round1IFs, &Round2IFs, &Round3IFs})
    if (row->size() != 7)
      b.Fail("an input row needs seven fields: letter, five answers, points");
  b.Ref("EndGameButtonGO", EndGameButtonGO);
  b.Ref("TimerText", TimerText);
  b.Ref("TimerText_WCS", TimerText_WCS);
  b.Ref("WaitingForPlayersText", WaitingForPlayersText);
  b.Ref("SpinnerParentGO", SpinnerParentGO);
  b.Ref("EnglishSpinnerGO", EnglishSpinnerGO);
  b.Ref("ArabicSpinnerGO", ArabicSpinnerGO);
  b.Ref("EnglishSpinnerText", EnglishSpinnerText);
  b.Ref("ArabicSpinnerText", ArabicSpinnerText);
  b.Ref("SpinnerCloseButton", SpinnerCloseButton);
  b.Refs("Players_WCS", Players_WCS);
  b.Refs("TextFields_WCS", TextFields_WCS);
  b.Refs("RTLTextFields_WCS", RTLTextFields_WCS);
  b.Refs("TrueButtons_WCS", TrueButtons_WCS);
  b.Refs("FalseButtons_WCS", FalseButtons_WCS);
  b.Refs("TrueText_WCS", TrueText_WCS);
  b.Refs("FalseText_WCS", FalseText_WCS);
  // These lists run in parallel by seat, so each must have the same length for one index to be
  // valid in them all.
  for (auto* list : {&Players_WCS, &TextFields_WCS, &RTLTextFields_WCS, &TrueButtons_WCS,
                     &FalseButtons_WCS, &TrueText_WCS, &FalseText_WCS})
    if (list->size() != kSeatsPerRound)
      b.Fail("a word-checking list needs one entry per seat");
  b.Ref("WordHeader_WCS", WordHeader_WCS);
  b.Ref("RTLWordHeader_WCS", RTLWordHeader_WCS);
  b.Refs("WinnerPosition_WS", WinnerPosition_WS);
  b.Ref("ProceedButton", ProceedButton);
  b.Ref("RoundResultText", RoundResultText);
  b.Ref("RoundResultTextRTL", RoundResultTextRTL);
  b.Ref("HomeButton", HomeButton);
  b.Ref("playerStatsPopup", playerStatsPopup);
  b.Ref("playerStatsStarsText", playerStatsStarsText);
  b.Ref("playerStatsVotesText", playerStatsVotesText);
  b.Ref("playerStatsContainer", playerStatsContainer);
  b.Ref("playerStatsCoinText", playerStatsCoinText);
  b.Ref("playerLevelText", playerLevelText);
  b.Ref("playerstatsCoinHolder", playerstatsCoinHolder);
  b.Ref("playerstatsLevelHolder", playerstatsLevelHolder);
  b.Ref("RES_Points", RES_Points);
  b.Ref("RES_Coins", RES_Coins);
  b.Ref("RES_Likes", RES_Likes);

  b.Value("englishAlphabets", englishAlphabets);
  b.Value("arabicAlphabets", arabicAlphabets);
  b.Value("rotationSpeedHigh", rotationSpeedHigh);
  b.Value("rotationSpeedLow", rotationSpeedLow);
  // The scene gives the picture as a string, so it is read into a local first; an empty one leaves
  // DefaultProfilePic as it was.
  std::string defaultPic;
  b.Value("DefaultProfilePic", defaultPic);
  if (!defaultPic.empty())
    DefaultProfilePic = AssetPicture(defaultPic);
  b.Value("ButtonClickSound", ButtonClickSound);
  b.Value("InputFieldClickSound", InputFieldClickSound);

  // The quoted names are what gets registered, so a method can be renamed freely, but its string
  // must stay in step with whatever asks for it.
  b.Offer("RemoveStatusPopUp", [this] { RemoveStatusPopUp(); });
  b.Offer("PlayOnline", [this] { PlayOnline(); });
  b.Offer("EndGameClickedFunctionality", [this] { EndGameClickedFunctionality(); });
  b.Offer("SendTrueFalseValue",
          Action([this](const ActionArgs& a) { SendTrueFalseValue(a.sender); }));
  b.Offer("EndMatch", [this] { EndMatch(); });
  // The session manager is looked up when the action runs, not when it is bound; with none in the
  // world the action does nothing.
  b.Offer("RejoinMatch", [this] {
    if (auto* sm = world().Get<SessionManager>())
      sm->RejoinRunningMatch();
  });
  b.Offer("DeclineRejoin", [this] {
    if (auto* sm = world().Get<SessionManager>())
      sm->DeclineRunningMatch();
  });
  b.Offer("EndMatchByForce", [this] { EndMatchByForce(); });
  // An argument that is not a whole number counts as 0, so both 2.5 and "2" open the popup with 0.
  b.Offer("ShowRegistrationPopup", Action([this](const ActionArgs& a) {
            ShowRegistrationPopup(a.arg.is_number_integer() ? a.arg.get<int>() : 0);
          }));
  b.Offer("OpenRegistrationPage", [this] { OpenRegistrationPage(); });
  b.Offer("HideRegistrationPopup", [this] { HideRegistrationPopup(); });
  b.Offer("ExitGame", [this] { ExitGame(); });
  b.Offer("RateUsFunctionality", [this] { RateUsFunctionality(); });
  b.Offer("OpenUrlLink", Action([this](const ActionArgs& a) {
            if (a.arg.is_string())
              OpenUrlLink(a.arg.get<std::string>());
          }));
  b.Offer("cancelVersionUpdate", [this] { cancelVersionUpdate(); });
  b.Offer("ButtonClickedSoundfunctionality", [this] { ButtonClickedSoundfunctionality(); });
  b.Offer("InputFiledAndVotingSoundFunctionality",
          [this] { InputFiledAndVotingSoundFunctionality(); });
  b.Offer("Assign_RES", [this] { Assign_RES(); });
  b.Offer("WaitbeforeStartingWCS", [this] { StartCoroutine(WaitbeforeStartingWCS()); });
  // Runs as a coroutine because it waits three seconds before clearing playerDisconnectCalled,
  // which the action must not block on.
  b.Offer("Wait", [this] { StartCoroutine(Wait()); });
}

void GameManager::Awake() {
  // A second instance stops here, before it fills any letters or resizes a screen.
  if (!world().ClaimInstance(this))
    return;
  // Inside the class this name means the member list, not the record type, which the header
  // therefore writes as qv::Alphabets.
  Alphabets.assign(kEnglishLetters.begin(), kEnglishLetters.end());
  ArabicAlphabets.assign(kArabicLetters.begin(), kArabicLetters.end());
  // An unset preference reads as 0 and gives English; a value such as 2 matches neither test and
  // keeps the language already set.
  const int language = world().services().prefs->GetInt("Language", 0);
  if (language == 0)
    currentLanguage = "English";
  if (language == 1)
    currentLanguage = "Arabic";
  // Very wide displays get the listed screens a little smaller.
  const Device& device = *world().services().device;
  aspectRatio = CanvasScreenAutoFix::FixScreens(device.ScreenWidth(), device.ScreenHeight(),
                                                ScreensToBeOptimized);
}

// Shows the notice owed for a match broken off by pausing: OnPausingGame stores 1 under
// "GamePlaying", while the other early exits store 0 because they tell the player at once.
void GameManager::OnEnable() {
  auto* prefs = world().services().prefs.get();
  if (prefs->GetInt("GamePlaying", 0) != 1)
    return;
  if (GameDisconnectedPopup)
    GameDisconnectedPopup->SetActive(true);
  // Cleared even when the popup is not bound, so one broken-off match gives one notice.
  prefs->SetInt("GamePlaying", 0);
}

// Round "A", an unknown letter, a null round and a missing manager all give 0, so the result alone
// does not prove that a first round is running.
int GameManager::GetEntryForRoundsDataList() const {
  auto* cm = world().Get<ChallengeManager>();
  if (!cm || !cm->Round)
    return 0;
  if (*cm->Round == "B")
    return 1;
  if (*cm->Round == "C")
    return 2;
  return 0;
}

std::shared_ptr<Round> GameManager::CurrentRoundEntry() const {
  const int entry = GetEntryForRoundsDataList();
  // With one record and round "B" the entry is 1, which is past the end, so the caller gets null
  // and must check for it.
  if (entry >= static_cast<int>(RoundsData.size()))
    return nullptr;
  return RoundsData[static_cast<size_t>(entry)];
}

void GameManager::AddPlayerToDataBase() {
  auto round = CurrentRoundEntry();
  auto* sm = world().Get<SessionManager>();
  if (!round || !sm || !sm->rtSessionInfo)
    return;
  const auto& players = sm->rtSessionInfo->rtPlayerList;
  // Seats beyond the session's head count keep the empty player they were
  // made with; they take no part in checking, scoring or ranking.
  for (size_t i = 0; i < players.size() && i < round->PlayersData.size(); ++i) {
    // Matching goes by peer id, not list position: a player with peer id 3 listed first still gets
    // seat 2. An id that nobody has leaves null in its seat.
    std::shared_ptr<RTPlayer> found;
    for (auto& p : players)
      if (p && p->peerId == static_cast<int>(i) + 1) {
        found = p;
        break;
      }
    round->PlayersData[i]->RTPlayer = found;
  }
}

// The letter belongs to the whole round, so it goes to each seat and the peer id is ignored.
void GameManager::db_SetAlphabet(const std::string& alphabet, int /*peerid*/) {
  auto round = CurrentRoundEntry();
  if (!round)
    return;
  for (auto& seat : round->PlayersData)
    seat->Alphabet = alphabet;
}

void GameManager::db_SetInputFields(int peerid, const NullableString& human,
                                    const NullableString& animal, const NullableString& plant,
                                    const NullableString& thing, const NullableString& country) {
  auto round = CurrentRoundEntry();
  // Peer id 0 would turn into a huge index after the subtraction below, so ids outside 1 to
  // kSeatsPerRound are refused first.
  if (!round || peerid < 1 || peerid > kSeatsPerRound)
    return;
  auto& seat = *round->PlayersData[static_cast<size_t>(peerid - 1)];
  // All five answers are replaced together, nulls included, so a later call for the same seat
  // leaves nothing of the earlier one.
  seat.Human = human;
  seat.Animal = animal;
  seat.Plant = plant;
  seat.Thing = thing;
  seat.Country = country;
}

void GameManager::ShowAlert(const AlertTexts& alert) {
  RaiseAlert(AlertBox,
             {AlertMainTextLTR, AlertMainTextRTL, AlertDescriptionLTR, AlertDescriptionRTL}, alert);
}

// Fills both reading directions whatever the language, and does so before showing the popup so
// that it never opens with the previous message.
void GameManager::ShowStatusPopUp(const std::string& ltr, const std::string& rtl) {
  if (StatusLTR)
    StatusLTR->SetText(ltr);
  if (StatusRTL)
    StatusRTL->SetText(rtl);
  if (StatusPopUp)
    StatusPopUp->SetActive(true);
}

void GameManager::RemoveStatusPopUp() {
  if (StatusPopUp)
    StatusPopUp->SetActive(false);
}

// Unlike GetEntryForRoundsDataList, a null or unknown round gives null here instead of the first
// row. The pointer leads to the member itself, so changes through it alter the bound row.
std::vector<Element*>* GameManager::RowForRound(const NullableString& round) {
  if (!round)
    return nullptr;
  if (*round == "A")
    return &Round1IFs;
  if (*round == "B")
    return &Round2IFs;
  if (*round == "C")
    return &Round3IFs;
  return nullptr;
}

}  // namespace qv
