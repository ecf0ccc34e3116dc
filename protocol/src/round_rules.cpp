/*
 * Scores a round one category at a time across all seats. An answer must first begin with an
 * accepted character; then votes may refuse it its points, and otherwise a comparison with the
 * other seats decides between full and shared points. Nothing is kept between calls, so equal
 * input gives equal scores.
 */
#include "qv/protocol/round_rules.h"

#include "qv/protocol/letters.h"
#include "qv/protocol/text_units.h"

namespace qv::rules {

// With no true vote, 1 false vote leaves the answer standing and 2 refuse it; 1 true against 1
// false stands, 1 against 2 does not.
bool RefusedByVotes(int up, int down) {
  return (up == 0 && down >= 2) || (up >= 1 && up < down);
}

bool BeginsWithLetter(std::span<const std::string> accepted, std::string_view word) {
  const std::u16string units = Utf8ToUtf16(word);
  if (units.size() < 2)
    return false;
  for (const auto& first : accepted) {
    const std::u16string f = Utf8ToUtf16(first);
    // The match is exact, so both cases of a letter must be in the list; an entry longer than one
    // unit never matches.
    if (f.size() == 1 && f[0] == units[0])
      return true;
  }
  return false;
}

bool SameAnswer(std::string_view a, std::string_view b) {
  return LowerLatin(Utf8ToUtf16(a)) == LowerLatin(Utf8ToUtf16(b));
}

std::vector<std::string> AcceptedFirstCharacters(int languageCode, int letterIndex) {
  if (letterIndex < 0)
    return {};
  const auto i = static_cast<size_t>(letterIndex);
  if (languageCode == 0) {
    if (i >= kEnglishLetters.size())
      return {};
    std::string upper(kEnglishLetters[i]);
    std::string lower = upper;
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    return {upper, lower};
  }
  if (i >= kArabicLetters.size())
    return {};
  std::string letter(kArabicLetters[i]);
  // Alef is written with or without its hamza or madda; kaf and yeh also in
  // their Persian forms, which Arabic keyboards of some phones type.
  if (letter == "أ")
    return {letter, "ا", "إ", "آ"};
  if (letter == "ك")
    return {letter, "ک"};
  if (letter == "ي")
    return {letter, "ی"};
  return {letter};
}

std::array<SeatResult, kSeats> ScoreRound(const std::array<SeatRound, kSeats>& seats,
                                          std::span<const std::string> accepted) {
  std::array<SeatResult, kSeats> out{};
  for (int c = 0; c < kCategoryCount; ++c) {
    for (int s = 0; s < kSeats; ++s) {
      const auto& answer = seats[s].answers[c];
      if (!answer || !BeginsWithLetter(accepted, *answer))
        continue;
      const int up = seats[s].up[c];
      const int down = seats[s].down[c];
      if (!RefusedByVotes(up, down)) {
        bool shared = false;
        // The other seat's votes are not consulted: "Cairo" and "cairo" make each other shared
        // even if one was voted down.
        for (int o = 0; o < kSeats && !shared; ++o)
          shared = o != s && seats[o].answers[c] && SameAnswer(*answer, *seats[o].answers[c]);
        out[s].points += shared ? kSharedPoints : kUniquePoints;
      }
      // Counted for refused answers too: 1 true and 3 false votes give no points and -2 votes.
      out[s].votes += up - down;
    }
  }
  return out;
}

}  // namespace qv::rules
