// Whole matches through the server's random matchmaking: the real
// quorvela-server as a child process (short round phases, a short
// matchmaking window) and headless clients driven by scripted players that
// press Play, wait through the countdown, take the match they get (people
// and bots after the bot fill) and go on to rounds "B" and "C" while they
// are among the winners. Every wait has a deadline.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bot_play.h"
#include "qv/bot/bot_runner.h"
#include "qv/server/storage/storage.h"
#include "server_process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The statistics a match should leave, worked out from what the player's
// device saw: the entry fee, a star per vote, a winner's points as stars,
// the final's coins, the bonus for first place in all three rounds and the
// level rule, which the game runs after each change of stars it saves.
struct Expected {
  int coins = 0, stars = 0, level = 0, tempStars = 0, divisor = 0, played = 0, won = 0;

  explicit Expected(const json& s)
      : coins(s["playerCoins"]),
        stars(s["playerStars"]),
        level(s["playerLevel"]),
        tempStars(s["playerTempStars"]),
        divisor(s["divisor"]),
        played(s["playerGamePlayed"]),
        won(s["playerGameWon"]) {}

  void CheckLevel() {
    for (int64_t l = level;; ++l) {
      const int64_t threshold = int64_t{divisor} + 50 * l - 50;
      if (threshold == 0)
        return;
      const int64_t q = (int64_t{stars} - tempStars) / threshold;
      if (q <= 0)
        return;
      if (q == 1) {
        divisor = static_cast<int>(threshold);
        level += 1;
        coins += 10;
        tempStars = stars;
        return;
      }
    }
  }

  void Round(const json& r, int& firstPlaces) {
    const std::string letter = r["round"];
    const int place = r["place"];
    if (letter == "A") {
      coins -= 5;
      played += 1;
      CheckLevel();
    }
    stars += static_cast<int>(r["votesCast"].size());
    if (place > 0)
      stars += r["points"].get<int>();
    CheckLevel();
    if (place == 1 && ++firstPlaces == 3)
      coins += 5;
    if (letter == "C" && place > 0) {
      coins += place == 1 ? 5 : place == 2 ? 3 : 2;
      won += 1;
    }
  }

  void ExpectIn(const json& s, const std::string& where) const {
    EXPECT_EQ(s["playerCoins"], coins) << where;
    EXPECT_EQ(s["playerStars"], stars) << where;
    EXPECT_EQ(s["playerLevel"], level) << where;
    EXPECT_EQ(s["playerGamePlayed"], played) << where;
    EXPECT_EQ(s["playerGameWon"], won) << where;
  }
};

// Checks a player's statistics after every round and on the server at the
// end against the reward rules.
void ExpectRewards(const json& report) {
  Expected e(report["statsBefore"]);
  int firstPlaces = 0;
  for (const json& r : report["matchRounds"]) {
    e.Round(r, firstPlaces);
    e.ExpectIn(r["statsAfter"], "client " + report["client"].dump() + " after round " +
                                    r["round"].get<std::string>());
  }
  EXPECT_TRUE(report["serverStatsMatch"].get<bool>())
      << "client shows " << report["statsAfter"].dump() << ", server has "
      << report["serverStatsAfter"].dump();
  e.ExpectIn(report["serverStatsAfter"], "the server's loadPlayerStats");
}

std::vector<std::string> RoundLetters(const json& report) {
  std::vector<std::string> out;
  for (const json& r : report["matchRounds"])
    out.push_back(r["round"]);
  return out;
}

// Each round a player saw: its letter, every seat's points (and a person's
// answers and the votes they got) and what its round-over screen said, to
// tell why a player went out.
std::string RoundsSeen(const json& report) {
  std::string out;
  for (const json& r : report["matchRounds"]) {
    out += r["round"].get<std::string>() + " " + r["letter"].dump() + ":";
    for (const json& seat : r["seats"]) {
      const bool bot = seat["player"].is_object() && seat["player"]["isBot"].get<bool>();
      out += " " + std::string(bot ? "bot " : "") + seat["points"].dump();
      if (!bot)
        out +=
            " " + seat.value("answers", json()).dump() + " " + seat.value("votes", json()).dump();
    }
    out += " \"" + r.value("resultText", std::string()) + "\"\n";
  }
  return out;
}

