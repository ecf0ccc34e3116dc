/*
 * Pins down two related lookups with tables of cases: whether a typed word counts for a letter,
 * and which index a letter's own text has. The first folds several spellings of a letter together,
 * while the second refuses those variants. Letters are zero-based indexes within a language, so 1
 * is B in English and beh in Arabic.
 */
#include "qv/server/wordindex/letters.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::wordindex {
namespace {

struct FirstCharacterCase {
  // Printed when the case fails, since the word itself may be hard to read in the output.
  const char* why;
  Language language;
  int letter;
  // UTF-8, with non-ASCII characters as hex escapes. An escape runs on through any hex digit, so a
  // word whose next letter is a to f needs its literal split after the escape.
  const char* word;
  bool counts;
};

// The rule the clients score with: the first UTF-16 unit as typed.
TEST(BeginsWithLetter, FollowsTheScoringRule) {
  // Length is judged in UTF-16 units, not bytes: the lone beh takes two bytes but is one unit, so
  // it is too short. Where a mark comes first, the letter asked for is the one right behind it,
  // which shows that marks are not skipped. The malformed word begins with a whole beh, so a valid
  // first character is not enough. Teh marbuta and alef maksura are each tried against both
  // letters they could be mistaken for.
  const FirstCharacterCase cases[] = {
      {"English capital", Language::English, 0, "Apple", true},
      {"English small", Language::English, 0, "apple", true},
      {"one unit is too short", Language::English, 0, "A", false},
      {"other letter", Language::English, 1, "Apple", false},
      {"accented capital is not A", Language::English, 0, "\xC3\x85land", false},
      {"leading space", Language::English, 0, " Apple", false},
      {"alef with hamza above", Language::Arabic, 0, "\xD8\xA3\xD8\xB3\xD8\xAF", true},
      {"bare alef counts for alef", Language::Arabic, 0, "\xD8\xA7\xD8\xB3\xD8\xAF", true},
      {"alef with hamza below", Language::Arabic, 0, "\xD8\xA5\xD8\xA8\xD9\x86", true},
      {"alef madda", Language::Arabic, 0, "\xD8\xA2\xD8\xB3", true},
      {"alef is not beh", Language::Arabic, 1, "\xD8\xA7\xD8\xB3\xD8\xAF", false},
      {"Persian kaf counts for kaf", Language::Arabic, 21, "\xDA\xA9\xD9\x84\xD8\xA8", true},
      {"Arabic kaf", Language::Arabic, 21, "\xD9\x83\xD9\x84\xD8\xA8", true},
      {"Persian yeh counts for yeh", Language::Arabic, 27, "\xDB\x8C\xD8\xAF", true},
      {"Arabic yeh", Language::Arabic, 27, "\xD9\x8A\xD8\xAF", true},
      {"teh marbuta starts nothing", Language::Arabic, 2, "\xD8\xA9\xD8\xAA", false},
      {"teh marbuta is not heh", Language::Arabic, 25, "\xD8\xA9\xD8\xAA", false},
      {"alef maksura is not yeh", Language::Arabic, 27, "\xD9\x89\xD8\xAF", false},
      {"alef maksura is not alef", Language::Arabic, 0, "\xD9\x89\xD8\xAF", false},
      {"leading fatha", Language::Arabic, 1, "\xD9\x8E\xD8\xA8\xD8\xAA", false},
      {"leading tatweel", Language::Arabic, 1, "\xD9\x80\xD8\xA8\xD8\xAA", false},
      {"leading right-to-left mark", Language::Arabic, 1, "\xE2\x80\x8F\xD8\xA8\xD8\xAA", false},
      {"one Arabic letter is too short", Language::Arabic, 1, "\xD8\xA8", false},
      {"malformed UTF-8", Language::Arabic, 1, "\xD8\xA8\xD8", false},
      {"Latin in an Arabic match", Language::Arabic, 0, "Apple", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BeginsWithLetter(c.language, c.letter, c.word), c.counts) << c.why;
  }
}

TEST(LetterIndex, AcceptsOnlyWheelLetters) {
  EXPECT_EQ(LetterIndex(Language::English, "B"), 1);
  EXPECT_EQ(LetterIndex(Language::English, "z"), 25);  // small letters are upper-cased
  EXPECT_EQ(LetterIndex(Language::Arabic, "\xD8\xA3"), 0);
  EXPECT_EQ(LetterIndex(Language::Arabic, "\xD9\x8A"), 27);
  // Each entry must give no index at all, whether it is empty, too long, from the other script or
  // a variant form. Bare alef and Persian kaf count in the table above yet are refused here.
  const std::pair<Language, const char*> refused[] = {
      {Language::English, ""},
      {Language::English, "AB"},
      {Language::English, "1"},
      {Language::English, "\xD8\xA3"},
      {Language::Arabic, "A"},
      {Language::Arabic, "\xD8\xA7"},  // bare alef: a first character, not a wheel letter
      {Language::Arabic, "\xDA\xA9"},  // Persian kaf
      {Language::Arabic, "\xD8\xA9"},  // teh marbuta
      {Language::Arabic, "\xD8\xA3\xD8\xA3"},
  };
  for (const auto& [language, letter] : refused) {
    EXPECT_FALSE(LetterIndex(language, letter).has_value()) << letter;
  }
  // The round trip also shows that no two letters share a text, as one text cannot give two
  // indexes.
  for (int i = 0; i < LetterCount(Language::Arabic); ++i) {
    EXPECT_EQ(LetterIndex(Language::Arabic, LetterText(Language::Arabic, i)), i);
  }
}

}  // namespace
}  // namespace qv::wordindex
