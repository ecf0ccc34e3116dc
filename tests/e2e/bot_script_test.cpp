// The bot's script file: what it accepts, what it refuses with a reason, and
// the answers it gives for a letter.

#include <gtest/gtest.h>

#include <set>

#include "qv/bot/bot_runner.h"
#include "qv/bot/bot_script.h"

namespace qv::bot {
namespace {

using nlohmann::json;

TEST(BotScript, RefusesWhatItCannotPlayAndSaysWhere) {
  struct Case {
    json doc;
    const char* saysSomethingAbout;
  };
  const Case cases[] = {
      {json::array(), "clients"},
      {{{"clients", {{{"language", "French"}}}}}, "language"},
      {{{"clients", {{{"answers", {{"A", {{"Colour", "Red"}}}}}}}}}, "Colour"},
      {{{"clients", {{{"answers", {{"A", {{"Human", 5}}}}}}}}}, "Human"},
      {{{"clients", {{{"answers", {{"A", {{"Human", std::string(65, 'x')}}}}}}}}}, "64"},
      {{{"clients", {{{"votes", "mostlyTrue"}}}}}, "votes"},
      {{{"clients", {{{"leave", "lobby"}}}}}, "leave"},
      {{{"clients", {{{"leaveHow", "crash"}}}}}, "leaveHow"},
      {{{"clients", {{{"twinOf", 0}, {"twinAt", "lobby"}}}}}, "twinAt"},
      {{{"clients", {{{"twinOf", 0}, {"twinAfterSeconds", -1}}}}}, "twinAfterSeconds"},
      {{{"clients", {{{"autoOffset", -1}}}}}, "autoOffset"},
      {{{"clients", {{{"strong", "yes"}}}}}, "strong"},
      {{{"clients", {{{"leave", "waiting"}, {"leaveAtRoster", 7}}}}}, "leaveAtRoster"},
      {{{"clients", {json::object(), {{"stopp", true}}}}}, "client 1"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseScript(c.doc, error)) << c.doc;
    EXPECT_NE(error.find(c.saysSomethingAbout), std::string::npos) << error;
  }
}

TEST(BotScript, AnswersFollowTheLetterTheRulesAndTheClient) {
  std::string error;
  auto script = ParseScript(
      {{"clients",
        {{{"answers", {{"B", {{"Human", "Bashir"}, {"Plant", ""}}}, {"*", "auto"}}}},
         {{"stop", true}, {"votes", "allFalse"}, {"leave", "voting"}, {"leaveHow", "quit"}}}}},
      error);
  ASSERT_TRUE(script) << error;

  // Given words and empty fields as written; the rest begin with the letter.
  auto b = AnswersFor(script->For(0), "B", 0);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0], "Bashir");
  EXPECT_EQ(b[2], "");
  for (size_t k : {1u, 3u, 4u})
    EXPECT_EQ(b[k].rfind("B", 0), 0u) << b[k];
  // Another letter falls back to "*".
  for (auto& w : AnswersFor(script->For(0), "K", 0))
    EXPECT_EQ(w.rfind("K", 0), 0u) << w;

  // Clients past the list play the last entry.
  const ClientScript last = script->For(5);
  EXPECT_TRUE(last.stop);
  EXPECT_EQ(last.votes, VotePolicy::kAllFalse);
  EXPECT_EQ(last.leave, LeavePoint::kVoting);
  EXPECT_EQ(last.leaveHow, LeaveHow::kQuit);

  // Without an offset, players of one run differ in every category, so
  // nobody's word is a duplicate by accident; the same offset duplicates.
  const ClientScript plain;
  for (size_t k = 0; k < 5; ++k) {
    std::set<std::string> words;
    for (int client = 0; client < 6; ++client)
      words.insert(AnswersFor(plain, "Q", client)[k]);
    EXPECT_EQ(words.size(), 6u);
  }
  ClientScript fixed;
  fixed.autoOffset = 3;
  EXPECT_EQ(AnswersFor(fixed, "M", 0), AnswersFor(fixed, "M", 4));
  // An Arabic letter gets words that begin with it.
  for (auto& w : AnswersFor(plain, "ب", 1))
    EXPECT_EQ(w.rfind("ب", 0), 0u) << w;
}

// Strong answers must win: all five begin with the letter (so they score),
// differ from each other and from one draw to the next (so no seat, bot or
// person, gives the same word).
TEST(BotScript, StrongAnswersAreDistinctAndBeginWithTheLetter) {
  std::mt19937_64 random(3);
  for (const std::string letter : {"Q", "X", "ب", "ض"}) {
    std::set<std::string> seen;
    for (int draw = 0; draw < 4; ++draw) {
      auto words = StrongAnswers(letter, random);
      ASSERT_EQ(words.size(), 5u);
      for (auto& w : words) {
        EXPECT_EQ(w.rfind(letter, 0), 0u) << w;
        EXPECT_GT(w.size(), letter.size()) << w;
        seen.insert(w);
      }
    }
    EXPECT_EQ(seen.size(), 20u) << letter;
  }
}

TEST(BotScript, EndpointLinesBecomeTheClientSettings) {
  auto s = SettingsForEndpoints(
      GameSettings{},
      {"backend ws://127.0.0.1:40001/backend", "http http://127.0.0.1:40002/",
       "words https://127.0.0.1:40003/", "relay udp://127.0.0.1:40004", "data /tmp/x", "ready"},
      "/tmp/x/words_cert.pem");
  EXPECT_EQ(s.backendUrl, "ws://127.0.0.1:40001/backend");
  EXPECT_EQ(s.connectivityPageUrl, "http://127.0.0.1:40002/connectivity");
  EXPECT_EQ(s.pingTarget, "127.0.0.1:40002");
  EXPECT_EQ(s.WordServiceBase(), "https://127.0.0.1:40003");
  EXPECT_EQ(s.uploadUrl, "https://127.0.0.1:40003/v1/npat/upload");
  EXPECT_EQ(s.wordServiceCaFile, "/tmp/x/words_cert.pem");
}

}  // namespace
}  // namespace qv::bot
