/*
 * Translates between wheel letters, their indexes and the UTF-16 units a word may begin with. One
 * index, from 0 to LetterCount - 1, addresses both the letter texts and the tables of accepted
 * units, so their orders must agree. AcceptedFirstUnits is the common source for finding a unit's
 * letter and for testing a word's beginning.
 */
#include "qv/server/wordindex/letters.h"

#include <array>

#include "qv/protocol/letters.h"
#include "qv/protocol/text_units.h"

namespace qv::wordindex {
namespace {

// The first characters each wheel letter accepts, the letter itself first.
// Index 0 accepts the alef forms players really type; kaf and yeh accept the
// Persian-keyboard shapes, which look the same on screen.
struct ArabicLetter {
  std::array<char16_t, 4> accepted;
  // How many entries of accepted are real; the rest are zero and must not be offered as letters.
  int acceptedCount;
};

// The order has to follow kArabicLetters. The static_assert below compares only the sizes, so a
// swapped pair would still compile. No unit may appear under two letters, or LetterOfFirstUnit
// would find just the first.
constexpr std::array<ArabicLetter, 28> kArabic = {{
    {{u'\u0623', u'\u0627', u'\u0625', u'\u0622'}, 4},
    {{u'\u0628'}, 1},
    {{u'\u062A'}, 1},
    {{u'\u062B'}, 1},
    {{u'\u062C'}, 1},
    {{u'\u062D'}, 1},
    {{u'\u062E'}, 1},
    {{u'\u062F'}, 1},
    {{u'\u0630'}, 1},
    {{u'\u0631'}, 1},
    {{u'\u0632'}, 1},
    {{u'\u0633'}, 1},
    {{u'\u0634'}, 1},
    {{u'\u0635'}, 1},
    {{u'\u0636'}, 1},
    {{u'\u0637'}, 1},
    {{u'\u0638'}, 1},
    {{u'\u0639'}, 1},
    {{u'\u063A'}, 1},
    {{u'\u0641'}, 1},
    {{u'\u0642'}, 1},
    {{u'\u0643', u'\u06A9'}, 2},
    {{u'\u0644'}, 1},
    {{u'\u0645'}, 1},
    {{u'\u0646'}, 1},
    {{u'\u0647'}, 1},
    {{u'\u0648'}, 1},
    {{u'\u064A', u'\u06CC'}, 2},
}};

// Filled at compile time with the capital first, then the small letter: index 2 holds 'C' and 'c'.
struct EnglishTable {
  std::array<std::array<char16_t, 2>, 26> accepted{};
  constexpr EnglishTable() {
    for (int i = 0; i < 26; ++i) {
      accepted[i] = {static_cast<char16_t>(u'A' + i), static_cast<char16_t>(u'a' + i)};
    }
  }
};
constexpr EnglishTable kEnglish;

static_assert(kArabic.size() == kArabicLetters.size() && 26 == kEnglishLetters.size());

}  // namespace

// The codes are the numeric values of Language, as SerializeWordLists writes them.
std::optional<Language> ParseLanguage(std::string_view code) {
  if (code == "0") {
    return Language::English;
  }
  if (code == "1") {
    return Language::Arabic;
  }
  return std::nullopt;
}

int LetterCount(Language language) {
  return language == Language::English ? 26 : 28;
}

std::string LetterText(Language language, int letterIndex) {
  if (letterIndex < 0 || letterIndex >= LetterCount(language)) {
    return {};
  }
  return std::string(language == Language::English ? kEnglishLetters[letterIndex]
                                                   : kArabicLetters[letterIndex]);
}

// English takes either case, so "c" and "C" both give 2. Arabic must equal the wheel letter's text
// byte for byte; variants are not folded here.
std::optional<int> LetterIndex(Language language, std::string_view letter) {
  if (language == Language::English) {
    if (letter.size() != 1) {
      return std::nullopt;
    }
    char c = letter[0];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    if (c < 'A' || c > 'Z') {
      return std::nullopt;
    }
    return c - 'A';
  }
  for (int i = 0; i < static_cast<int>(kArabicLetters.size()); ++i) {
    if (kArabicLetters[i] == letter) {
      return i;
    }
  }
  return std::nullopt;
}

// The span points into constant tables and stays valid for the whole run. An index out of range
// gives an empty span, which the loops over it treat as no match.
std::span<const char16_t> AcceptedFirstUnits(Language language, int letterIndex) {
  if (letterIndex < 0 || letterIndex >= LetterCount(language)) {
    return {};
  }
  if (language == Language::English) {
    return {kEnglish.accepted[letterIndex].data(), 2};
  }
  const ArabicLetter& entry = kArabic[letterIndex];
  return {entry.accepted.data(), static_cast<size_t>(entry.acceptedCount)};
}

std::optional<int> LetterOfFirstUnit(Language language, char16_t unit) {
  for (int i = 0; i < LetterCount(language); ++i) {
    for (char16_t accepted : AcceptedFirstUnits(language, i)) {
      if (accepted == unit) {
        return i;
      }
    }
  }
  return std::nullopt;
}

bool BeginsWithLetter(Language language, int letterIndex, std::string_view utf8Word) {
  auto units = TryUtf8ToUtf16(utf8Word);
  // A lone letter does not count as a word, so at least two UTF-16 units are needed.
  if (!units || units->size() < 2) {
    return false;
  }
  for (char16_t accepted : AcceptedFirstUnits(language, letterIndex)) {
    if (accepted == (*units)[0]) {
      return true;
    }
  }
  return false;
}

}  // namespace qv::wordindex
