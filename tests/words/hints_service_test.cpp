// Tips and credits: the data files that come with the server and the answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "qv/protocol/text_units.h"
#include "qv/server/wordindex/letters.h"
#include "qv/server/words/hints_service.h"

namespace qv::server {
namespace {

TEST(Hints, TheServersTipsAreManyShortAndInTheirLanguage) {
  // Reads the real data files, so an edit to the tips can fail this test; the fixed seed keeps the
  // draws the same from run to run.
  auto hints = HintsService::FromDirectory(QV_WORD_DATA_DIR, 1);
  EXPECT_GE(hints->Count(0), 40u);
  EXPECT_GE(hints->Count(1), 40u);
  for (int language : {0, 1}) {
    std::set<std::string> seen;
    // Each answer holds one random tip, so the list is sampled: 400 draws from 40 tips would, if
    // even, miss a given one about once in 25,000 runs.
    for (int i = 0; i < 400; ++i) {
      HttpRequest r;
      r.query = "language=" + std::to_string(language);
      const HttpResponse a = hints->Hint(r);
      ASSERT_EQ(a.status, 200);
      auto j = nlohmann::json::parse(a.body);
      ASSERT_EQ(j["data"].size(), 1u);
      const std::string id = j["data"][0]["_id"], text = j["data"][0]["name"];
      seen.insert(id);
      EXPECT_EQ(id.substr(0, 3), language == 0 ? "en-" : "ar-");
      // Length is counted in UTF-16 units, because an Arabic letter takes two bytes in UTF-8 and a
      // byte count would halve the limit for Arabic.
      auto units = TryUtf8ToUtf16(text);
      ASSERT_TRUE(units.has_value());
      EXPECT_LE(units->size(), 110u) << text << ": fits the waiting screen";
      // An Arabic tip is written in Arabic letters; an English one has none.
      const bool arabic = std::any_of(units->begin(), units->end(),
                                      [](char16_t c) { return c >= 0x0600 && c <= 0x06ff; });
      EXPECT_EQ(arabic, language == 1) << text;
    }
    EXPECT_GE(seen.size(), 30u) << "tips are picked across the whole list";
  }
  auto credits = nlohmann::json::parse(hints->Credits().body);
  EXPECT_NE(credits["data"]["credit"].get<std::string>().find("Quorvela"), std::string::npos);
}

TEST(Hints, BadQueriesAndBadFilesAreRefused) {
  // One English tip and no Arabic ones, so the same object serves the bad queries and the empty
  // list.
  HintsService hints({{"en-1", "A tip"}}, {}, "c", 1);
  for (const char* q : {"", "language=2", "language=0&language=1", "lang=0"}) {
    HttpRequest r;
    r.query = q;
    EXPECT_EQ(hints.Hint(r).status, 400) << q;
  }
  // A known language without tips is answered with an empty array.
  HttpRequest arabic;
  arabic.query = "language=1";
  EXPECT_EQ(hints.Hint(arabic).body, R"({"data":[]})");
  std::string why;
  // An id may occur only once, even with another text.
  EXPECT_FALSE(ParseTips("a\tb\na\tc\n", &why).has_value());
  EXPECT_NE(why.find("twice"), std::string::npos);
  EXPECT_FALSE(ParseTips("no tab here\n", &why).has_value());
  EXPECT_FALSE(ParseTips("id\t\n", &why).has_value());
  // Comments and blank lines are skipped, and the carriage return of a Windows line ending does
  // not become part of the tip.
  auto ok = ParseTips("# comment\n\nx\tA tip\r\n", &why);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->at(0).text, "A tip");
}

}  // namespace
}  // namespace qv::server
