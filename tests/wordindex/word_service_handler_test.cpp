/*
 * Checks the word service from the request down to the word data. Targets go as plain strings
 * through WordServiceHandler::Handle and the JSON that comes back is held against tables of cases,
 * while the index beneath it, built from small lists in memory or parsed from text, is asked
 * directly what it knows and picks. Random choices are seeded, so a run repeats. A handler
 * remembers what it has answered, so the test of consecutive answers starts each seed with a new
 * one. The blocklist, which keeps insults out of loaded lists, is tested last.
 */
#include "qv/server/wordindex/word_service_handler.h"
#include "qv/server/wordindex/blocklist.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::wordindex {
namespace {

// UTF-8 bytes of the Arabic word for lion: alef with hamza, seen, dal, two bytes each. The first
// pair, D8 A3, is the letter that requests below send as %D8%A3.
constexpr const char* kLion = "\xD8\xA3\xD8\xB3\xD8\xAF";

// Letters are numbered from zero in their own alphabet, so 1 is B in English and 0 is alef with
// hamza in Arabic. Plant and Thing stay empty, as do the other letters, and the tests rely on
// those gaps to see an answer without a word.
std::shared_ptr<const WordIndex> SmallIndex(BotChances chances) {
  WordLists lists;
  lists.At(Language::English, Category::Human, 1) = {"Baker"};
  lists.At(Language::English, Category::Animal, 1) = {"Bee", "Bear"};
  lists.At(Language::English, Category::Country, 1) = {"Bolivia"};
  lists.At(Language::Arabic, Category::Animal, 0) = {kLion};
  return std::make_shared<const WordIndex>(std::move(lists), chances);
}

// One refused target with the HTTP status and the code expected under "error" in the body.
struct ErrorCase {
  const char* target;
  int status;
  const char* code;
};

// A parameter that is present but empty counts as a bad value, not a missing one: "language="
// gives BAD_LANGUAGE, while leaving language out gives MISSING_PARAMETER. Rounds are
// case-sensitive, so "a" is refused, although a small letter in word is accepted. The letter is
// judged by the language of the request, which is why B fails with language 1.
TEST(WordServiceHandler, RefusesBadRequestsWithAJsonError) {
  WordServiceHandler handler(SmallIndex({}), 1);
  const ErrorCase cases[] = {
      {"/v1/npat/other?word=B&round=A&language=0", 404, "NOT_FOUND"},
      {"/v1/npat/main", 400, "MISSING_PARAMETER"},
      {"/v1/npat/main?word=B&round=A", 400, "MISSING_PARAMETER"},
      {"/v1/npat/main?word=B&language=0", 400, "MISSING_PARAMETER"},
      {"/v1/npat/main?round=A&language=0", 400, "MISSING_PARAMETER"},
      {"/v1/npat/main?word=B&round=A&language=2", 400, "BAD_LANGUAGE"},
      {"/v1/npat/main?word=B&round=A&language=", 400, "BAD_LANGUAGE"},
      {"/v1/npat/main?word=B&round=D&language=0", 400, "BAD_ROUND"},
      {"/v1/npat/main?word=B&round=a&language=0", 400, "BAD_ROUND"},
      {"/v1/npat/main?word=BB&round=A&language=0", 400, "BAD_LETTER"},
      {"/v1/npat/main?word=&round=A&language=0", 400, "BAD_LETTER"},
      {"/v1/npat/main?word=%D8%A3&round=A&language=0", 400, "BAD_LETTER"},  // Arabic in English
      {"/v1/npat/main?word=B&round=A&language=1", 400, "BAD_LETTER"},
      {"/v1/npat/main?word=%D8%A7&round=A&language=1", 400, "BAD_LETTER"},  // bare alef
      {"/v1/npat/main?word=%D8%A9&round=A&language=1", 400, "BAD_LETTER"},  // teh marbuta
      {"/v1/npat/main?word=%D8&round=A&language=1", 400, "BAD_LETTER"},     // half a letter
      {"/v1/npat/main?word=%G1&round=A&language=0", 400, "BAD_QUERY"},
      {"/v1/npat/main?word=%4&round=A&language=0", 400, "BAD_QUERY"},
      {"/v1/npat/main?word=B&word=C&round=A&language=0", 400, "BAD_QUERY"},
  };
  for (const auto& c : cases) {
    auto response = handler.Handle(c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    // With exceptions turned off, a body that is not JSON comes back as a discarded value, so the
    // assertion can name the target that caused it instead of the parser throwing.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << c.target;
    EXPECT_EQ(body["error"]["code"], c.code) << c.target;
  }
  // An overlong target is refused for its length, with 414, although its path is unknown as well.
  EXPECT_EQ(handler.Handle(std::string(5000, 'x')).status, 414);
  // Without an index, a request that is otherwise well formed gets 503.
  EXPECT_EQ(WordServiceHandler(nullptr, 1).Handle("/v1/npat/main?word=B&round=A&language=0").status,
            503);
}

TEST(WordServiceHandler, AnswersFiveWordsWithNullWordWhereItHasNone) {
  // A chance of 1.0 in all three rounds removes the random misses, so a nullWord here can only
  // mean that the list is empty.
  WordServiceHandler handler(SmallIndex({1.0, 1.0, 1.0}), 1);
  struct Case {
    const char* target;
    nlohmann::json data;
  };
  // The expected value lists the permitted words with a bar between them, since either word of the
  // Animal list may be drawn.
  const Case cases[] = {
      {"/v1/npat/main?word=B&round=A&language=0",
       {{"humanName", "Baker"},
        {"animalName", "Bee|Bear"},
        {"plantName", "nullWord"},
        {"thingName", "nullWord"},
        {"placeName", "Bolivia"}}},
      // A small letter is taken as its capital; parameter order does not matter.
      {"/v1/npat/main?language=0&round=C&word=b",
       {{"humanName", "Baker"},
        {"animalName", "Bee|Bear"},
        {"plantName", "nullWord"},
        {"thingName", "nullWord"},
        {"placeName", "Bolivia"}}},
      {"/v1/npat/main?word=%D8%A3&round=B&language=1",
       {{"humanName", "nullWord"},
        {"animalName", kLion},
        {"plantName", "nullWord"},
        {"thingName", "nullWord"},
        {"placeName", "nullWord"}}},
      {"/v1/npat/main?word=Q&round=A&language=0",
       {{"humanName", "nullWord"},
        {"animalName", "nullWord"},
        {"plantName", "nullWord"},
        {"thingName", "nullWord"},
        {"placeName", "nullWord"}}},
  };
  for (const auto& c : cases) {
    auto response = handler.Handle(c.target);
    ASSERT_EQ(response.status, 200) << c.target;
    auto body = nlohmann::json::parse(response.body);
    ASSERT_EQ(body.size(), 1u);
    const auto& data = body["data"];
    ASSERT_EQ(data.size(), 5u) << response.body;
    for (const auto& [key, expected] : c.data.items()) {
      std::string got = data[key];
      std::string allowed = expected;
      // Bars around both sides make the search match whole words: "|Bear|" is found in
      // "|Bee|Bear|", but "|Be|" is not, and neither is an empty answer, which becomes "||".
      EXPECT_NE(("|" + allowed + "|").find("|" + got + "|"), std::string::npos)
          << c.target << " " << key << " = " << got;
    }
  }
}

// The bots of a round ask one after the other: they do not answer alike
// while the letter has other words.
TEST(WordServiceHandler, BotsOfARoundGetDifferentWords) {
  // Two independent draws from two words would agree half the time, so twenty seeds in a row could
  // pass by luck only about once in a million runs.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    // Both bots must ask the same handler, because that is where the memory of earlier answers
    // lives; a new one per seed keeps the rounds apart.
    WordServiceHandler handler(SmallIndex({1.0, 1.0, 1.0}), seed);
    std::set<std::string> animals;
    for (int bot = 0; bot < 2; ++bot) {
      auto body =
          nlohmann::json::parse(handler.Handle("/v1/npat/main?word=B&round=A&language=0").body);
      animals.insert(body["data"]["animalName"].get<std::string>());
    }
    // The set merges equal answers, so a repeated word leaves one element and the comparison
    // fails.
    EXPECT_EQ(animals, (std::set<std::string>{"Bear", "Bee"})) << seed;
  }
}

// What a bot votes true on: a word of the letter and category as a player
// may write it, and nothing else.
TEST(WordIndexKnows, TheLettersWordsOfTheCategoryHoweverTheyAreWritten) {
  auto index = SmallIndex({});
  struct Case {
    Language language;
    Category category;
    const char* letter;
    const char* word;
    bool known;
  };
  // Capitals do not matter, but a leading space does, because the word must begin with the letter.
  // The last Arabic row differs from the lion only in its final letter, which shows that loosened
  // spelling does not stretch to another word.
  const Case cases[] = {
      {Language::English, Category::Animal, "B", "Bee", true},
      {Language::English, Category::Animal, "B", "bear", true},
      {Language::English, Category::Animal, "B", " BEAR ", false},  // starts with a space
      {Language::English, Category::Animal, "B", "Bxqzt", false},   // made up
      {Language::English, Category::Human, "B", "Bee", false},      // another category
      {Language::English, Category::Animal, "A", "Bee", false},     // another letter
      {Language::Arabic, Category::Animal, "\xD8\xA3", kLion, true},
      // with the article and a bare alef: the same lion
      {Language::Arabic, Category::Animal, "\xD8\xA3", "\xD8\xA7\xD9\x84\xD8\xA7\xD8\xB3\xD8\xAF",
       true},
      {Language::Arabic, Category::Animal, "\xD8\xA3", "\xD8\xA3\xD8\xB3\xD8\xB3", false},
  };
  // The letter number is dereferenced unchecked, so a new row must use a letter that its language
  // has.
  for (const auto& c : cases)
    EXPECT_EQ(index->Knows(c.language, c.category, *LetterIndex(c.language, c.letter), c.word),
              c.known)
        << c.word;
}

// Bots get better as the match goes on; the chance is per category.
TEST(WordIndexPick, HasAWordAsOftenAsTheRoundAllows) {
  // Default chances are used on purpose: the table of rounds below states the values they must
  // have, so changing a default means changing it here too.
  auto index = SmallIndex({});
  std::mt19937_64 random(7);
  const std::pair<const char*, double> rounds[] = {{"A", 0.55}, {"B", 0.70}, {"C", 0.85}};
  for (const auto& [round, chance] : rounds) {
    int words = 0;
    // With 4000 draws the standard deviation of the share is at most about 0.008, so the tolerance
    // of 0.03 leaves room for chance yet still tells the rounds apart, which lie 0.15 from each
    // other.
    constexpr int kDraws = 4000;
    for (int i = 0; i < kDraws; ++i) {
      // Bee and Bear count alike; only whether a word came at all matters here.
      words += index->Pick(Language::English, Category::Animal, "B", round, random) ? 1 : 0;
    }
    EXPECT_NEAR(static_cast<double>(words) / kDraws, chance, 0.03) << round;
  }
  // A round without a chance and a category without words both give nothing, so one draw of each
  // is enough.
  EXPECT_FALSE(index->Pick(Language::English, Category::Animal, "B", "D", random));
  EXPECT_FALSE(index->Pick(Language::English, Category::Plant, "B", "C", random));
}

TEST(WordServiceHandler, ServesSeveralThreadsAtOnce) {
  // All four threads share this one handler, and with it the random state and the memory of
  // answers that each request uses.
  WordServiceHandler handler(SmallIndex({}), 3);
  std::vector<std::thread> threads;
  // Sized before the threads start and written by each at its own position only, so the counters
  // need no lock.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The status is 200 even when the draw gives no word, so the default chances do not
        // disturb the count.
        ok[t] += handler.Handle("/v1/npat/main?word=%D8%A3&round=C&language=1").status == 200;
      }
    });
  }
  // Joining comes before the counts are read; without it the reads would race with the threads.
  for (auto& thread : threads) {
    thread.join();
  }
  for (int count : ok) {
    EXPECT_EQ(count, 200);
  }
}

