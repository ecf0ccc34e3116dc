// Checks the index built from this machine's data: every word scores for its
// letter, none is on the blocklist, every English word served is a noun whose
// main sense is of its category (one only accepted has a sense of it), every
// Arabic word is a noun of the Arabic word list; and prints, per letter and
// category, how many words are served (+ how many more are accepted).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "qv/protocol/text_units.h"
#include "qv/server/wordindex/blocklist.h"
#include "qv/server/wordindex/letters.h"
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

// The words players met in matches: everyday answers the bots must know, and
// odd ones they must never answer with, each in the class of the round.
TEST(RealWordIndex, KnowsEverydayAnswersAndServesNoOddOnes) {
  std::string error;
  auto index = WordIndex::LoadFile(QV_WORD_INDEX_FILE, &error);
  ASSERT_TRUE(index.has_value()) << error;
  auto served = [&](Language language, Category category, const std::string& word) {
    auto units = TryUtf8ToUtf16(word);
    auto letter =
        units && !units->empty() ? LetterOfFirstUnit(language, (*units)[0]) : std::nullopt;
    if (!letter)
      return false;
    const auto& list = index->Lists().At(language, category, *letter);
    return std::find(list.begin(), list.end(), word) != list.end();
  };
  auto known = [&](Language language, Category category, const std::string& word) {
    auto units = TryUtf8ToUtf16(word);
    auto letter =
        units && !units->empty() ? LetterOfFirstUnit(language, (*units)[0]) : std::nullopt;
    return letter && index->Knows(language, category, *letter, word);
  };
  struct Case {
    Category category;
    const char* words;  // separated by spaces
  };
  const Case everyday[] = {
      {Category::Human, "خباز صياد حداد طباخ حلاق امرأة ولد طبيب معلم سائق"},
      {Category::Animal, "خروف حمار أسد فيل جمل غزال حوت دجاجة سمكة"},
      {Category::Plant, "نخلة موز زيتون ياسمين طماطم جزر خس فراولة تفاح بصل"},
      {Category::Thing, "طاولة كتاب كرسي باب سيارة قلم مفتاح"},
      {Category::Country, "فلسطين مصر الأردن تركيا"},
  };
  const Case odd[] = {
      {Category::Animal, "حالب آنسة جيفة شاحن منغمس صلصال عانس"},
      {Category::Thing, "خضوع أحمر صغير ثانوي دولي شعري شكلي"},
      {Category::Human, "تجسيد كسول"},
  };
  auto each = [](const char* words, auto&& f) {
    std::string_view rest(words);
    while (!rest.empty()) {
      size_t space = rest.find(' ');
      f(std::string(rest.substr(0, space)));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  };
  for (const auto& c : everyday) {
    each(c.words, [&](const std::string& word) {
      EXPECT_TRUE(known(Language::Arabic, c.category, word))
          << word << " is an everyday " << CategoryName(c.category);
    });
  }
  for (const auto& c : odd) {
    each(c.words, [&](const std::string& word) {
      EXPECT_FALSE(known(Language::Arabic, c.category, word))
          << word << " is no " << CategoryName(c.category);
    });
  }
  // Right for their class, so a bot may vote for them, but no bot answers
  // with a word players take for a misspelling or a name.
  const std::pair<Category, const char*> rare[] = {{Category::Human, "Intervenor"},
                                                   {Category::Human, "Inciter"},
                                                   {Category::Human, "Juicer"},
                                                   {Category::Plant, "Innocense"},
                                                   {Category::Thing, "John"}};
  for (const auto& [category, word] : rare) {
    EXPECT_FALSE(served(Language::English, category, word)) << word;
  }
  EXPECT_TRUE(served(Language::English, Category::Human, "Boy"));
}

}  // namespace
}  // namespace qv::wordindex
