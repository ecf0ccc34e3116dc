// Checks the index built from this machine's data: every word must score for
// its letter, and the big categories must not come out empty.

#include <gtest/gtest.h>

#include <cstdio>

#include "qv/server/wordindex/word_index.h"

namespace qv::wordindex {
namespace {

TEST(RealWordIndex, EveryWordScoresForItsLetter) {
  std::string error;
  // Parse re-checks each word; the loop below says which one fails.
  auto index = WordIndex::LoadFile(QV_WORD_INDEX_FILE, &error);
  ASSERT_TRUE(index.has_value()) << error;
  for (int l = 0; l < kLanguageCount; ++l) {
    auto language = static_cast<Language>(l);
    for (int c = 0; c < kCategoryCount; ++c) {
      auto category = static_cast<Category>(c);
      int covered = 0;
      size_t words = 0;
      for (int letter = 0; letter < LetterCount(language); ++letter) {
        const auto& list = index->Lists().At(language, category, letter);
        for (const auto& word : list) {
          EXPECT_TRUE(BeginsWithLetter(language, letter, word))
              << LetterText(language, letter) << " " << word;
        }
        covered += list.empty() ? 0 : 1;
        words += list.size();
      }
      std::printf("coverage %s %-7s %2d of %2d letters, %zu words\n",
                  l == 0 ? "English" : "Arabic ", std::string(CategoryName(category)).c_str(),
                  covered, LetterCount(language), words);
      EXPECT_GT(words, 0u) << CategoryName(category) << " of language " << l;
    }
  }
}

}  // namespace
}  // namespace qv::wordindex
