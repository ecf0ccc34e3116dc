// Word checking: the five categories one after the other, every answer shown
// to every player and voted once per voter. Votes are counted on the
// voter's device at once and on every other device from packet 11, so all
// devices score the same counts.

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/categories.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"

namespace qv {

namespace {

constexpr int kLastVoteStep = static_cast<int>(kCategories.size());

void SetInteractable(Element* button, bool value) {
  if (button && button->button)
    button->button->interactable = value;
}

Element* At(const std::vector<Element*>& list, size_t i) {
  return i < list.size() ? list[i] : nullptr;
}

void SetText(Element* e, const std::string& text) {
  if (e)
    e->SetText(text);
}

void ShowChild(Element* parent, const char* name, bool value) {
  if (!parent)
    return;
  if (Element* child = parent->FindDescendant(name))
    child->SetActive(value);
}

}  // namespace

void GameManager::WCSStartFunctionality() {
  PrepareWordChecking();
  // Steps may have run already while this device was in its lead-in after
  // word entry (it came late to the end of word entry). Starting at the
  // first step would leave it one step behind for the rest of the round,
  // with every step closed for its votes when it shows it.
  if (voteStepsOver > 0) {
    const int step = voteStepsOver + 1;
    if (step > kLastVoteStep) {
      GoToVoteStep(step, false);  // straight to the round's points
    } else if (voteStepOpen) {
      GoToVoteStep(step, true);
      if (Loader_WCS)
        Loader_WCS->SetActive(false);
    } else {
      // Opens with the script's packet 12 (OnVoteStepOpened).
      awaitedVoteStep = step;
    }
    return;
  }
  StartCoroutine(SetWordCheckerFields());
}

void GameManager::PrepareWordChecking() {
  ShowMatchLoader("Updating data...", "تحديث البيانات ...");
  auto* sm = world().Get<SessionManager>();
  playersPeerId = 0;
  if (sm && sm->rtSessionInfo)
    for (auto& p : sm->rtSessionInfo->rtPlayerList)
      if (IsLocal(p)) {
        playersPeerId = p->peerId;
        break;
      }
  ActivateDeactivateButtons(false);
  SetText(WordHeader_WCS, std::string(kWordHeader));
  SetText(RTLWordHeader_WCS, std::string(kWordHeaderArabic));
  ClearVoteMarks();
  for (size_t i = 0; i < kSeatsPerRound; ++i) {
    SetText(At(TextFields_WCS, i), "");
    if (Element* slot = At(Players_WCS, i)) {
      SetPicture(slot->FindDescendant("Picture"), DefaultProfilePic);
      SetText(slot->FindDescendant("Name"), "Disconnected");
    }
  }
  if (sm && sm->rtSessionInfo) {
    for (size_t i = 0; i < kSeatsPerRound; ++i) {
      Element* slot = At(Players_WCS, i);
      if (!slot)
        continue;
      for (auto& p : sm->rtSessionInfo->rtPlayerList) {
        if (!p || p->peerId != static_cast<int>(i) + 1)
          continue;
        if (p->isFb)
          SetPicture(slot->FindDescendant("Picture"), p->ProfilePic);
        if (IsBotName(p->Name)) {
          SetText(slot->FindDescendant("Name"), p->DisplayName);
          SetText(slot->FindDescendant("Level"), "lv." + std::to_string(p->level));
        } else {
          SetText(slot->FindDescendant("Name"), p->Name);
          SetText(slot->FindDescendant("Level"), "lv." + std::to_string(p->level));
        }
        break;
      }
    }
  }
  // The buttons open with the first category: a vote before it would name
  // no category, and the round's referee refuses it.
}

void GameManager::ActivateDeactivateButtons(bool value) {
  for (size_t i = 0; i < kSeatsPerRound; ++i) {
    SetInteractable(At(TrueButtons_WCS, i), value);
    SetInteractable(At(FalseButtons_WCS, i), value);
  }
  // Nobody votes on their own answers.
  if (playersPeerId >= 1 && playersPeerId <= kSeatsPerRound) {
    const auto own = static_cast<size_t>(playersPeerId - 1);
    SetInteractable(At(TrueButtons_WCS, own), false);
    SetInteractable(At(FalseButtons_WCS, own), false);
  }
}

Routine GameManager::SetWordCheckerFields() {
  if (playerDisconnectCalled)
    co_return;
  if (Loader_WCS)
    Loader_WCS->SetActive(true);
  StartCoroutine(CalculateCurrentPlayers());
  // The opening step has nothing to vote on or upload: the first category
  // comes at once instead of a second of an empty "WORD" grid.
  if (WordHeader_WCS && WordHeader_WCS->GetText() == kWordHeader) {
    StartCoroutine(ChangeWordHeaderFields("HUMAN"));
    co_return;
  }
  co_await WaitSeconds(1);
  currentPlayer = nullptr;
  for (auto& seat : tempPlayerList)
    if (seat && IsLocal(seat->RTPlayer)) {
      currentPlayer = seat;
      break;
    }
  const std::string header = WordHeader_WCS ? WordHeader_WCS->GetText() : std::string();
  auto upload = [this](const Category& c) {
    if (!currentPlayer)
      return;
    const VotesOutput& v = *((*currentPlayer).*(c.votes));
    Upload_Word_Functionality(((*currentPlayer).*(c.answer)).value_or(std::string()), v.UpVotes,
                              v.DownVotes, std::string(c.uploadName));
  };
  const Category* category = FindCategory(header);
  if (!category)
    co_return;
  upload(*category);
  const size_t next = static_cast<size_t>(category - kCategories.data()) + 1;
  if (next < kCategories.size())
    StartCoroutine(ChangeWordHeaderFields(std::string(kCategories[next].key)));
  else
    StartCoroutine(CalculatingRoundPoints());
}

Routine GameManager::CalculateCurrentPlayers() {
  tempPlayerList.clear();
  auto round = CurrentRoundEntry();
  if (!round) {
    DisconnectPlayer();
    co_return;
  }
  for (auto& seat : round->PlayersData)
    if (seat && seat->RTPlayer && seat->RTPlayer->UserId)
      tempPlayerList.push_back(seat);
  co_await WaitSeconds(0.5);
  currentPlayer = nullptr;
  for (auto& seat : tempPlayerList)
    if (IsLocal(seat->RTPlayer)) {
      currentPlayer = seat;
      break;
    }
}

Routine GameManager::ChangeWordHeaderFields(std::string Word) {
  auto round = CurrentRoundEntry();
  if (!round) {
    if (auto* cm = world().Get<ChallengeManager>())
      cm->LeaveCurrentChallenge();
    DisconnectPlayer();
    ResetScreens();
    co_return;
  }
  ClearVoteMarks();
  if (const Category* c = FindCategory(Word)) {
    const int step = static_cast<int>(c - kCategories.data()) + 1;
    ActivateDeactivateButtons(step > voteStepsOver);
    SetText(RTLWordHeader_WCS, std::string(c->arabicHeader));
    for (size_t i = 0; i < kSeatsPerRound && i < round->PlayersData.size(); ++i) {
      const std::string answer = ((*round->PlayersData[i]).*(c->answer)).value_or(std::string());
      SetText(At(TextFields_WCS, i), answer);
      SetText(At(RTLTextFields_WCS, i), answer);
      CheckForEmptyWords(static_cast<int>(i));
      // An answer another seat gave too is worth half: the players see it
      // before they vote.
      const bool same =
          !answer.empty() && CheckingDuplicacyofAnswers(Word, static_cast<int>(i) + 1);
      ShowChild(At(TextFields_WCS, i), "SameMark", same);
      ShowChild(At(RTLTextFields_WCS, i), "SameMark", same);
    }
  }
  SetText(WordHeader_WCS, Word);
  for (Element* e : TrueText_WCS)
    SetText(e, "0");
  for (Element* e : FalseText_WCS)
    SetText(e, "0");
  StartTimer_WCS();
}

void GameManager::ClearVoteMarks() {
  for (size_t i = 0; i < kSeatsPerRound; ++i) {
    ShowChild(At(TrueButtons_WCS, i), "Voted", false);
    ShowChild(At(FalseButtons_WCS, i), "Voted", false);
    ShowChild(At(TextFields_WCS, i), "SameMark", false);
    ShowChild(At(RTLTextFields_WCS, i), "SameMark", false);
  }
}

void GameManager::CheckForEmptyWords(int i) {
  auto* glc = world().Get<GamePlayLanguageController>();
  const std::string language = glc ? glc->GamePlayLanguage : std::string();
  const auto seat = static_cast<size_t>(i);
  Element* shown = nullptr;
  if (language == "English")
    shown = At(TextFields_WCS, seat);
  else if (language == "Arabic")
    shown = At(RTLTextFields_WCS, seat);
  else
    return;
  if (shown && !shown->GetText().empty())
    return;
  SetInteractable(At(TrueButtons_WCS, seat), false);
  SetInteractable(At(FalseButtons_WCS, seat), false);
}

void GameManager::SendTrueFalseValue(Element* buttonGO) {
  if (!buttonGO)
    return;
  if (auto* profile = world().Get<ProfileManager>())
    profile->playerStats->playerStars += 1;
  votes += 1;
  SetInteractable(buttonGO, false);
  const std::string& name = buttonGO->name;
  int vote = 0;
  if (!name.empty() && name[0] == 't') {
    vote = 1;
    for (size_t i = 0; i < TrueButtons_WCS.size(); ++i)
      if (TrueButtons_WCS[i] == buttonGO)
        SetInteractable(At(FalseButtons_WCS, i), false);
  } else if (!name.empty() && name[0] == 'f') {
    vote = 0;
    for (size_t i = 0; i < FalseButtons_WCS.size(); ++i)
      if (FalseButtons_WCS[i] == buttonGO)
        SetInteractable(At(TrueButtons_WCS, i), false);
  } else {
    return;
  }
  // The vote cast stays in sight: the chosen button keeps its colour and a
  // ring while its partner and, later, the whole step go grey.
  ShowChild(buttonGO, "Voted", true);
  SendTrueFalseValue_sub(buttonGO, vote);
  DisplayTFTextValues(WordHeader_WCS ? WordHeader_WCS->GetText() : std::string());
}

void GameManager::SendTrueFalseValue_sub(Element* buttonGO, int boolValue) {
  const std::string& name = buttonGO->name;
  if (name.empty())
    return;
  const char last = name.back();
  if (last < '1' || last > '6')
    return;
  sendTrueFalseValue_func(last - '0', boolValue,
                          WordHeader_WCS ? WordHeader_WCS->GetText() : std::string());
}

void GameManager::sendTrueFalseValue_func(int _index, int _count, const std::string& _header) {
  if (auto* sm = world().Get<SessionManager>())
    sm->SendTrueFalsePacket(_index, _count, _header);
  db_ManageWCS(_index, _count, 0, _header);
}

void GameManager::db_ManageWCS(int playerpeerid, int boolint, int /*senderpeerid*/,
                               const std::string& wordheader_wcs) {
  auto round = CurrentRoundEntry();
  if (!round) {
    DisconnectPlayer();
    return;
  }
  const Category* c = FindCategory(wordheader_wcs);
  if (c && playerpeerid >= 1 && playerpeerid <= kSeatsPerRound) {
    VotesOutput& v = *((*round->PlayersData[static_cast<size_t>(playerpeerid - 1)]).*(c->votes));
    if (boolint != 0)
      v.UpVotes += 1;
    else
      v.DownVotes += 1;
  }
  DisplayTFTextValues(wordheader_wcs);
}

void GameManager::DisplayTFTextValues(const std::string& temptext) {
  const Category* c = FindCategory(temptext);
  if (!c)
    return;
  auto round = CurrentRoundEntry();
  if (!round) {
    DisconnectPlayer();
    return;
  }
  for (auto& seat : round->PlayersData)
    if (seat && seat->RTPlayer)
      UpdateTFValues(*((*seat).*(c->votes)), seat->RTPlayer->peerId);
}

void GameManager::UpdateTFValues(const VotesOutput& votesList, int peerid) {
  if (peerid < 1 || peerid > static_cast<int>(TrueText_WCS.size()))
    return;
  const auto i = static_cast<size_t>(peerid - 1);
  SetText(At(TrueText_WCS, i), std::to_string(votesList.UpVotes));
  SetText(At(FalseText_WCS, i), std::to_string(votesList.DownVotes));
}

void GameManager::StartTimer_WCS() {
  if (auto* sm = world().Get<SessionManager>())
    sm->WordsIFUpdated();
}

void GameManager::OnTimerStop() {
  StartCoroutine(CounterWCSStop());
}

Routine GameManager::CounterWCSStop() {
  if (Loader_WCS)
    Loader_WCS->SetActive(true);
  DisplayTFTextValues(WordHeader_WCS ? WordHeader_WCS->GetText() : std::string());
  // The step is over: a vote now would count here and nowhere else, as the
  // round's referee takes votes only while their category is voted on. The
  // next category opens the buttons again.
  ActivateDeactivateButtons(false);
  co_await WaitSeconds(1);
  StartCoroutine(SetWordCheckerFields());
}

}  // namespace qv
