// Round scoring: every device scores all six seats from its own copy of the
// answers and votes, so all devices agree without a central scorer.

#include <algorithm>

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/categories.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/protocol/round_rules.h"

namespace qv {

namespace {

std::string UpperAscii(std::string s) {
  // Only the bytes a to z change; anything else, including multi-byte UTF-8 text, passes through
  // as it is.
  for (auto& c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

bool GameManager::CheckBeginingOfWord(const std::string& alphabet, const std::string& word) const {
  auto* glc = world().Get<GamePlayLanguageController>();
  const std::string language = glc ? glc->GamePlayLanguage : std::string();
  const qv::Alphabets* entry = nullptr;
  // Returns a pointer into the member list, not a copy, or null when no entry has that name.
  auto first = [&](const std::vector<qv::Alphabets>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const qv::Alphabets& a) { return a.Name == name; });
    return it == list.end() ? nullptr : &*it;
  };
  if (language == "English")
    entry = first(englishAlphabets, UpperAscii(alphabet));
  if (language == "Arabic")
    entry = first(arabicAlphabets, alphabet);
  // An unknown language or letter ends here, and CalculatePoints then gives the word nothing.
  if (!entry)
    return false;

  return rules::BeginsWithLetter(entry->Types, word);
}

bool GameManager::CheckingDuplicacyofAnswers(const std::string& wordHeader, int playerpeerid) {
  auto round = CurrentRoundEntry();
  if (!round) {
    DisconnectPlayer();
    return false;
  }
  const Category* category = FindCategory(wordHeader);
  // Seats are numbered from 1 here but indexed from 0, so seat 1 reads PlayersData[0].
  if (!category || playerpeerid < 1 || playerpeerid > kSeatsPerRound)
    return false;
  const auto ownIndex = static_cast<size_t>(playerpeerid - 1);
  const NullableString& own = (*round->PlayersData[ownIndex]).*(category->answer);
  if (!own)
    return false;
  for (size_t i = 0; i < round->PlayersData.size(); ++i) {
    if (i == ownIndex)
      continue;
    const NullableString& other = (*round->PlayersData[i]).*(category->answer);
    // The other answer counts as given, even if votes refused it or it starts with the wrong
    // letter. Two seats with the same word each find the other, so both get the lower score.
    if (other && rules::SameAnswer(*own, *other))
      return true;
  }
  return false;
}

// Points and votes are added to what the seat already holds, so a second run over the same round
// entry would count them twice. Three unique words and one shared word give 3 x 10 + 5 = 35.
void GameManager::CalculatePoints() {
  auto round = CurrentRoundEntry();
  if (!round) {
    DisconnectPlayer();
    return;
  }
  for (const Category& category : kCategories) {
    // Older clients look the fifth category up as "COUNTRY"; both keys name it.
    const std::string key = category.key == "PLACE" ? "COUNTRY" : std::string(category.key);
    for (size_t i = 0; i < round->PlayersData.size(); ++i) {
      PlayerData& seat = *round->PlayersData[i];
      const NullableString& answer = seat.*(category.answer);
      if (!answer)
        continue;
      // A word with the wrong first letter is skipped whole: it earns no points, and its votes do
      // not count for the seat either.
      if (!CheckBeginingOfWord(seat.Alphabet.value_or(std::string()), *answer))
        continue;
      const VotesOutput& v = *(seat.*(category.votes));
      if (!rules::RefusedByVotes(v.UpVotes, v.DownVotes))
        seat.Points += CheckingDuplicacyofAnswers(key, static_cast<int>(i) + 1) ? 5 : 10;
      // Votes count even for a refused word: 1 up and 3 down change the seat's total by -2.
      seat.Votes += v.UpVotes - v.DownVotes;
    }
  }
  pointsCalculated = true;
}

Routine GameManager::CalculatingRoundPoints() {
  // Cleared first, so that a true value from the last round cannot pass for this round's result
  // when CalculatePoints gives up early.
  pointsCalculated = false;
  CalculatePoints();
  // Abandoned scoring disconnects the player; the routine then ends here.
  co_await WaitUntil([this] { return pointsCalculated || playerDisconnectCalled; });
  if (!pointsCalculated)
    co_return;

  if (ProceedButton)
    ProceedButton->SetActive(false);
  auto* profile = world().Get<ProfileManager>();
  if (!profile || !profile->Player)
    co_return;
  std::shared_ptr<PlayerData> mine;
  for (auto& seat : tempPlayerList)
    if (seat && seat->RTPlayer && seat->RTPlayer->UserId &&
        *seat->RTPlayer->UserId == profile->Player->UserId) {
      mine = seat;
      break;
    }
  // Without a seat for the local player nothing is added or sent, and the bots' scores are not
  // saved either.
  if (!mine)
    co_return;

  // The totals run over the whole match; RestoreRound adds the earlier rounds' points to the same
  // totalPoints after a rejoin.
  totalPoints += mine->Points;
  totalLikes += votes;
  if (playerStatsVotesText)
    playerStatsVotesText->SetText(std::to_string(votes));
  if (auto* sm = world().Get<SessionManager>())
    sm->SendingRoundPoints(profile->Player->Name, mine->Points);
  SaveBotsScore();
}

void GameManager::AssignPointsOfLastRounds(const NullableString& roundValue) {
  if (!roundValue || !currentPlayer)
    return;
  std::vector<Element*>* row = nullptr;
  // The row filled is that of the round before: "B" writes into Round1IFs and "C" into Round2IFs.
  // "A" has none before it and writes nothing.
  if (*roundValue == "B")
    row = &Round1IFs;
  if (*roundValue == "C")
    row = &Round2IFs;
  if (row && row->size() > 6)
    (*row)[6]->SetText(std::to_string(currentPlayer->Points));
}

void GameManager::SaveBotsScore() {
  BotsResult.clear();
  for (auto& seat : tempPlayerList) {
    if (!seat || !seat->RTPlayer || !IsBotName(seat->RTPlayer->Name))
      continue;
    seat->RTPlayer->points = seat->Points;
    // The list shares the player objects with the seats, so the points set above are seen through
    // both.
    BotsResult.push_back(seat->RTPlayer);
  }
}

}  // namespace qv
