#include "qv/server/wordindex/word_index_builder.h"

#include "qv/protocol/text_units.h"
#include "qv/server/wordindex/letters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::wordindex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Arabic words of the fixture, spelled out once.
constexpr const char* kLionAr = "\xD8\xA7\xD9\x84\xD8\xA3\xD8\xB3\xD8\xAF";  // the lion
constexpr const char* kLion = "\xD8\xA3\xD8\xB3\xD8\xAF";
constexpr const char* kAppleAr =  // the apple, with shadda marks
    "\xD8\xA7\xD9\x84\xD8\xAA\xD9\x91\xD9\x81\xD9\x91\xD8\xA7\xD8\xAD\xD8\xA9";
constexpr const char* kApple = "\xD8\xAA\xD9\x81\xD8\xA7\xD8\xAD\xD8\xA9";
constexpr const char* kFoxAr = "\xD8\xAB\xD8\xB9\xD9\x84\xD8\xA8";
constexpr const char* kTigerAr = "\xD9\x80\xD9\x86\xD9\x85\xD8\xB1";  // leading tatweel
constexpr const char* kTiger = "\xD9\x86\xD9\x85\xD8\xB1";
constexpr const char* kKettleAr = "\xDA\xA9\xD8\xAA\xD9\x84\xD9\x8A";  // Persian kaf
constexpr const char* kYakAr = "\xD9\x89\xD8\xA7\xD9\x83";             // alef maksura first
constexpr const char* kNewtAr =  // "a kind of salamander": no noun first
    "\xD9\x86\xD9\x88\xD8\xB9 \xD9\x85\xD9\x86 \xD8\xB3\xD9\x85\xD9\x86\xD8\xAF\xD9\x84";
constexpr const char* kBruteAr = "\xD9\x88\xD8\xAD\xD8\xB4";
constexpr const char* kBakerAr = "\xD8\xA7\xD9\x84\xD8\xAE\xD8\xA8\xD9\x91\xD8\xA7\xD8\xB2";
constexpr const char* kBaker = "\xD8\xAE\xD8\xA8\xD8\xA7\xD8\xB2";
constexpr const char* kJordan = "\xD8\xA7\xD9\x84\xD8\xA3\xD8\xB1\xD8\xAF\xD9\x86";
constexpr const char* kBolivia = "\xD8\xA8\xD9\x88\xD9\x84\xD9\x8A\xD9\x81\xD9\x8A\xD8\xA7";
constexpr const char* kIran = "\xD8\xA5\xD9\x8A\xD8\xB1\xD8\xA7\xD9\x86";
constexpr const char* kArabicComma = "\xD8\x8C";
constexpr const char* kLynxAr = "\xD9\x84\xD9\x8A\xD9\x86\xD9\x83\xD8\xB3";  // letter by letter
constexpr const char* kSwiftAr = "\xD9\x8A\xD8\xB3\xD8\xB1\xD8\xB9";         // a verb, "hurries"
constexpr const char* kTuffah = "\xD8\xAA\xD9\x81\xD8\xA7\xD8\xAD";          // apple's stem

std::string DictNumber(size_t value) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  do {
    out.insert(out.begin(), digits[value % 64]);
    value /= 64;
  } while (value > 0);
  return out;
}