// Whether the rules put the player out after `round`: the best three go on,
// and a person goes ahead of bots with as many points, so three others scored
// more, or scored as many and are people too.
bool OutByTheRules(const json& round, const std::string& userId) {
  int mine = -1;
  for (const json& seat : round["seats"])
    if (seat["player"].is_object() && seat["player"]["userId"] == userId)
      mine = seat["points"].get<int>();
  int ahead = 0;
  for (const json& seat : round["seats"]) {
    const json& p = seat["player"];
    if (!p.is_object() || p["userId"] == userId)
      continue;
    const int points = seat["points"].get<int>();
    if (points > mine || (points == mine && !p["isBot"].get<bool>()))
      ++ahead;
  }
  return ahead >= 3;
}

// A player of a whole match plays the three rounds, unless it went out where
// the rules say. A strong player's made-up answers score only when they and
// the other person's votes arrive within the short test phases; on a loaded
// machine one may not, and then three bots can finish ahead.
void ExpectWholeMatchOrOutByTheRules(const json& report) {
  const auto letters = RoundLetters(report);
  ASSERT_FALSE(letters.empty()) << "client " << report["client"] << " played no round";
  const std::vector<std::string> all = {"A", "B", "C"};
  ASSERT_LE(letters.size(), all.size()) << RoundsSeen(report);
  ASSERT_EQ(letters, std::vector<std::string>(all.begin(), all.begin() + letters.size()))
      << RoundsSeen(report);
  if (letters.size() < all.size()) {
    EXPECT_TRUE(OutByTheRules(report["matchRounds"].back(), report["userId"]))
        << "out early without three ahead:\n"
        << RoundsSeen(report);
  }
}

// The people (user ids) and the number of bots seated in a round.
std::pair<std::set<std::string>, int> Company(const json& round) {
  std::set<std::string> people;
  int bots = 0;
  for (const json& seat : round["seats"]) {
    const json& p = seat["player"];
    if (p.is_null())
      continue;
    if (p["isBot"].get<bool>())
      ++bots;
    else
      people.insert(p["userId"].get<std::string>());
  }
  return {people, bots};
}

// The account names of a round's bots.
std::vector<std::string> BotNames(const json& round) {
  std::vector<std::string> out;
  for (const json& seat : round["seats"]) {
    const json& p = seat["player"];
    if (!p.is_null() && p["isBot"].get<bool>())
      out.push_back(p["name"]);
  }
  return out;
}

class MatchE2E : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("qv_match_e2e_"); }

  void TearDown() override {
    relay_.reset();
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // matchmakingWait: the server's window before the bot fill, long enough
  // for the company a test needs to gather in it. The strong players answer
  // made-up words, which the bots vote down when they vote: the tests of
  // whole matches turn the bots' votes off, the rule where only people vote.
  ServerArgs Args(const std::string& matchmakingWait, bool botVotes = false) const {
    ServerArgs args(dir_ / "data");
    args.Set("--round-matchmaking-wait-seconds", matchmakingWait)
        .Flag("--round-bot-votes", botVotes);
    return args;
  }

  void StartServer(const ServerArgs& args) {
    server_ = std::make_unique<ServerProcess>(QV_SERVER_BINARY, args, 30s);
    ASSERT_TRUE(server_->ready()) << "quorvela-server did not get ready";
  }
  void StartServer(const std::string& matchmakingWait) { StartServer(Args(matchmakingWait)); }

  // Several processes: a backend with no relay of its own and a relay
  // process that registers its shards with it, sharing both secrets.
  void StartBackendAndRelayProcess(const std::string& matchmakingWait) {
    auto shared = [](ServerArgs& args) {
      args.Set("--secrets-server-secret", "e2e server secret")
          .Set("--cluster-secret", "e2e cluster secret");
    };
    ServerArgs backend = Args(matchmakingWait);
    backend.Set("--role", "backend").Without("--relay-port").Without("--round-bot-votes");
    shared(backend);
    server_ = std::make_unique<ServerProcess>(QV_SERVER_BINARY, backend, 30s);
    ASSERT_TRUE(server_->ready()) << "the backend did not get ready";
    EXPECT_FALSE(server_->HasService("relay")) << "a backend node runs no relay";
    std::string http;
    for (const std::string& line : server_->lines())
      if (line.rfind("http ", 0) == 0)
        http = line.substr(5, line.size() - 6);  // without the trailing "/"
    ServerArgs relay(dir_ / "relay");
    relay.Set("--role", "relay")
        .Without("--backend-port")
        .Without("--words-port")
        .Set("--relay-shards", "2")
        .Set("--cluster-relay-name", "far")
        .Set("--cluster-backends", http)
        // The relay's round scripts keep their letters in the backend's
        // storage, as a shared database would.
        .Set("--storage-connection", "sqlite:" + (dir_ / "data" / "quorvela.db").string());
    shared(relay);
    relay_ = std::make_unique<ServerProcess>(QV_SERVER_BINARY, relay, 30s);
    ASSERT_TRUE(relay_->ready()) << "the relay process did not get ready";
    EXPECT_TRUE(relay_->HasService("relay"));
  }

  bot::BotRunResult Play(const json& script, int clients, bool wholeMatch) {
    bot::BotRunOptions o = BotOptions(*server_, dir_ / "data", script, clients);
    o.profileRoot = dir_ / "profiles";
    o.wholeMatch = wholeMatch;
    o.playTogether = true;
    o.timeScale = 4;
    o.seed = 11;
    o.deadlineSeconds = 120;
    auto result = bot::RunBots(o);
    ExpectEveryClientFinished(result);
    return result;
  }

  fs::path dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ServerProcess> relay_;
};

