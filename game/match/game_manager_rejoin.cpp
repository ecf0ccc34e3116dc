// Back in a running round after the seat was got back: what was missed while
// away is taken from the script's state packet, never from what this device
// thought, so that it shows what the others show and scores as they do.

#include <algorithm>
#include <utility>

#include "qv/engine/world.h"
#include "qv/game/match/categories.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/protocol/match_packets.h"

namespace qv {

namespace {

using proto::RoundPhaseCode;

// One vote step per category; "step" kLastStep + 1 is the scoring after them.
constexpr int kLastStep = proto::kCategoryCount;

void SetInteractable(Element* button, bool value) {
  if (button && button->button)
    button->button->interactable = value;
}

Element* At(const std::vector<Element*>& list, size_t i) {
  return i < list.size() ? list[i] : nullptr;
}

bool Shown(const std::vector<Element*>& screens, size_t i) {
  return i < screens.size() && screens[i] && screens[i]->ActiveSelf();
}

}  // namespace

int GameManager::ShownVoteStep() const {
  if (!Shown(Screens, 8))
    return -1;
  const std::string header = WordHeader_WCS ? WordHeader_WCS->GetText() : std::string();
  const Category* c = FindCategory(header);
  return c ? static_cast<int>(c - kCategories.data()) + 1 : 0;
}

void GameManager::ShowWordCheckingFromScratch() {
  // The routines of the steps this device was still in would run on top of
  // the ones that start here.
  StopAllCoroutines();
  GamePlaybool = false;
  ActivateDeactivateInputFields(false);
  if (EndGameButtonGO)
    EndGameButtonGO->SetActive(false);
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(8);
  PrepareWordChecking();
}

void GameManager::WaitForVoteStep(int step) {
  ShowWordCheckingFromScratch();
  awaitedVoteStep = step;
  if (Loader_WCS)
    Loader_WCS->SetActive(true);
}

void GameManager::OnVoteStepOpened() {
  const int step = std::exchange(awaitedVoteStep, 0);
  if (step >= 1 && step <= kLastStep && ShownVoteStep() != step)
    JumpToVoteStep(step, true);
}

void GameManager::JumpToVoteStep(int step, bool openNow) {
  awaitedVoteStep = 0;
  ShowWordCheckingFromScratch();
  GoToVoteStep(step, openNow);
}

void GameManager::GoToVoteStep(int step, bool openNow) {
  auto* sm = world().Get<SessionManager>();
  awaitedVoteStep = 0;
  if (openNow && step >= 1 && step <= kLastStep) {
    // The step before was over before we came back: what this seat got for
    // it goes up as the lead-in would have sent it.
    if (auto round = CurrentRoundEntry(); round && step >= 2) {
      const Category& before = kCategories[static_cast<size_t>(step - 2)];
      for (auto& seat : round->PlayersData)
        if (seat && IsLocal(seat->RTPlayer)) {
          const VotesOutput& v = *((*seat).*(before.votes));
          Upload_Word_Functionality(((*seat).*(before.answer)).value_or(std::string()), v.UpVotes,
                                    v.DownVotes, std::string(before.uploadName));
          break;
        }
    }
    if (sm)
      sm->packet6counter = step - 1;
    StartCoroutine(
        ChangeWordHeaderFields(std::string(kCategories[static_cast<size_t>(step - 1)].key)));
    return;
  }
  // SetWordCheckerFields goes on from the header shown to the next category;
  // after the fifth it scores the round.
  if (step >= 2 && WordHeader_WCS)
    WordHeader_WCS->SetText(
        std::string(kCategories[static_cast<size_t>(std::min(step, kLastStep + 1) - 2)].key));
  if (sm)
    sm->packet6counter = std::min(step, kLastStep + 1) - 1;
  StartCoroutine(SetWordCheckerFields());
}

bool GameManager::RestoreRound(const proto::RoundState& state) {
  auto* cm = world().Get<ChallengeManager>();
  const NullableString round = cm ? cm->Round : NullableString();
  const bool arabic = state.language != 0;
  const auto& table = arabic ? ArabicAlphabets : Alphabets;
  if (state.letter < 0 || state.letter >= static_cast<int>(table.size()))
    return false;
  // The rounds before this one, as far as this device needs them: their
  // place in RoundsData, and this player's points on their rows.
  RoundsData.clear();
  static const char* kLetters[] = {"A", "B", "C"};
  const int entry = GetEntryForRoundsDataList();
  for (int i = 0; i < entry; ++i) {
    RoundsData.push_back(std::make_shared<Round>(std::string(kLetters[i])));
    for (const auto& earlier : state.earlier) {
      if (earlier.letter != kLetters[i])
        continue;
      totalPoints += earlier.points;
      if (auto* row = RowForRound(std::string(kLetters[i])); row && row->size() > 6 && (*row)[6])
        (*row)[6]->SetText(std::to_string(earlier.points));
    }
  }
  RoundsData.push_back(std::make_shared<Round>(round));
  const std::string letter = table[static_cast<size_t>(state.letter)];
  receivedAlphabets.push_back(state.letter);
  selectedAlphabet = letter;
  AssignInputFieldsToPlay(arabic ? "Arabic" : "English");
  if (auto* row = RowForRound(round); row && !row->empty() && (*row)[0])
    (*row)[0]->SetText(letter);
  db_SetAlphabet(letter, 0);
  AddPlayerToDataBase();
  if (SpinnerParentGO)
    SpinnerParentGO->SetActive(false);
  if (Loader_WCS)
    Loader_WCS->SetActive(false);
  // The wheels have turned on the others' devices: this one is ready for
  // word entry too.
  if (state.phase == proto::RoundPhaseCode::kLetter)
    if (auto* sm = world().Get<SessionManager>())
      sm->SendingTimerStartPacket();
  return true;
}

void GameManager::ApplyRoundState(const proto::RoundState& state) {
  auto* sm = world().Get<SessionManager>();
  auto round = CurrentRoundEntry();
  awaitedVoteStep = 0;
  if (!round || !sm)
    return;  // no letter here yet: the round's own packets take it from here

  // The votes as the script counted them replace whatever this device has:
  // some of its own may never have left, some of the others' never arrived.
  for (size_t seat = 0; seat < round->PlayersData.size() && seat < proto::kStateSeats; ++seat) {
    auto& data = round->PlayersData[seat];
    if (!data)
      continue;
    for (size_t c = 0; c < kCategories.size(); ++c) {
      VotesOutput& v = *((*data).*(kCategories[c].votes));
      v.UpVotes = state.up[seat][c];
      v.DownVotes = state.down[seat][c];
    }
  }

  // Our answers count as the script holds them. Word entry may have ended
  // while we were away, or as we stalled: then ours never reached it, even
  // when this device had already sent them (into a connection the relay had
  // given up). While it still takes answers they go again; once it no
  // longer does, they count nowhere, so not here either.
  auto* cm = world().Get<ChallengeManager>();
  auto* row = RowForRound(cm ? cm->Round : NullableString());
  const bool typingOpen =
      row && row->size() > 1 && (*row)[1] && (*row)[1]->input && (*row)[1]->input->interactable;
  std::shared_ptr<PlayerData> mine;
  for (auto& data : round->PlayersData)
    if (data && IsLocal(data->RTPlayer))
      mine = data;
  const bool heldThere = mine && mine->RTPlayer &&
                         std::find(sm->rejoinAnswerSeats.begin(), sm->rejoinAnswerSeats.end(),
                                   mine->RTPlayer->peerId) != sm->rejoinAnswerSeats.end();
  sm->rejoinAnswerSeats.clear();
  if (mine && !heldThere && state.phase >= RoundPhaseCode::kBetweenVotes) {
    bool typedHere = typingOpen;
    for (const Category& c : kCategories)
      typedHere = typedHere || ((*mine).*(c.answer)).has_value();
    if (state.phase <= RoundPhaseCode::kVoting) {
      if (typedHere)
        sm->GetIFDataforPacket();
    } else {
      for (const Category& c : kCategories)
        (*mine).*(c.answer) = NullableString();
    }
  }

  // The steps the script has closed: none of them opens for votes here.
  switch (state.phase) {
    case RoundPhaseCode::kVoting:
      voteStepsOver = state.voteStep - 1;
      break;
    case RoundPhaseCode::kBetweenVotes:
      voteStepsOver = state.voteStep;
      break;
    case RoundPhaseCode::kResults:
    case RoundPhaseCode::kOver:
      voteStepsOver = kLastStep;
      break;
    default:
      voteStepsOver = 0;
      break;
  }

  const int shown = ShownVoteStep();
  switch (state.phase) {
    case RoundPhaseCode::kStarting:
    case RoundPhaseCode::kLetter:
      break;
    case RoundPhaseCode::kWordEntry:
      if (!typingOpen)
        StartCoroutine(StartTimerFunctionality());
      if (TimerText)
        TimerText->SetText(
            LittleFunctionsManager::SecondsToMinutesAndSeconds(41 - state.elapsedTicks));
      break;
    case RoundPhaseCode::kVoting:
      // The others are voting on it now: its buttons open at once, as the
      // referee takes its votes only until shortly after it ends.
      if (shown != state.voteStep)
        JumpToVoteStep(state.voteStep, true);
      // The step's 12 went out while we were away.
      if (Loader_WCS)
        Loader_WCS->SetActive(false);
      sm->WCSTimer = true;
      if (TimerText_WCS)
        TimerText_WCS->SetText(
            LittleFunctionsManager::SecondsToMinutesAndSeconds(6 - state.elapsedTicks));
      break;
    case RoundPhaseCode::kBetweenVotes:
      // Step voteStep is over (0: word entry is): the next one opens here
      // when the referee opens it, its clock blank until then.
      sm->WCSTimer = false;
      if (TimerText_WCS)
        TimerText_WCS->SetText("");
      if (shown != state.voteStep + 1)
        WaitForVoteStep(state.voteStep + 1);
      break;
    case RoundPhaseCode::kResults:
    case RoundPhaseCode::kOver:
      if (!pointsCalculated)
        JumpToVoteStep(kLastStep + 1);
      break;
  }

  // Our own votes of the step on screen are in: their buttons stay pressed.
  const int step = ShownVoteStep();
  if (step >= 1 && step <= proto::kCategoryCount)
    for (size_t seat = 0; seat < proto::kStateSeats; ++seat)
      if (state.mine[seat][static_cast<size_t>(step - 1)] != 0) {
        SetInteractable(At(TrueButtons_WCS, seat), false);
        SetInteractable(At(FalseButtons_WCS, seat), false);
      }
  DisplayTFTextValues(WordHeader_WCS ? WordHeader_WCS->GetText() : std::string());

  if (state.phase == RoundPhaseCode::kOver) {
    // The winners went out while we were away: as packet 9 had them.
    RTPacket winners;
    namespace w = proto::pkt::winners;
    winners.opCode = w::kOp;
    const int k = std::min(w::kMaxEntries, static_cast<int>(state.winners.size()));
    for (int c = 0; c < k; ++c) {
      winners.data.SetString(w::NameField(c), state.winners[static_cast<size_t>(c)].first);
      winners.data.SetInt(w::PointsField(c), state.winners[static_cast<size_t>(c)].second);
    }
    winners.data.SetInt(w::kCount, k);
    StartCoroutine([](GameManager* gm, RTPacket packet) -> Routine {
      co_await WaitUntil([gm] { return gm->pointsCalculated || gm->playerDisconnectCalled; });
      if (!gm->playerDisconnectCalled)
        gm->StartCoroutine(gm->UpdateWinners(packet));
    }(this, std::move(winners)));
  }
}

}  // namespace qv
