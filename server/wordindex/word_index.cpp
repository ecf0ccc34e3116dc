/*
 * Reads, writes and queries an index of words by language, category and letter. Parse fills a
 * WordLists line by line and moves it into a WordIndex, whose constructor folds the words into
 * sets for Knows. Served words can be picked and are known; accepted words, marked '~' in the
 * text, are only known. Picking first draws against the chance of the round, using a random engine
 * the caller owns.
 */
#include "qv/server/wordindex/word_index.h"

#include "qv/server/wordindex/blocklist.h"

#include <fstream>
#include <sstream>

namespace qv::wordindex {
namespace {

constexpr std::string_view kHeader = "quorvela-word-index\t2";
// Still read, but no longer written. Parse treats both headers alike from the second line on.
constexpr std::string_view kHeaderWithoutAccepted = "quorvela-word-index\t1";

// Keeps empty fields: two tabs in a row yield an empty one between them, and an empty line yields
// one field. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

bool HasControl(std::string_view word) {
  for (char c : word) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return true;
    }
  }
  return false;
}

std::optional<double> ChanceOf(const BotChances& chances, std::string_view round) {
  if (round == "A") {
    return chances.roundA;
  }
  if (round == "B") {
    return chances.roundB;
  }
  if (round == "C") {
    return chances.roundC;
  }
  return std::nullopt;
}

}  // namespace

std::string_view CategoryName(Category category) {
  // Category values are positions in proto::kCategories, so its order and the enum's must match.
  return proto::kCategories[static_cast<size_t>(category)].name;
}

std::optional<Category> ParseCategory(std::string_view name) {
  const int index = proto::CategoryOfName(name);
  if (index < 0) {
    return std::nullopt;
  }
  return static_cast<Category>(index);
}

// Gives every category one list per letter, 26 for English and 28 for Arabic, so that At and
// Accepted work for each valid letter of an empty WordLists too.
WordLists::WordLists() {
  for (int language = 0; language < kLanguageCount; ++language) {
    for (auto& perLetter : lists_[language]) {
      perLetter.resize(LetterCount(static_cast<Language>(language)));
    }
    for (auto& perLetter : accepted_[language]) {
      perLetter.resize(LetterCount(static_cast<Language>(language)));
    }
  }
}

// Only the letter goes through at(), which throws when it is out of range. Language and category
// must be valid already.
std::vector<std::string>& WordLists::Accepted(Language language, Category category,
                                              int letterIndex) {
  return accepted_[static_cast<size_t>(language)][static_cast<size_t>(category)].at(letterIndex);
}

const std::vector<std::string>& WordLists::Accepted(Language language, Category category,
                                                    int letterIndex) const {
  return accepted_[static_cast<size_t>(language)][static_cast<size_t>(category)].at(letterIndex);
}

std::vector<std::string>& WordLists::At(Language language, Category category, int letterIndex) {
  return lists_[static_cast<size_t>(language)][static_cast<size_t>(category)].at(letterIndex);
}

const std::vector<std::string>& WordLists::At(Language language, Category category,
                                              int letterIndex) const {
  return lists_[static_cast<size_t>(language)][static_cast<size_t>(category)].at(letterIndex);
}

// Writes one line per nonempty list: language number, category name, letter and words, separated
// by tabs. The served lists come first, then the accepted ones with '~' in front. Words are
// written without escaping, so they must not contain tabs or line breaks.
std::string SerializeWordLists(const WordLists& lists) {
  std::string out(kHeader);
  out += '\n';
  for (bool accepted : {false, true}) {
    for (int language = 0; language < kLanguageCount; ++language) {
      auto lang = static_cast<Language>(language);
      for (int category = 0; category < kCategoryCount; ++category) {
        auto cat = static_cast<Category>(category);
        for (int letter = 0; letter < LetterCount(lang); ++letter) {
          const auto& words =
              accepted ? lists.Accepted(lang, cat, letter) : lists.At(lang, cat, letter);
          if (words.empty()) {
            continue;
          }
          if (accepted) {
            out += '~';
          }
          out += std::to_string(language);
          out += '\t';
          out += CategoryName(cat);
          out += '\t';
          out += LetterText(lang, letter);
          for (const auto& word : words) {
            out += '\t';
            out += word;
          }
          out += '\n';
        }
      }
    }
  }
  return out;
}

WordIndex::WordIndex(WordLists lists, BotChances chances)
    : lists_(std::move(lists)), chances_(chances) {
  for (int l = 0; l < kLanguageCount; ++l) {
    const auto language = static_cast<Language>(l);
    for (int c = 0; c < kCategoryCount; ++c) {
      auto& letters = known_[static_cast<size_t>(l)][static_cast<size_t>(c)];
      letters.resize(static_cast<size_t>(LetterCount(language)));
      for (int letter = 0; letter < LetterCount(language); ++letter) {
        // Reads the member, not the parameter, which has been moved from. Spellings that fold to
        // the same form share one entry in the set.
        for (const auto& w : lists_.At(language, static_cast<Category>(c), letter))
          letters[static_cast<size_t>(letter)].insert(ComparableWord(language, w));
        for (const auto& w : lists_.Accepted(language, static_cast<Category>(c), letter))
          letters[static_cast<size_t>(letter)].insert(ComparableWord(language, w));
      }
    }
  }
}