TEST_F(MatchE2E, AGuestAloneMeetsFiveBotsAndWinsItsWayThroughTheFinal) {
  StartServer("1");
  auto result = Play({{"clients", {{{"strong", true}}}}}, 1, true);
  ASSERT_EQ(result.reports.size(), 1u);
  const json& r = result.reports[0];
  EXPECT_EQ(r["stage"], "done");
  ASSERT_EQ(RoundLetters(r), (std::vector<std::string>{"A", "B", "C"}));
  for (const json& round : r["matchRounds"]) {
    const std::string letter = round["round"];
    auto [people, bots] = Company(round);
    EXPECT_EQ(people, std::set<std::string>{r["userId"].get<std::string>()}) << letter;
    EXPECT_EQ(bots, 5) << letter;
    // Bot accounts of the round's own group ("botB03" in round "B").
    for (const std::string& name : BotNames(round)) {
      EXPECT_EQ(name.substr(0, 5), "bot" + letter + "0");
    }
    EXPECT_GT(round["place"].get<int>(), 0) << letter;
    EXPECT_EQ(round["points"], 50) << "five answers no bot gave, all voted true, in " << letter;
  }
  ExpectRewards(r);
}

// With the bots voting, a made-up word counts for nothing: every bot votes
// each of the guest's five answers down.
TEST_F(MatchE2E, BotsVoteDownAGuestsMadeUpAnswers) {
  StartServer(Args("1", /*botVotes=*/true));
  auto result = Play({{"clients", {{{"strong", true}}}}}, 1, true);
  ASSERT_EQ(result.reports.size(), 1u);
  const json& r = result.reports[0];
  ASSERT_FALSE(r["matchRounds"].empty());
  const json& first = r["matchRounds"][0];
  EXPECT_EQ(first["round"], "A");
  EXPECT_EQ(first["points"], 0) << "five made-up answers, each voted down by five bots";
  // Bots answer only some categories, and a letter may have few words of
  // one, so now and then three bots score nothing either and the guest goes on.
  if (OutByTheRules(first, r["userId"]))
    EXPECT_EQ(RoundLetters(r), std::vector<std::string>{"A"}) << "three bots scored more";
  else
    EXPECT_GT(first["place"].get<int>(), 0) << first["seats"].dump(1);
}

TEST_F(MatchE2E, TwoGuestsShareEveryRoundWithFourBotsAndAgreeOnThePoints) {
  StartServer("2");
  auto result = Play({{"clients", {{{"strong", true}}, {{"strong", true}}}}}, 2, true);
  ASSERT_EQ(result.reports.size(), 2u);
  const json& a = result.reports[0];
  const json& b = result.reports[1];
  const std::set<std::string> both = {a["userId"], b["userId"]};
  for (const json* r : {&a, &b}) {
    EXPECT_EQ((*r)["stage"], "done");
    ExpectWholeMatchOrOutByTheRules(*r);
  }
  // Every round both played, seen alike on both devices.
  const size_t together = std::min(a["matchRounds"].size(), b["matchRounds"].size());
  for (size_t i = 0; i < together; ++i) {
    const json& ra = a["matchRounds"][i];
    const json& rb = b["matchRounds"][i];
    const std::string letter = ra["round"];
    auto [people, bots] = Company(ra);
    EXPECT_EQ(people, both) << letter;
    EXPECT_EQ(bots, 4) << letter;
    EXPECT_EQ(ra["letter"], rb["letter"]) << letter;
    ASSERT_EQ(ra["seats"].size(), rb["seats"].size()) << letter;
    for (size_t s = 0; s < ra["seats"].size(); ++s) {
      EXPECT_EQ(ra["seats"][s]["player"]["userId"], rb["seats"][s]["player"]["userId"]);
      EXPECT_EQ(ra["seats"][s]["points"], rb["seats"][s]["points"])
          << "seat " << s << " in round " << letter;
    }
    EXPECT_EQ(ra["winners"], rb["winners"]) << letter;
  }
  ExpectRewards(a);
  ExpectRewards(b);
}