// A little-endian gettext catalogue with the given pairs.
std::string MoFile(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  };
  uint32_t n = static_cast<uint32_t>(pairs.size());
  uint32_t originals = 28;
  uint32_t translations = originals + 8 * n;
  uint32_t strings = translations + 8 * n;
  std::string blob;
  std::vector<std::pair<uint32_t, uint32_t>> o, t;
  for (const auto& [from, to] : pairs) {
    o.emplace_back(from.size(), strings + blob.size());
    blob += from + '\0';
  }
  for (const auto& [from, to] : pairs) {
    t.emplace_back(to.size(), strings + blob.size());
    blob += to + '\0';
  }
  u32(0x950412de);
  u32(0);
  u32(n);
  u32(originals);
  u32(translations);
  u32(0);
  u32(0);
  for (auto [len, off] : o) {
    u32(len);
    u32(off);
  }
  for (auto [len, off] : t) {
    u32(len);
    u32(off);
  }
  return out + blob;
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A few lines of each source format, small enough to read in one sitting.
class BuilderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_wordindex_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Kinds of people, animals, plants and artifacts hang below their roots;
    // a kind of animal counts from two steps down ("mammal" is a grouping).
    Write(dir_ / "data.noun",
          "  1 This software and database is being provided\n"
          "00007846 03 n 01 person 0 000 | a human being  \n"
          "00015388 03 n 01 animal 0 000 | a living organism  \n"
          "00017222 03 n 01 plant 0 000 | flora  \n"
          "00021939 03 n 01 artifact 0 000 | a man-made object  \n"
          "06717170 10 n 01 disparagement 0 000 | a disparaging remark  \n"
          "10000001 18 n 01 baker 0 001 @ 00007846 n 0000 | someone who bakes  \n"
          "10000002 18 n 01 brahms 0 001 @i 10000001 n 0000 | a composer, an instance  \n"
          "10000003 18 n 02 ball_boy 0 b2b 0 001 @ 00007846 n 0000 | underscores and digits  \n"
          "10000004 18 n 01 Bedouin 0 001 @ 00007846 n 0000 | a proper noun  \n"
          "10000005 18 n 01 brute 0 002 @ 00007846 n 0000 ;u 06717170 n 0000 | an insult  \n"
          "10000006 18 n 01 fox 1 001 @ 00007846 n 0000 | a cunning person  \n"
          "10000007 18 n 01 bastard 0 001 @ 00007846 n 0000 | on the blocklist  \n"
          "01000000 05 n 01 mammal 0 001 @ 00015388 n 0000 | a grouping, too general  \n"
          "01000001 05 n 01 feather 0 000 | part of a bird, no kind of animal  \n"
          "02000001 05 n 02 lion 0 lions 0 001 @ 01000000 n 0000 | a big cat  \n"
          "02000002 05 n 01 lynx 0 001 @ 01000000 n 0000 | a wild cat  \n"
          "02000003 05 n 01 fox 0 001 @ 01000000 n 0000 | a canine  \n"
          "02000004 05 n 01 tiger 0 001 @ 01000000 n 0000 | a striped cat  \n"
          "02000005 05 n 01 yak 0 001 @ 01000000 n 0000 | a bovine  \n"
          "02000006 05 n 01 zebra 0 001 @ 01000000 n 0000 | a striped horse  \n"
          "02000007 05 n 01 newt 0 001 @ 01000000 n 0000 | a small salamander  \n"
          "02000008 05 n 01 swift 0 001 @ 01000000 n 0000 | a bird, but mostly an adjective  \n"
          "02000009 05 n 01 canistel 0 001 @ 01000000 n 0000 | never met, in no dictionary  \n"
          "03000000 20 n 01 tree 0 001 @ 00017222 n 0000 | a grouping  \n"
          "03000001 20 n 01 apple 0 001 @ 03000000 n 0000 | the tree  \n"
          "04000001 06 n 01 kettle 0 001 @ 00021939 n 0000 | a pot  \n"
          "05000001 13 n 01 bread 0 000 | a food, no category  \n");
    Write(dir_ / "index.noun",
          "  1 This software and database is being provided\n"
          "apple n 1 0 1 0 03000001  \n"
          "baker n 1 1 @ 1 0 10000001  \n"
          "bastard n 1 0 1 0 10000007  \n"
          "brute n 1 0 1 0 10000005  \n"
          "canistel n 1 0 1 0 02000009  \n"
          "fox n 2 0 2 1 02000003 10000006  \n"
          "kettle n 1 0 1 0 04000001  \n"
          "lion n 1 0 1 0 02000001  \n"
          "lions n 1 0 1 0 02000001  \n"
          "lynx n 1 0 1 0 02000002  \n"
          "newt n 1 0 1 0 02000007  \n"
          "swift n 1 0 1 0 02000008  \n"
          "tiger n 1 0 1 0 02000004  \n"
          "yak n 1 0 1 0 02000005  \n"
          "zebra n 1 0 1 0 02000006  \n");
    // Lynx is tagged more often than lion, so it comes first.
    Write(dir_ / "cntlist.rev",
          "bastard%1:18:00:: 1 4\nlion%1:05:00:: 1 3\nlynx%1:05:00:: 1 9\nswift%1:05:00:: 1 1\n"
          "swift%5:00:00:fast:01 1 30\n");

    std::string dict = "00-database-info\nfixture\n";
    std::string index = "00databaseinfo\tA\t" + DictNumber(dict.size()) + "\n";
    auto entry = [&](const std::string& headword, const std::string& body) {
      std::string text = headword + " /x/\n" + body + "\n";
      index += headword + "\t" + DictNumber(dict.size()) + "\t" + DictNumber(text.size()) + "\n";
      dict += text;
    };
    entry("apple", kAppleAr);
    entry("bastard", kBakerAr);
    entry("baker", kBakerAr);
    entry("brute", kBruteAr);
    entry("fox", kFoxAr);
    entry("kettle", std::string("1. ") + kKettleAr + "\n2. " + kLionAr);
    entry("lion", kLionAr);
    entry("lynx", kLynxAr);
    entry("newt", kNewtAr);
    entry("tiger", kTigerAr);
    entry("yak", kYakAr);
    entry("swift", kSwiftAr);
    entry("zebra", std::string("zebra ") + kLionAr);
    index += "broken\t!!\tA\n";  // an index line that points nowhere is skipped
    Write(dir_ / "eng-ara.index", index);
    gzFile gz = gzopen((dir_ / "eng-ara.dict.dz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, dict.data(), static_cast<unsigned>(dict.size()));
    gzclose(gz);

    // Back from Arabic: the baker's word is a baker.
    std::string back = "00-database-info\nfixture\n";
    std::string backIndex = "00databaseinfo\tA\t" + DictNumber(back.size()) + "\n";
    std::string bakerEntry = std::string(kBaker) + " /x/\nBaker\n";
    backIndex += std::string(kBaker) + "\t" + DictNumber(back.size()) + "\t" +
                 DictNumber(bakerEntry.size()) + "\n";
    back += bakerEntry;
    Write(dir_ / "ara-eng.index", backIndex);
    gz = gzopen((dir_ / "ara-eng.dict.dz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, back.data(), static_cast<unsigned>(back.size()));
    gzclose(gz);
    // The Arabic word list in its parts; the transliterated lynx is in none,
    // and the swift's word only among the verbs.
    Write(dir_ / "ar.dic", std::string("9\n::::\nstopwords.dic\n::::\n") + "\xD9\x85\xD9\x86" +
                               "\n::::\nnames.dic\n::::\n" + kLion + "/76\n" + kBaker + "/77\n" +
                               kFoxAr + "\n" + kTiger + "/67\n" + kTuffah + "/72\n" + kKettleAr +
                               "/76\n::::\nverb.huns.dic\n::::\n" + kSwiftAr + "/228\n");
    Write(dir_ / "iso_3166-1.json", R"({"3166-1": [
      {"alpha_2": "JO", "name": "Jordan"},
      {"alpha_2": "BO", "name": "Bolivia, Plurinational State of", "common_name": "Bolivia"},
      {"alpha_2": "IR", "name": "Iran, Islamic Republic of", "common_name": "Iran"},
      {"alpha_2": "AX", "name": "\u00c5land Islands"},
      {"alpha_2": "FM", "name": "Micronesia, Federated States of"},
      {"alpha_2": "TL", "name": "Testland"}]})");
    Write(dir_ / "iso_3166-1.mo",
          MoFile({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                  {"Jordan", kJordan},
                  {"Bolivia", kBolivia},
                  {"Iran, Islamic Republic of", std::string(kIran) + kArabicComma + " " + kLion},
                  {"ctx\x04Jordan", "ignored"}}));

    sources_ = {dir_.string(),
                (dir_ / "eng-ara.index").string(),
                (dir_ / "eng-ara.dict.dz").string(),
                (dir_ / "iso_3166-1.json").string(),
                (dir_ / "iso_3166-1.mo").string(),
                (dir_ / "ar.dic").string(),
                (dir_ / "ara-eng.index").string(),
                (dir_ / "ara-eng.dict.dz").string()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Without the hand-read Arabic words, so that the data alone decides.
  static BuildOptions Plain() {
    BuildOptions options;
    options.arabicEveryday = {};
    options.arabicNotOfTheirClass = {};
    return options;
  }
  WordLists Build(BuildOptions options = Plain()) {
    BuildReport report;
    auto lists = BuildWordLists(sources_, options, &report);
    EXPECT_TRUE(lists.has_value()) << report.error;
    return lists ? *lists : WordLists{};
  }
  static const std::vector<std::string>& En(const WordLists& l, Category c, const char* letter) {
    return l.At(Language::English, c, *LetterIndex(Language::English, letter));
  }
  static const std::vector<std::string>& Ar(const WordLists& l, Category c, const char* letter) {
    return l.At(Language::Arabic, c, *LetterIndex(Language::Arabic, letter));
  }

  fs::path dir_;
  WordSources sources_;
};

TEST_F(BuilderFixture, TakesCommonNounsOfEachClassOnly) {
  WordLists lists = Build();
  // Not the instance, the underscored or digit lemmas, the proper noun or the insult.
  EXPECT_THAT(En(lists, Category::Human, "B"), ElementsAre("Baker"));  // not the blocked one
  // "fox" is first an animal: as a person it is no word a player would give.
  EXPECT_THAT(En(lists, Category::Human, "F"), IsEmpty());
  EXPECT_THAT(En(lists, Category::Animal, "F"), ElementsAre("Fox"));
  // Ordered by tagged uses, without the plural; not the grouping, not the
  // feather, not the word mostly used as an adjective, not the unheard-of one.
  EXPECT_THAT(En(lists, Category::Animal, "L"), ElementsAre("Lynx", "Lion"));
  EXPECT_THAT(En(lists, Category::Animal, "M"), IsEmpty());
  EXPECT_THAT(En(lists, Category::Animal, "S"), IsEmpty());
  EXPECT_THAT(En(lists, Category::Animal, "C"), IsEmpty());
  EXPECT_THAT(En(lists, Category::Plant, "A"), ElementsAre("Apple"));
  EXPECT_THAT(En(lists, Category::Thing, "K"), ElementsAre("Kettle"));
  EXPECT_THAT(En(lists, Category::Thing, "B"), IsEmpty());  // bread is food, no category
  // Not served yet right for the class, so a bot votes for them: the swift
  // and the unheard-of canistel, whose only sense is an animal. Not the fox
  // as a person: it is first an animal, and its person sense was never met.
  auto accepted = [&](Category c, const char* letter) {
    return lists.Accepted(Language::English, c, *LetterIndex(Language::English, letter));
  };
  EXPECT_THAT(accepted(Category::Animal, "S"), ElementsAre("Swift"));
  EXPECT_THAT(accepted(Category::Animal, "C"), ElementsAre("Canistel"));
  EXPECT_THAT(accepted(Category::Human, "F"), IsEmpty());
  EXPECT_THAT(accepted(Category::Human, "B"), IsEmpty()) << "nor the insult";
}

TEST_F(BuilderFixture, CarriesWordsIntoArabicUnderTheRightLetter) {
  WordLists lists = Build();
  // The article is taken off: the alef with hamza of the noun decides the letter.
  EXPECT_THAT(Ar(lists, Category::Animal, "\xD8\xA3"), ElementsAre(kLion));
  // Shadda and a leading tatweel are stripped rather than disqualifying the word.
  EXPECT_THAT(Ar(lists, Category::Plant, "\xD8\xAA"), ElementsAre(kApple));
  EXPECT_THAT(Ar(lists, Category::Animal, "\xD9\x86"), ElementsAre(kTiger));
  EXPECT_THAT(Ar(lists, Category::Human, "\xD8\xAE"), ElementsAre(kBaker));
  // A Persian kaf starts a kaf word; the first sense is the one translated.
  EXPECT_THAT(Ar(lists, Category::Thing, "\xD9\x83"), ElementsAre(kKettleAr));
  // "fox" is first an animal: its translation is no Human word.
  EXPECT_THAT(Ar(lists, Category::Animal, "\xD8\xAB"), ElementsAre(kFoxAr));
  EXPECT_THAT(Ar(lists, Category::Human, "\xD8\xAB"), IsEmpty());
  // Alef maksura starts no word, Latin letters, particles, verbs and
  // transliterations are refused, an insult stays out.
  for (int letter = 0; letter < LetterCount(Language::Arabic); ++letter) {
    for (const auto& word : lists.At(Language::Arabic, Category::Animal, letter)) {
      EXPECT_TRUE(word == kLion || word == kTiger || word == kFoxAr) << word;
    }
  }
  EXPECT_THAT(Ar(lists, Category::Human, "\xD9\x88"), IsEmpty());
}

TEST_F(BuilderFixture, NamesCountriesAsPlayersWriteThem) {
  WordLists lists = Build();
  EXPECT_THAT(En(lists, Category::Country, "B"), ElementsAre("Bolivia"));
  EXPECT_THAT(En(lists, Category::Country, "I"), ElementsAre("Iran"));
  EXPECT_THAT(En(lists, Category::Country, "M"), ElementsAre("Micronesia"));
  EXPECT_THAT(En(lists, Category::Country, "A"), IsEmpty());  // the ring above is not an A
  // Country names keep their article; the part before the Arabic comma is the name;
  // an untranslated name is no Arabic word.
  EXPECT_THAT(Ar(lists, Category::Country, "\xD8\xA3"), ElementsAre(kIran, kJordan));
  EXPECT_THAT(Ar(lists, Category::Country, "\xD8\xA8"), ElementsAre(kBolivia));
  // Written without its article, Jordan is known (not served) as well.
  EXPECT_THAT(lists.Accepted(Language::Arabic, Category::Country,
                             *LetterIndex(Language::Arabic, "\xD8\xA3")),
              ElementsAre("\xD8\xA3\xD8\xB1\xD8\xAF\xD9\x86"));
}

TEST_F(BuilderFixture, CapsEveryListKeepingTheCommonestWords) {
  BuildOptions options = Plain();
  options.maxWordsPerList = 1;
  WordLists lists = Build(options);
  EXPECT_THAT(En(lists, Category::Animal, "L"), ElementsAre("Lynx"));
  EXPECT_THAT(
      lists.Accepted(Language::English, Category::Animal, *LetterIndex(Language::English, "L")),
      ElementsAre("Lion"))
      << "past the cap a word is only accepted";
}

TEST_F(BuilderFixture, WritesAFileTheIndexReadsBack) {
  fs::path out = dir_ / "share" / "word_index.tsv";
  BuildReport report;
  ASSERT_TRUE(BuildWordIndexFile(sources_, Plain(), out.string(), &report)) << report.error;
  EXPECT_EQ(report.words[0][static_cast<int>(Category::Animal)], 7u);
  std::string error;
  auto index = WordIndex::LoadFile(out.string(), &error);
  ASSERT_TRUE(index.has_value()) << error;
  EXPECT_EQ(SerializeWordLists(index->Lists()), SerializeWordLists(Build()));
}

// A server that starts without an index builds one; one that has a file keeps it.
TEST_F(BuilderFixture, LoadsOrBuildsTheIndexAtStart) {
  fs::path built = dir_ / "built" / "word_index.tsv";
  std::string error;
  auto index = LoadOrBuildWordIndex(built.string(), sources_, {}, &error);
  ASSERT_TRUE(index.has_value()) << error;
  EXPECT_TRUE(fs::exists(built));
  EXPECT_FALSE(index->Lists().At(Language::English, Category::Animal, 11).empty());

  fs::path kept = dir_ / "kept.tsv";
  Write(kept, "quorvela-word-index\t1\n0\tAnimal\tQ\tQuail\n");
  index = LoadOrBuildWordIndex(kept.string(), sources_, {}, &error);
  ASSERT_TRUE(index.has_value()) << error;
  EXPECT_THAT(index->Lists().At(Language::English, Category::Animal, 16), ElementsAre("Quail"));
  EXPECT_THAT(index->Lists().At(Language::English, Category::Animal, 11), IsEmpty());
}

TEST_F(BuilderFixture, ReportsMissingOrBrokenSources) {
  auto missing = sources_;
  missing.wordnetDir = (dir_ / "nowhere").string();
  auto badMo = sources_;
  Write(dir_ / "bad.mo", "not a catalogue at all");
  badMo.arabicCountriesMo = (dir_ / "bad.mo").string();
  auto badJson = sources_;
  Write(dir_ / "bad.json", "{\"3166-1\": ");
  badJson.countriesJson = (dir_ / "bad.json").string();
  for (const auto& sources : {missing, badMo, badJson}) {
    BuildReport report;
    EXPECT_FALSE(BuildWordLists(sources, {}, &report).has_value());
    EXPECT_FALSE(report.error.empty());
  }
}

// Words whose one dictionary translation is of another sense than the
// class's, each with the data that gives it away.
class SenseFixture : public BuilderFixture {
 protected:
  void SetUp() override {
    BuilderFixture::SetUp();
    Write(dir_ / "data.noun",
          "00007846 03 n 01 person 0 000 | a human being  \n"
          "00015388 03 n 01 animal 0 000 | a living organism  \n"
          "00017222 03 n 01 plant 0 000 | flora  \n"
          "00021939 03 n 01 artifact 0 000 | a man-made object  \n"
          "01000000 05 n 01 bird 0 001 @ 00015388 n 0000 | a grouping  \n"
          "02000001 05 n 02 beef 0 beef_cattle 0 001 @ 01000000 n 0000 | cattle  \n"
          "02000002 05 n 01 turkey 0 001 @ 01000000 n 0000 | the bird  \n"
          "02000003 05 n 01 earwig 0 001 @ 01000000 n 0000 | an insect  \n"
          "03000000 20 n 01 grass 0 001 @ 00017222 n 0000 | a grouping  \n"
          "03000001 20 n 01 chess 0 001 @ 03000000 n 0000 | a weedy grass  \n"
          "00500001 04 n 01 chess 0 003 ~ 00500002 n 0000 ~ 00500003 n 0000 ~ 00500004 n 0000 | "
          "the board game  \n"
          "04000001 06 n 02 bus 0 coach 0 001 @ 00021939 n 0000 | the vehicle  \n"
          "10000001 18 n 01 coach 0 001 @ 00007846 n 0000 | a trainer  \n"
          "10000002 18 n 01 father 0 001 @ 00007846 n 0000 | a parent  \n"
          "00007347 03 n 01 causal_agent 0 000 | what causes something  \n"
          "10000003 18 n 01 driver 0 001 @ 00007347 n 0000 | operates a vehicle  \n"
          "10000004 18 n 01 driver 1 001 @ 00007846 n 0000 | drives animals  \n"
          "10000005 18 n 01 chauffeur 0 001 @ 00007846 n 0000 | drives a car  \n"
          "06717171 10 n 01 obscenity 0 000 | an obscene word  \n"
          "10000006 18 n 01 cock 0 002 @ 00007846 n 0000 ;u 06717171 n 0000 | an insult  \n"
          "02000005 05 n 01 rooster 0 001 @ 01000000 n 0000 | a male chicken  \n"
          "02000004 05 n 01 goldfish 0 001 @ 01000000 n 0000 | a small fish  \n"
          "07000001 13 n 01 meat 0 000 | food  \n"
          "07000002 13 n 01 flesh 0 000 | tissue  \n"
          "07000003 13 n 01 beefsteak 0 000 | food  \n"
          "07000004 13 n 01 burger 0 000 | food  \n"
          "07000005 13 n 01 beef 0 000 | food  \n"
          "08544813 15 n 01 country 0 000 | a state  \n"
          "09000001 15 n 02 Turkey 0 Republic_of_Turkey 0 001 @i 08544813 n 0000 | the country  \n"
          "10000007 18 n 01 Barber 0 001 @i 00007846 n 0000 | a composer  \n"
          "10000008 18 n 01 barber 0 001 @ 00007846 n 0000 | cuts hair  \n"
          "10000009 18 n 01 boy 0 001 @ 00007846 n 0000 | a male child  \n"
          "10000010 18 n 01 boy 1 002 @ 00007846 n 0000 ;u 06717171 n 0000 | the slur  \n"
          "10000011 18 n 01 intervenor 0 001 @ 00007846 n 0000 | a party to a suit  \n"
          "10000012 18 n 01 blacksmith 0 001 @ 00007846 n 0000 | forges iron  \n"
          "10000013 18 n 01 fighter 0 001 @ 00007846 n 0000 | someone who fights  \n"
          "10000014 18 n 01 combatant 0 001 @ 00007846 n 0000 | a fighter  \n"
          "11000001 18 n 01 John 0 001 @i 00007846 n 0000 | a king  \n"
          "11000002 18 n 01 John 1 001 @i 00007846 n 0000 | an apostle  \n"
          "06881360 10 n 01 donkey 0 001 @ 00015388 n 0000 | a party's symbol  \n"
          "02000006 05 n 01 donkey 0 004 @ 01000000 n 0000 ~ 02000003 n 0000 ~ 02000004 n 0000 "
          "#m 02000005 n 0000 | a beast of burden  \n"
          "06842852 10 n 01 comma 0 001 @ 00015388 n 0000 | a punctuation mark  \n"
          "02000007 05 n 01 comma 0 002 @ 01000000 n 0000 ~ 02000003 n 0000 | a butterfly  \n"
          "02000008 05 n 01 pug 0 001 @ 01000000 n 0000 | a small dog  \n"
          "04000002 06 n 01 john 0 001 @ 00021939 n 0000 | a toilet  \n"
          "04000003 06 n 01 dolly 0 001 @ 00021939 n 0000 | a low cart  \n"
          "04000004 06 n 01 embroidery 0 001 @ 00021939 n 0000 | needlework  \n"
          "04000005 06 n 01 statue 0 001 @ 00021939 n 0000 | a sculpture  \n"
          "08000001 14 n 01 international 0 000 | an organization  \n");
    Write(dir_ / "index.noun",
          "beef n 2 0 2 1 02000001 07000005  \n"
          "beefsteak n 1 0 1 0 07000003  \n"
          "burger n 1 0 1 0 07000004  \n"
          "bus n 1 0 1 1 04000001  \n"
          "chess n 2 0 2 0 03000001 00500001  \n"
          "chauffeur n 1 0 1 1 10000005  \n"
          "cock n 1 0 1 0 10000006  \n"
          "coach n 2 0 2 1 10000001 04000001  \n"
          "driver n 2 0 2 1 10000003 10000004  \n"
          "father n 1 0 1 1 10000002  \n"
          "goldfish n 1 0 1 1 02000004  \n"
          "earwig n 1 0 1 1 02000003  \n"
          "flesh n 1 0 1 1 07000002  \n"
          "meat n 1 0 1 1 07000001  \n"
          "rooster n 1 0 1 1 02000005  \n"
          "turkey n 2 0 2 1 02000002 09000001  \n"
          "barber n 2 0 2 0 10000007 10000008  \n"
          "blacksmith n 1 0 1 1 10000012  \n"
          "boy n 2 0 2 1 10000009 10000010  \n"
          "combatant n 1 0 1 1 10000014  \n"
          "comma n 2 0 2 0 06842852 02000007  \n"
          "dolly n 1 0 1 0 04000003  \n"
          "donkey n 2 0 2 0 06881360 02000006  \n"
          "embroidery n 1 0 1 1 04000004  \n"
          "fighter n 1 0 1 1 10000013  \n"
          "international n 1 0 1 0 08000001  \n"
          "intervenor n 1 0 1 0 10000011  \n"
          "john n 3 0 3 1 04000002 11000001 11000002  \n"
          "pug n 1 0 1 0 02000008  \n"
          "statue n 1 0 1 1 04000005  \n");
    Write(dir_ / "index.adj", "international a 1 0 1 1 00000001  \n");
    Write(dir_ / "cntlist.rev",
          "beef%1:05:00:: 1 6\ncoach%1:18:00:: 1 20\nbus%1:06:00:: 1 2\nturkey%1:05:00:: 1 2\n"
          "earwig%1:05:00:: 1 1\ndriver%1:18:00:: 1 17\ngoldfish%1:05:00:: 1 1\nrooster%1:05:00:: "
          "1 3\nboy%1:18:00:: 1 12\nblacksmith%1:18:00:: 1 1\nfighter%1:18:00:: 1 3\n"
          "combatant%1:18:00:: 1 2\njohn%1:06:00:: 1 2\nembroidery%1:06:00:: 1 3\n"
          "statue%1:06:00:: 1 3\ninternational%3:01:00:: 1 20\n");
    // How common untagged English words are; "intervenor" is too rare.
    Write(dir_ / "english-words", "barber\ndonkey\ncomma\ndolly\npug\n");
    sources_.englishWordList = (dir_ / "english-words").string();
    WriteDict("eng-ara",
              {{"beef", kBeefAr},
               {"bus", kBusAr},
               {"chess", kChessAr},
               {"coach", kBusAr},
               {"cock", kRoosterAr},
               {"rooster", kRoosterAr},
               {"driver", kDriverAr},
               {"goldfish", std::string(kFish) + " \xD8\xB0\xD9\x87\xD8\xA8\xD9\x8A\xD8\xA9"},
               {"earwig", std::string(kEarwigFirst) + " \xD9\x85\xD9\x82\xD8\xB5"},
               {"meat", kMeat},
               {"turkey", kTurkey},
               {"barber", kBarberAr},
               {"blacksmith", kSmithAr},
               {"boy", kBoyAr},
               {"comma", kCommaAr},
               {"dolly", kDolly},
               {"donkey", kDonkeyAr},
               {"embroidery", kEmbroideryAr},
               {"fighter", kFighterAr},
               {"intervenor", "\xD8\xA7\xD9\x84\xD9\x85\xD8\xAA\xD8\xAF\xD8\xAE\xD9\x84"},
               {"pug", kClayAr},
               {"statue", kStatueAr}});
    WriteDict("ara-eng", {{kBusAr, "1. Bus\n2. Coach"},
                          {kBeefAr, "1. Burger\n2. Beefsteak\n3. Beef"},
                          {kMeat, "1. Meat\n2. Flesh"},
                          {kTurkey, "Turkey"},
                          {kEarwigFirst, "Father"},
                          {kDriverAr, "1. Chauffeur\n2. Driver"},
                          {kDolly, "1. Dolly\n2. International"},
                          {kFighterAr, "Warplane"},
                          {kFighterAr, "Combatant"}});
    Write(dir_ / "ar.dic", std::string("5\n") + kBus + "\n" + kMeat + "\n" + kChess + "\n" +
                               kTurkey + "\n" + kEarwigFirst + "\n" + kDriver + "\n" + kFish +
                               "\n" + kRooster + "\n" + kBarber + "\n" + kSmith + "\n" + kBoy +
                               "\n" + kComma + "\n" + kDolly + "\n" + kDonkey + "\n" + kEmbroidery +
                               "\n" + kFighter + "\n" + kClay + "\n" + kStatue + "\n" + kTable +
                               "\n" + kWhore + "\n");
    // The country list names Türkiye, and has no Arabic name for it.
    Write(
        dir_ / "iso_3166-1.json",
        R"({"3166-1": [{"alpha_2": "TR", "name": "T\u00fcrkiye"}, {"alpha_2": "JO", "name": "Jordan"}]})");
  }

  void WriteDict(const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string dict = "00-database-info\nfixture\n";
    std::string index;
    for (const auto& [headword, body] : entries) {
      std::string text = headword + " /x/\n" + body + "\n";
      index += headword + "\t" + DictNumber(dict.size()) + "\t" + DictNumber(text.size()) + "\n";
      dict += text;
    }
    Write(dir_ / (name + ".index"), index);
    gzFile gz = gzopen((dir_ / (name + ".dict.dz")).c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, dict.data(), static_cast<unsigned>(dict.size()));
    gzclose(gz);
  }

  static constexpr const char* kBusAr = "\xD8\xA7\xD9\x84\xD8\xAD\xD8\xA7\xD9\x81\xD9\x84\xD8\xA9";
  static constexpr const char* kBus = "\xD8\xAD\xD8\xA7\xD9\x81\xD9\x84\xD8\xA9";
  static constexpr const char* kBeefAr = "\xD8\xA7\xD9\x84\xD9\x84\xD8\xAD\xD9\x85";
  static constexpr const char* kMeat = "\xD9\x84\xD8\xAD\xD9\x85";
  static constexpr const char* kChessAr =
      "\xD8\xA7\xD9\x84\xD8\xB4\xD8\xB7\xD8\xB1\xD9\x86\xD8\xAC";
  static constexpr const char* kChess = "\xD8\xB4\xD8\xB7\xD8\xB1\xD9\x86\xD8\xAC";
  static constexpr const char* kTurkey = "\xD8\xAA\xD8\xB1\xD9\x83\xD9\x8A\xD8\xA7";
  static constexpr const char* kEarwigFirst = "\xD8\xA3\xD8\xA8\xD9\x88";  // "father (of)"
  static constexpr const char* kDriverAr = "\xD8\xA7\xD9\x84\xD8\xB3\xD8\xA7\xD8\xA6\xD9\x82";
  static constexpr const char* kRoosterAr = "\xD8\xA7\xD9\x84\xD8\xAF\xD9\x8A\xD9\x83";
  static constexpr const char* kRooster = "\xD8\xAF\xD9\x8A\xD9\x83";
  static constexpr const char* kDriver = "\xD8\xB3\xD8\xA7\xD8\xA6\xD9\x82";
  static constexpr const char* kFish = "\xD8\xB3\xD9\x85\xD9\x83\xD8\xA9";  // "fish (golden)"
  // With the article and the doubling marks the dictionary writes.
  static constexpr const char* kBarberAr = "الحلاّق";
  static constexpr const char* kBarber = "حلاق";
  static constexpr const char* kSmithAr = "الحدّاد";
  static constexpr const char* kSmith = "حداد";
  static constexpr const char* kBoyAr = "الولد";
  static constexpr const char* kBoy = "ولد";
  static constexpr const char* kCommaAr = "الفاصلة";
  static constexpr const char* kComma = "فاصلة";
  static constexpr const char* kDolly = "دولي";
  static constexpr const char* kDonkeyAr = "الحمار";
  static constexpr const char* kDonkey = "حمار";
  static constexpr const char* kEmbroideryAr = "التّطريز";
  static constexpr const char* kEmbroidery = "تطريز";
  static constexpr const char* kFighterAr = "المقاتل";
  static constexpr const char* kFighter = "مقاتل";
  static constexpr const char* kClayAr = "الصلصال";
  static constexpr const char* kClay = "صلصال";
  static constexpr const char* kStatueAr = "التمثال";
  static constexpr const char* kStatue = "تمثال";
  static constexpr const char* kTable = "طاولة";
  static constexpr const char* kStrawberry = "فراولة";  // not in the fixture's word list
  static constexpr const char* kWhore = "عاهرة";        // on the blocklist
};

// Where each listed word may stand: served, accepted when bots vote, or
// nowhere at all.
TEST_F(SenseFixture, KeepsEachTranslationToTheSenseItNames) {
  // Read by hand: the clay is no animal; players write table and strawberry,
  // which the dictionaries lack, and no insult gets in that way.
  const ReviewedWord notOfTheirClass[] = {{Category::Animal, kClay}};
  const ReviewedWord everyday[] = {
      {Category::Thing, kTable}, {Category::Plant, kStrawberry}, {Category::Human, kWhore}};
  BuildOptions options = Plain();
  options.arabicNotOfTheirClass = notOfTheirClass;
  options.arabicEveryday = everyday;
  BuildReport report;
  auto built = BuildWordLists(sources_, options, &report);
  ASSERT_TRUE(built.has_value()) << report.error;
  const WordLists& lists = *built;
  auto where = [&](Language language, Category category, const std::string& word) {
    auto units = TryUtf8ToUtf16(word);
    int letter = *LetterOfFirstUnit(language, (*units)[0]);
    const auto& served = lists.At(language, category, letter);
    const auto& accepted = lists.Accepted(language, category, letter);
    if (std::find(served.begin(), served.end(), word) != served.end())
      return std::string("served");
    if (std::find(accepted.begin(), accepted.end(), word) != accepted.end())
      return std::string("accepted");
    return std::string("nowhere");
  };
  struct Case {
    Language language;
    Category category;
    std::string word;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      // "coach" the trainer translates to the bus: the Arabic word's own
      // entry gives bus and coach, one vehicle.
      {Language::Arabic, Category::Human, kBus, "nowhere", "the coach's word names a bus"},
      {Language::Arabic, Category::Thing, kBus, "served", "the bus's own word"},
      {Language::English, Category::Human, "Coach", "served", "the English word is fine"},
      // Chess the grass is listed first but never tagged; the game has more
      // links, so no telling which one the dictionary translated.
      {Language::English, Category::Plant, "Chess", "accepted",
       "right, though not the sense meant"},
      {Language::Arabic, Category::Plant, kChess, "nowhere", "the game's name"},
      // Beef is tagged as cattle, but its Arabic word means meat, flesh,
      // burger, beefsteak and beef.
      {Language::English, Category::Animal, "Beef", "served", "cattle"},
      {Language::Arabic, Category::Animal, kMeat, "nowhere", "meat is no animal"},
      // The dictionary folds case: "turkey" the bird gets the country's name.
      {Language::English, Category::Animal, "Turkey", "served", "the bird"},
      {Language::Arabic, Category::Animal, kTurkey, "nowhere", "a country's name"},
      {Language::Arabic, Category::Country, kTurkey, "accepted", "the country players know"},
      {Language::English, Category::Country, "Turkey", "accepted", "its old English name"},
      // The earwig is "father of scissors": the first word alone is a father.
      {Language::Arabic, Category::Animal, kEarwigFirst, "nowhere", "half of a name"},
      // A goldfish is a golden fish: the first word is a fish, known when
      // bots vote, though no bot answers with half a name.
      {Language::Arabic, Category::Animal, kFish, "accepted", "the kind the name begins with"},
      // A driver is filed with the people, below "agent" rather than "person".
      {Language::English, Category::Human, "Driver", "served", "first a person"},
      {Language::Arabic, Category::Human, kDriver, "served", "the driver's word"},
      // "cock" the insult and the rooster share a word: the rooster's, as an
      // animal only.
      {Language::Arabic, Category::Animal, kRooster, "served", "the rooster's own word"},
      {Language::Arabic, Category::Human, kRooster, "nowhere", "the insult's translation"},
      // The composer Barber is listed first, yet the noun is the hairdresser;
      // his craft's word has the doubled middle letter of the trades.
      {Language::English, Category::Human, "Barber", "served", "no named individual"},
      {Language::Arabic, Category::Human, kBarber, "accepted", "untagged, a craft's shape"},
      {Language::Arabic, Category::Human, kSmith, "served", "a craft's shape, no back-translation"},
      // The fighter's word translates back to combatant in its second entry
      // only (the first is of the aircraft).
      {Language::Arabic, Category::Human, kFighter, "served", "every entry translates back"},
      // "boy" has a slur sense, but is tagged as the child.
      {Language::English, Category::Human, "Boy", "served", "the child"},
      {Language::Arabic, Category::Human, kBoy, "served", "the child's word"},
      // Untagged senses in no telling order: the donkey's has far more links
      // than the party's symbol, the butterfly's only one more than the mark's.
      {Language::English, Category::Animal, "Donkey", "served", "a clear lead"},
      {Language::Arabic, Category::Animal, kDonkey, "served", "the donkey's word"},
      {Language::English, Category::Animal, "Comma", "accepted", "a narrow lead"},
      {Language::Arabic, Category::Animal, kComma, "accepted", "maybe the mark's word"},
      // Graded by the English word list, and by what WordNet knows the word as.
      {Language::English, Category::Human, "Intervenor", "accepted", "not in the word list"},
      {Language::English, Category::Thing, "John", "accepted", "first a name"},
      // An adjective of relation: "international" is tagged as an adjective.
      {Language::Arabic, Category::Thing, kDolly, "nowhere", "mostly an adjective"},
      // A verbal noun is the act; a thing of a like shape stays.
      {Language::Arabic, Category::Thing, kEmbroidery, "nowhere", "the act of embroidering"},
      {Language::Arabic, Category::Thing, kStatue, "served", "a thing"},
      {Language::Arabic, Category::Animal, kClay, "nowhere", "read as no animal"},
      {Language::English, Category::Animal, "Pug", "served", "the English word is fine"},
      {Language::Arabic, Category::Thing, kTable, "served", "an everyday word"},
      {Language::Arabic, Category::Plant, kStrawberry, "nowhere", "not in the Arabic word list"},
      {Language::Arabic, Category::Human, kWhore, "nowhere", "on the blocklist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(where(c.language, c.category, c.word), c.expected)
        << c.word << " in " << CategoryName(c.category) << ": " << c.why;
  }
  // What the hand-read lists leave out is in the build log.
  EXPECT_THAT(report.dropped, ::testing::Contains(::testing::HasSubstr(kStrawberry)));
  EXPECT_THAT(report.dropped, ::testing::Contains(::testing::HasSubstr(kClay)));
}

TEST(MoCatalogue, RefusesTablesOutsideTheFile) {
  std::string good = MoFile({{"Jordan", "x"}});
  ASSERT_TRUE(ParseMoCatalogue(good, nullptr).has_value());
  std::string truncated = good.substr(0, good.size() - 4);
  std::string hugeCount = good;
  hugeCount[8] = '\xFF';
  hugeCount[9] = '\xFF';
  for (const auto& bytes : {truncated, hugeCount, std::string(good.substr(0, 12))}) {
    std::string error;
    EXPECT_FALSE(ParseMoCatalogue(bytes, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace qv::wordindex
