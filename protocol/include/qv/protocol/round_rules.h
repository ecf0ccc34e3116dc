#pragma once
// The rule that scores a round, written once: every device scores all six
// seats with it, and the relay-side round script scores the same seats from
// the answers and votes it relayed, so the server can tell a true claim from
// a false one.
//
// An answer is worth 10 points, 5 when another seat gave the same answer, and
// nothing when it is missing, shorter than two UTF-16 units, does not begin
// with one of the letter's accepted first characters, or was voted down.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/protocol/categories.h"

namespace qv::rules {

inline constexpr int kSeats = 6;
inline constexpr int kCategoryCount = proto::kCategoryCount;
inline constexpr int kUniquePoints = 10;
inline constexpr int kSharedPoints = 5;
inline constexpr int kMaxRoundPoints = kCategoryCount * kUniquePoints;

// Position of a vote header in kCategories, -1 for any other text (older
// clients' "COUNTRY" included).
inline int CategoryIndex(std::string_view key) {
  return proto::CategoryOfHeader(key);
}

// One false vote alone does not refuse an answer, two do; once an answer has
// a true vote, only strictly more false than true votes refuse it.
bool RefusedByVotes(int up, int down);

// Whether word counts as beginning with a letter whose accepted first
// characters are `accepted`: at least two UTF-16 units, the first equal to
// one of them as typed.
bool BeginsWithLetter(std::span<const std::string> accepted, std::string_view word);

// The duplicate check: equal once Latin capitals are lower-cased, nothing
// else normalised.
bool SameAnswer(std::string_view a, std::string_view b);

// The accepted first characters of a letter as the game ships them (the
// main scene carries the same lists): an English letter in both cases, an
// Arabic letter with its written variants. languageCode 0 is English, any
// other code Arabic (as devices read packet 2); empty for an index outside
// the table.
std::vector<std::string> AcceptedFirstCharacters(int languageCode, int letterIndex);

struct SeatRound {
  // Null: no answer arrived. An empty text is an answer that scores nothing.
  std::array<std::optional<std::string>, kCategoryCount> answers;
  std::array<int, kCategoryCount> up{};
  std::array<int, kCategoryCount> down{};
};

struct SeatResult {
  int points = 0;
  int votes = 0;  // net votes (true minus false) of the answers that began right
};

std::array<SeatResult, kSeats> ScoreRound(const std::array<SeatRound, kSeats>& seats,
                                          std::span<const std::string> accepted);

}  // namespace qv::rules