// The backend has no relay: the match can only have been placed on the relay
// process's shards, with tokens that process accepts, and both devices agree.
TEST_F(MatchE2E, GuestsPlayAWholeMatchOnARegisteredRelayProcess) {
  StartBackendAndRelayProcess("2");
  auto result = Play({{"clients", {{{"strong", true}}, {{"strong", true}}}}}, 2, true);
  ASSERT_EQ(result.reports.size(), 2u);
  const json& a = result.reports[0];
  const json& b = result.reports[1];
  for (const json* r : {&a, &b}) {
    EXPECT_EQ((*r)["stage"], "done");
    ExpectWholeMatchOrOutByTheRules(*r);
  }
  const size_t together = std::min(a["matchRounds"].size(), b["matchRounds"].size());
  for (size_t i = 0; i < together; ++i) {
    const json& ra = a["matchRounds"][i];
    const json& rb = b["matchRounds"][i];
    EXPECT_EQ(ra["letter"], rb["letter"]);
    ASSERT_EQ(ra["seats"].size(), rb["seats"].size());
    for (size_t s = 0; s < ra["seats"].size(); ++s)
      EXPECT_EQ(ra["seats"][s]["points"], rb["seats"][s]["points"]) << "seat " << s;
    EXPECT_EQ(ra["winners"], rb["winners"]);
  }
  ExpectRewards(a);
  ExpectRewards(b);
}

TEST_F(MatchE2E, GuestsOfDifferentLanguagesAreNeverMatched) {
  StartServer("2");
  auto result =
      Play({{"clients", {{{"language", "English"}}, {{"language", "Arabic"}}}}}, 2, false);
  ASSERT_EQ(result.reports.size(), 2u);
  for (const json& r : result.reports) {
    ASSERT_FALSE(r["matchRounds"].empty()) << "client " << r["client"];
    auto [people, bots] = Company(r["matchRounds"][0]);
    EXPECT_EQ(people, std::set<std::string>{r["userId"].get<std::string>()})
        << r["language"] << " guest";
    EXPECT_EQ(bots, 5);
    const std::string digit = r["language"] == "Arabic" ? "1" : "0";
    for (const std::string& name : BotNames(r["matchRounds"][0])) {
      EXPECT_EQ(name.substr(0, 5), "botA" + digit);
    }
  }
}