bool WordIndex::Knows(Language language, Category category, int letterIndex,
                      std::string_view word) const {
  const int l = static_cast<int>(language), c = static_cast<int>(category);
  // The range checks must come before the unchecked indexing below. The first letter is tested on
  // the word as given, because ComparableWord may cut the Arabic article and with it the letter
  // the word began with.
  if (l < 0 || l >= kLanguageCount || c < 0 || c >= kCategoryCount || letterIndex < 0 ||
      letterIndex >= LetterCount(language) || !BeginsWithLetter(language, letterIndex, word))
    return false;
  return known_[static_cast<size_t>(l)][static_cast<size_t>(c)][static_cast<size_t>(letterIndex)]
             .count(ComparableWord(language, word)) > 0;
}

// Stops at the first bad line and returns nullopt, with the line number in error unless that is
// null. Blocked words are the exception: they are dropped and the rest of the line is kept.
std::optional<WordIndex> WordIndex::Parse(std::string_view text, std::string* error,
                                          BotChances chances) {
  auto fail = [&](size_t lineNumber, const std::string& why) -> std::optional<WordIndex> {
    if (error) {
      *error = "line " + std::to_string(lineNumber) + ": " + why;
    }
    return std::nullopt;
  };
  WordLists lists;
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Passing npos as the length takes the rest of the text, so a last line without a line break
    // is read as well.
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++lineNumber;
    if (lineNumber == 1) {
      // The match is exact, so a file with CRLF line ends fails here on the trailing '\r'.
      if (line != kHeader && line != kHeaderWithoutAccepted) {
        return fail(lineNumber, "not a word index (header)");
      }
      continue;
    }
    if (line.empty()) {
      continue;
    }
    const bool accepted = line.front() == '~';
    if (accepted) {
      line.remove_prefix(1);
    }
    auto fields = SplitTabs(line);
    if (fields.size() < 4) {
      return fail(lineNumber, "expected language, category, letter and words");
    }
    auto language = ParseLanguage(fields[0]);
    auto category = ParseCategory(fields[1]);
    if (!language || !category) {
      return fail(lineNumber, "unknown language or category");
    }
    auto letter = LetterIndex(*language, fields[2]);
    // LetterIndex also accepts a small English letter. Comparing with LetterText allows just the
    // spelling that SerializeWordLists writes.
    if (!letter || LetterText(*language, *letter) != fields[2]) {
      return fail(lineNumber, "not a wheel letter");
    }
    auto& words = accepted ? lists.Accepted(*language, *category, *letter)
                           : lists.At(*language, *category, *letter);
    // Words already present come from an earlier line for the same list, and a second line is
    // refused instead of merged.
    if (!words.empty()) {
      return fail(lineNumber, "list given twice");
    }
    // Fields 0 to 2 name the list, so field 3 is word 1 in the message.
    for (size_t i = 3; i < fields.size(); ++i) {
      if (HasControl(fields[i]) || !BeginsWithLetter(*language, *letter, fields[i])) {
        return fail(lineNumber,
                    "word " + std::to_string(i - 2) + " does not begin with the letter");
      }
      // Served words pass the blocklist again: an index built before a word
      // was blocked, or edited by hand, still never hands it out.
      if (!IsBlockedWord(*language, fields[i])) {
        words.emplace_back(fields[i]);
      }
    }
  }
  // Only a text of zero bytes gets here without a line. A header alone is valid and gives an index
  // without words.
  if (lineNumber == 0) {
    return fail(0, "empty file");
  }
  return WordIndex(std::move(lists), chances);
}

std::optional<WordIndex> WordIndex::LoadFile(const std::string& path, std::string* error,
                                             BotChances chances) {
  // Binary mode keeps the bytes as stored, with no translation of line ends on any platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) {
      *error = "cannot open " + path;
    }
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), error, chances);
}

std::optional<std::string> WordIndex::Pick(Language language, Category category,
                                           std::string_view letter, std::string_view round,
                                           std::mt19937_64& random) const {
  auto index = LetterIndex(language, letter);
  if (!index) {
    return std::nullopt;
  }
  return PickByIndex(language, category, *index, round, random);
}

// Returns nullopt for an unknown round, a letter out of range, no words at all or a lost draw; the
// caller cannot tell these apart. The learned words are read without a lock, so the vector must
// not change during the call.
std::optional<std::string> WordIndex::PickByIndex(Language language, Category category,
                                                  int letterIndex, std::string_view round,
                                                  std::mt19937_64& random,
                                                  const std::vector<std::string>* learned) const {
  auto chance = ChanceOf(chances_, round);
  if (!chance || letterIndex < 0 || letterIndex >= LetterCount(language)) {
    return std::nullopt;
  }
  const auto& words = lists_.At(language, category, letterIndex);
  const size_t extra = learned ? learned->size() : 0;
  // Checked before the draw, so an empty list uses up no random number, and the upper bound below
  // cannot wrap around.
  if (words.empty() && extra == 0) {
    return std::nullopt;
  }
  // The draw lies between 0 and 1. With a chance of 0.3 about three calls in ten go on to pick a
  // word; with 0 none does.
  if (std::uniform_real_distribution<double>(0.0, 1.0)(random) >= *chance) {
    return std::nullopt;
  }
  // Both bounds are inclusive, hence the - 1. Served and learned words form one range, so each
  // entry is equally likely.
  std::uniform_int_distribution<size_t> which(0, words.size() + extra - 1);
  const size_t i = which(random);
  // With 5 served and 2 learned words, i runs from 0 to 6, and 5 means the first learned word.
  return i < words.size() ? words[i] : (*learned)[i - words.size()];
}

}  // namespace qv::wordindex
