// Checks the index built from this machine's data: every word scores for its
// letter, none is on the blocklist, every English word is a noun whose main
// sense is of its category, every Arabic word is a noun of the Arabic word
// list; and prints, per letter and category, how many words there are.

#include <gtest/gtest.h>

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
  auto arabic = LoadArabicWordList(QV_ARABIC_WORDS, &error);
  ASSERT_TRUE(arabic.has_value()) << error;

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
            std::string stem = word;
            if (stem.ends_with("\xD8\xA9"))  // teh marbuta: listed by its stem
              stem.resize(stem.size() - 2);
            EXPECT_TRUE(arabic->Has(word) || arabic->Has(stem)) << word << " is no Arabic noun";
          }
        }
        counts += " " + LetterText(language, letter) + ":" + std::to_string(list.size());
        few += list.size() < kHandful ? 1 : 0;
      }
      std::printf("%s %-7s%s\n", l == 0 ? "English" : "Arabic ",
                  std::string(CategoryName(category)).c_str(), counts.c_str());
      // Some letters begin hardly any noun of a category (X, ظ); the rest
      // must give a bot a choice.
      if (category != Category::Country) {
        EXPECT_LE(few, 6) << CategoryName(category) << " of language " << l
                          << " has too many letters with fewer than a handful of words";
      }
    }
  }
}

}  // namespace
}  // namespace qv::wordindex