TEST_F(MatchE2E, AGuestWhoLeavesTheWaitingScreenLeavesTheCompany) {
  // Long enough a window for the leaver to see the other guest arrive and
  // leave before the bot fill.
  StartServer("4");
  auto result = Play(
      {{"clients", {{{"leave", "waiting"}, {"leaveAtRoster", 2}}, {{"strong", true}}}}}, 2, false);
  ASSERT_EQ(result.reports.size(), 2u);
  const json& leaver = result.reports[0];
  const json& stayer = result.reports[1];
  EXPECT_EQ(leaver["stage"], "left");
  EXPECT_TRUE(leaver["matchRounds"].empty());
  const std::string leaverId = leaver["userId"];

  // The stayer's roster held the leaver, then lost it.
  bool had = false, lost = false;
  for (const json& roster : stayer["rosters"]) {
    const auto& ids = roster["userIds"];
    const bool in = std::find(ids.begin(), ids.end(), leaverId) != ids.end();
    had = had || in;
    lost = lost || (had && !in);
  }
  EXPECT_TRUE(had) << stayer["rosters"].dump();
  EXPECT_TRUE(lost) << stayer["rosters"].dump();

  ASSERT_EQ(stayer["matchRounds"].size(), 1u);
  auto [people, bots] = Company(stayer["matchRounds"][0]);
  EXPECT_EQ(people, std::set<std::string>{stayer["userId"].get<std::string>()});
  EXPECT_EQ(bots, 5);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// The headless main job: quorvela-bot finds the server of its build tree,
// starts it, plays one guest through the three rounds and tells each.
TEST(MatchAccountE2E, TellsEveryRoundOfAWholeMatch) {
  const fs::path reports =
      fs::temp_directory_path() / ("qv_match_account_" + std::to_string(::getpid()));
  ProgramRun run =
      RunProgram(QV_BOT_BINARY,
                 {"--match-account", "--deadline", "150", "--report-dir", reports.string()}, 170s);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  size_t at = 0;
  for (const char* round : {"Round A, letter ", "Round B, letter ", "Round C, letter "}) {
    at = run.output.find(round, at);
    ASSERT_NE(at, std::string::npos) << round << " missing from:\n" << run.output;
  }
  for (const char* part :
       {"[you]: 50 points", "[bot]", "votes 1 true", "winners: 1. ", "after the round: "})
    EXPECT_NE(run.output.find(part), std::string::npos) << part << " missing from:\n" << run.output;
  std::error_code ec;
  fs::remove_all(reports, ec);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// The uploads a player's device should have made in a report's rounds: its
// own non-empty answers with the votes its device counted.
std::multiset<std::string> ExpectedUploads(const json& report, const std::string& language) {
  std::multiset<std::string> out;
  for (const json& round : report["matchRounds"])
    for (const json& seat : round["seats"]) {
      if (seat["player"].is_null() || seat["player"]["userId"] != report["userId"])
        continue;
      for (const char* c : {"Human", "Animal", "Plant", "Thing", "Country"}) {
        const json& a = seat["answers"][c];
        if (!a.is_string() || a.get<std::string>().empty())
          continue;
        out.insert(language + "|" + c + "|" + seat["alphabet"].get<std::string>() + "|" +
                   a.get<std::string>() + "|" + std::to_string(seat["votes"][c]["up"].get<int>()) +
                   "|" + std::to_string(seat["votes"][c]["down"].get<int>()));
      }
    }
  return out;
}

TEST_F(MatchE2E, EveryAnswerIsUploadedWithItsVotesAndVotedWordsTeachTheBots) {
  // Thresholds down to one account, so that one player's words are learned
  // (the scripted player's answers are made-up words that begin with the
  // letter, new to the index).
  StartServer(Args("1")
                  .Set("--uploads-min-accounts", "1")
                  .Set("--uploads-min-true-votes", "0")
                  .Set("--uploads-true-to-false", "0"));
  auto storage = server::OpenStorage("sqlite:" + (dir_ / "data" / "quorvela.db").string());
  auto stored = [&] {
    std::multiset<std::string> out;
    for (const auto& u : storage->ListWordUploads(1000))
      out.insert(std::string(u.language == 0 ? "English" : "Arabian") + "|" + u.category + "|" +
                 u.letter + "|" + u.word + "|" + std::to_string(u.upVotes) + "|" +
                 std::to_string(u.downVotes));
    return out;
  };
  auto waitFor = [&](const std::multiset<std::string>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (stored() != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return stored();
  };

  auto english = Play({{"clients", {{{"strong", true}, {"language", "English"}}}}}, 1, false);
  ASSERT_EQ(english.reports.size(), 1u);
  auto want = ExpectedUploads(english.reports[0], "English");
  ASSERT_FALSE(want.empty()) << "a strong player answers";
  EXPECT_EQ(waitFor(want), want) << "the server holds exactly the device's answers and votes";

  auto arabic = Play({{"clients", {{{"strong", true}, {"language", "Arabic"}}}}}, 1, false);
  ASSERT_EQ(arabic.reports.size(), 1u);
  auto more = ExpectedUploads(arabic.reports[0], "Arabian");
  ASSERT_FALSE(more.empty());
  want.insert(more.begin(), more.end());
  EXPECT_EQ(waitFor(want), want);
  for (const auto& u : storage->ListWordUploads(1000))
    EXPECT_EQ(u.userId, u.language == 0 ? english.reports[0]["userId"].get<std::string>()
                                        : arabic.reports[0]["userId"].get<std::string>())
        << "uploads carry the player's session";

  // The words voted true that score and are new to the index are now the
  // bots' words; the operator's command lists them.
  const auto learned = storage->ListLearnedWords();
  EXPECT_FALSE(learned.empty());
  auto listed = RunProgram(QV_SERVER_BINARY,
                           {"learned-words", "list", "--data-dir", (dir_ / "data").string()}, 30s);
  EXPECT_EQ(listed.exitStatus, 0);
  for (const auto& w : learned)
    EXPECT_NE(listed.output.find(w.word), std::string::npos) << w.word;
}

}  // namespace
}  // namespace qv::test
