#pragma once
// The bots' words: per language, category and wheel letter a list of words,
// most common first. Loaded once and read-only afterwards, so any number of
// threads may pick from it at the same time.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qv/protocol/categories.h"
#include "qv/server/wordindex/letters.h"

namespace qv::wordindex {

// The categories as positions in proto::kCategories; the ones the index
// builder treats in a way of their own have names.
enum class Category : int { Human = 0, Animal = 1, Plant = 2, Thing = 3, Country = 4 };
inline constexpr int kCategoryCount = proto::kCategoryCount;
static_assert(proto::CategoryOfName("Human") == static_cast<int>(Category::Human) &&
              proto::CategoryOfName("Animal") == static_cast<int>(Category::Animal) &&
              proto::CategoryOfName("Plant") == static_cast<int>(Category::Plant) &&
              proto::CategoryOfName("Thing") == static_cast<int>(Category::Thing) &&
              proto::CategoryOfName("Country") == static_cast<int>(Category::Country));

std::string_view CategoryName(Category category);  // "Human", ... "Country"
std::optional<Category> ParseCategory(std::string_view name);

// How often a bot has a word for a category, by round letter: bots get better
// as the match goes on, so a final against bots is harder than round "A".
struct BotChances {
  double roundA = 0.55;
  double roundB = 0.70;
  double roundC = 0.85;
};

// The lists themselves, indexed [language][category][letter].
class WordLists {
 public:
  WordLists();
  std::vector<std::string>& At(Language language, Category category, int letterIndex);
  const std::vector<std::string>& At(Language language, Category category, int letterIndex) const;
  // Words that are right for the list but too rare, too ambiguous or past
  // its length to be served: a bot never answers them, yet it knows them
  // when it votes on a person's answer.
  std::vector<std::string>& Accepted(Language language, Category category, int letterIndex);
  const std::vector<std::string>& Accepted(Language language, Category category,
                                           int letterIndex) const;

 private:
  using PerLetter =
      std::array<std::array<std::vector<std::vector<std::string>>, kCategoryCount>, kLanguageCount>;
  PerLetter lists_;
  PerLetter accepted_;
};

// The file format: UTF-8 text, lines ended by '\n'. The first line is
// "quorvela-word-index\t2" (files of version 1 hold no accepted words); every
// further line is one non-empty list,
// "<language 0|1>\t<category name>\t<wheel letter>\t<word>\t<word>...", or,
// with "~" before the language, the list's accepted words.
// Words never hold a tab, a newline or a control character.
std::string SerializeWordLists(const WordLists& lists);

class WordIndex {
 public:
  WordIndex() = default;
  explicit WordIndex(WordLists lists, BotChances chances = {});

  // Reads the file format above. Every word is checked again against the
  // first-character rule of its letter; a file that breaks it is refused, so a
  // hand-edited index cannot make bots answer words that score nothing.
  static std::optional<WordIndex> Parse(std::string_view text, std::string* error,
                                        BotChances chances = {});
  static std::optional<WordIndex> LoadFile(const std::string& path, std::string* error,
                                           BotChances chances = {});

  const WordLists& Lists() const { return lists_; }
  const BotChances& Chances() const { return chances_; }

  // One word for a bot, or nullopt when the bot has none this time: the
  // letter is unknown or has no words, the round is not "A", "B" or "C", or
  // the round's chance said no. `letter` is a wheel letter (see LetterIndex).
  std::optional<std::string> Pick(Language language, Category category, std::string_view letter,
                                  std::string_view round, std::mt19937_64& random) const;
  // `learned` holds words the players taught the bots for the same list;
  // they are picked as often as any word of the index.
  std::optional<std::string> PickByIndex(Language language, Category category, int letterIndex,
                                         std::string_view round, std::mt19937_64& random,
                                         const std::vector<std::string>* learned = nullptr) const;

  // Whether the word is one of the letter's words of the category, served or
  // accepted, as a player may write it: English in any letter case, Arabic with or without
  // marks and the article and with either shape of alef, teh marbuta or yeh.
  bool Knows(Language language, Category category, int letterIndex, std::string_view word) const;

 private:
  WordLists lists_;
  BotChances chances_;
  // [language][category][letter]: the words in their compared form.
  std::array<std::array<std::vector<std::unordered_set<std::string>>, kCategoryCount>,
             kLanguageCount>
      known_;
};

}  // namespace qv::wordindex
