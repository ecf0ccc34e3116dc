// Checks the index built from this machine's data: every word scores for its
// letter, none is on the blocklist, every English word served is a noun whose
// main sense is of its category (one only accepted has a sense of it), every
// Arabic word is a noun of the Arabic word list; and prints, per letter and
// category, how many words are served (+ how many more are accepted).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "qv/server/wordindex/blocklist.h"
#include "qv/server/wordindex/word_index.h"
#include "qv/server/wordindex/word_index_builder.h"

namespace qv::wordindex {
namespace {

// Fewer words than this for a letter and a bot soon repeats itself.
constexpr size_t kHandful = 3;

TEST(RealWordIndex, EveryWordIsACommonNounOfItsCategoryAndScoresForItsLetter) {
  std::string error;
  // Parse re-checks each word; the loop below says which one fails.
  auto index = WordIndex::LoadFile(QV_WORD_INDEX_FILE, &error);
  ASSERT_TRUE(index.has_value()) << error;
  auto english = LoadEnglishNounClasses(QV_WORDNET_DIR, &error);
  ASSERT_TRUE(english.has_value()) << error;
  auto englishKinds = LoadEnglishNounKinds(QV_WORDNET_DIR, &error);
  ASSERT_TRUE(englishKinds.has_value()) << error;
  auto arabic = LoadArabicWordList(QV_ARABIC_WORDS, &error);
  ASSERT_TRUE(arabic.has_value()) << error;
  auto arabicNoun = [&](const std::string& word) {
    std::string stem = word;
    if (stem.ends_with("\xD8\xA9"))  // teh marbuta: listed by its stem
      stem.resize(stem.size() - 2);
    return arabic->Has(word) || arabic->Has(stem);
  };

  for (int l = 0; l < kLanguageCount; ++l) {
    auto language = static_cast<Language>(l);
    for (int c = 0; c < kCategoryCount; ++c) {
      auto category = static_cast<Category>(c);
      std::string counts;
      int few = 0;
      for (int letter = 0; letter < LetterCount(language); ++letter) {
        const auto& list = index->Lists().At(language, category, letter);
        for (const auto& word : list) {
          EXPECT_TRUE(BeginsWithLetter(language, letter, word))
              << LetterText(language, letter) << " " << word;
          EXPECT_FALSE(IsBlockedWord(language, word)) << word;
          if (category == Category::Country)
            continue;  // names from the country list, not nouns of a dictionary
          if (language == Language::English) {
            auto it = english->find(word);
            EXPECT_TRUE(it != english->end() && it->second == category)
                << word << " is no " << CategoryName(category);
          } else {
            EXPECT_TRUE(arabicNoun(word)) << word << " is no Arabic noun";
          }
        }
        // The words bots only accept when they vote: right for the list,
        // though not common enough to serve.
        const auto& accepted = index->Lists().Accepted(language, category, letter);
        for (const auto& word : accepted) {
          EXPECT_TRUE(BeginsWithLetter(language, letter, word))
              << LetterText(language, letter) << " " << word;
          EXPECT_FALSE(IsBlockedWord(language, word)) << word;
          EXPECT_TRUE(std::find(list.begin(), list.end(), word) == list.end())
              << word << " is served and accepted";
          if (category == Category::Country)
            continue;
          if (language == Language::English) {
            auto it = englishKinds->find(word);
            EXPECT_TRUE(it != englishKinds->end() && it->second.count(category))
                << word << " has no sense of " << CategoryName(category);
          } else {
            EXPECT_TRUE(arabicNoun(word)) << word << " is no Arabic noun";
          }
        }
        counts += " " + LetterText(language, letter) + ":" + std::to_string(list.size());
        if (!accepted.empty())
          counts += "+" + std::to_string(accepted.size());
        few += list.size() < kHandful ? 1 : 0;
      }
      std::printf("%s %-7s%s\n", l == 0 ? "English" : "Arabic ",
                  std::string(CategoryName(category)).c_str(), counts.c_str());
      // Some letters begin hardly any noun of a category (X, ظ); the rest
      // must give a bot a choice. Arabic has two letters more, five of them
      // (ث ذ ض ط ظ) rare at the start of a plant's name, and the dictionaries
      // name few Arabic plants: without the parts of plants and the words of
      // other senses, ج غ و ه ي have one or two plants each.
      if (category != Category::Country) {
        EXPECT_LE(few, language == Language::Arabic ? 10 : 6)
            << CategoryName(category) << " of language " << l
            << " has too many letters with fewer than a handful of words";
      }
    }
  }
}

}  // namespace
}  // namespace qv::wordindex