// A word file that must be refused, with the reason to print if it is not.
struct ParseCase {
  const char* why;
  std::string text;
};

// A row holds language, category, letter and then its words, separated by tabs; a "~" before the
// language marks a list of accepted words. Each row below breaks one rule and keeps the others, so
// a refusal points at that rule. The same list may not appear twice, even with different words.
TEST(WordIndexParse, RefusesFilesThatBreakTheFormatOrTheLetterRule) {
  const std::string header = "quorvela-word-index\t2\n";
  const ParseCase cases[] = {
      {"empty", ""},
      {"no header", "0\tAnimal\tB\tBee\n"},
      {"other version", "quorvela-word-index\t3\n"},
      {"accepted list twice", header + "~0\tAnimal\tB\tBee\n~0\tAnimal\tB\tBear\n"},
      {"accepted word of another letter", header + "~0\tAnimal\tB\tAnt\n"},
      {"accepted in an unknown language", header + "~2\tAnimal\tB\tBee\n"},
      {"no words", header + "0\tAnimal\tB\n"},
      {"unknown category", header + "0\tFood\tB\tBread\n"},
      {"unknown language", header + "2\tAnimal\tB\tBee\n"},
      {"small letter", header + "0\tAnimal\tb\tBee\n"},
      {"word of another letter", header + "0\tAnimal\tB\tAnt\n"},
      {"one-letter word", header + "0\tAnimal\tB\tB\n"},
      {"empty word", header + "0\tAnimal\tB\tBee\t\n"},
      {"list twice", header + "0\tAnimal\tB\tBee\n0\tAnimal\tB\tBear\n"},
      {"leading fatha", header + "1\tAnimal\t\xD8\xA8\t\xD9\x8E\xD8\xA8\xD8\xAA\n"},
      {"teh marbuta first", header + "1\tAnimal\t\xD8\xAA\t\xD8\xA9\xD8\xAA\n"},
      {"control character", header + "0\tAnimal\tB\tBe\re\n"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a message left by an earlier case cannot pass for this one.
    std::string error;
    EXPECT_FALSE(WordIndex::Parse(c.text, &error).has_value()) << c.why;
    EXPECT_FALSE(error.empty()) << c.why;
  }
  std::string error;
  // The letter rule is looser than an exact match: "bear" is fine under B, and the lion spelled
  // with a bare alef is fine under alef with hamza.
  auto good = WordIndex::Parse(header + "0\tAnimal\tB\tBee\tbear\n1\tAnimal\t\xD8\xA3\t" +
                                   std::string("\xD8\xA7\xD8\xB3\xD8\xAF") + "\n",
                               &error);
  ASSERT_TRUE(good.has_value()) << error;
  EXPECT_EQ(good->Lists().At(Language::English, Category::Animal, 1).size(), 2u);
  // A file of the version before accepted words still loads.
  EXPECT_TRUE(WordIndex::Parse("quorvela-word-index\t1\n0\tAnimal\tB\tBee\n", &error)) << error;
}

// An accepted word is known when a bot votes, never served, and comes back
// from a file as it went in.
TEST(WordIndexParse, AcceptedWordsAreKnownButNeverServed) {
  WordLists lists;
  // Q is the seventeenth letter, hence 16 from zero. It has an accepted word and nothing to serve,
  // while B has one of each, so both situations are covered.
  const int q = 16, b = 1;
  lists.At(Language::English, Category::Animal, b) = {"Bee"};
  lists.Accepted(Language::English, Category::Animal, q) = {"Quail"};
  lists.Accepted(Language::English, Category::Animal, b) = {"Bittern"};
  std::string error;
  auto index = WordIndex::Parse(SerializeWordLists(lists), &error);
  ASSERT_TRUE(index.has_value()) << error;
  // Comparing the two serialized texts checks every list at once, served and accepted.
  EXPECT_EQ(SerializeWordLists(index->Lists()), SerializeWordLists(lists));
  EXPECT_TRUE(index->Knows(Language::English, Category::Animal, q, "quail"));
  EXPECT_TRUE(index->Knows(Language::English, Category::Animal, b, "Bittern"));
  EXPECT_TRUE(index->Knows(Language::English, Category::Animal, b, "Bee"));
  EXPECT_FALSE(index->Knows(Language::English, Category::Human, q, "Quail"));
  std::mt19937_64 random(7);
  for (int i = 0; i < 50; ++i) {
    // PickByIndex takes the letter's number where Pick takes its text. For Q there is nothing to
    // serve, so each draw must be empty.
    EXPECT_FALSE(index->PickByIndex(Language::English, Category::Animal, q, "C", random));
    // Compared as an optional, so a draw without a word passes as well as "Bee"; only the accepted
    // word fails.
    EXPECT_NE(index->PickByIndex(Language::English, Category::Animal, b, "C", random),
              std::optional<std::string>("Bittern"));
  }
}

TEST(WordIndexParse, AFileWithABlockedWordLoadsWithoutIt) {
  // A blocked word costs only itself, whereas a word of the wrong letter makes Parse refuse the
  // whole file. The null error pointer shows that a caller may leave the message out.
  auto index = WordIndex::Parse("quorvela-word-index\t1\n0\tHuman\tS\tSlut\tSailor\n", nullptr);
  ASSERT_TRUE(index.has_value());
  // 18 is S, counted from zero.
  EXPECT_EQ(index->Lists().At(Language::English, Category::Human, 18),
            std::vector<std::string>{"Sailor"});
}

TEST(Blocklist, KnowsEachLanguagesInsultsHoweverTheyAreWritten) {
  struct Case {
    Language language;
    const char* word;
    bool blocked;
  };
  // Words are compared part by part, with a hyphen ending a part, so "dirty-slut" is blocked while
  // letters inside a longer word are not searched. Text that is not valid UTF-8 counts as not
  // blocked.
  const Case cases[] = {
      {Language::English, "Slut", true},
      {Language::English, "SLUT", true},
      {Language::English, "dirty-slut", true},  // a part of the word
      {Language::English, "Sailor", false},
      {Language::English, "Scunthorpe", false},  // no match inside a word
      {Language::English, "Pig", false},         // an animal stays an animal
      {Language::Arabic, "\xD8\xB4\xD8\xB1\xD9\x85\xD9\x88\xD8\xB7\xD8\xA9", true},
      // with the article, a mark and tatweel
      {Language::Arabic,
       "\xD8\xA7\xD9\x84\xD8\xB4\xD9\x8E\xD8\xB1\xD9\x80\xD9\x85\xD9\x88\xD8\xB7\xD8\xA9", true},
      {Language::Arabic, "\xD8\xA3\xD8\xB3\xD8\xAF", false},  // lion
      {Language::Arabic, "\xD9\x83\xD9\x84\xD8\xA8", false},  // dog
      {Language::Arabic, "\xFF", false},                      // not UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsBlockedWord(c.language, c.word), c.blocked) << c.word;
}

}  // namespace
}  // namespace qv::wordindex
