// Whole rounds on loopback: the real quorvela-server as a child process (test
// mode, a round clock of 50 ms ticks) and headless clients of the real game
// library driven by scripted players, which press buttons and type by
// element name. The players' reports say what every device computed; the
// tests compare them with each other, with what was typed and with the
// server's statistics. Every wait has a deadline.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qv/bot/bot_runner.h"
#include "qv/headless/headless_client.h"
#include "server_process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Buttons a person presses in a round; a button without an action means the
// game does not do that step yet.
const std::vector<std::pair<std::string, std::vector<std::string>>> kButtonsByScene = {
    {"SocialLoginScene", {"GuestLoginButton"}},
    {"MainScene",
     {"PlayOnlineButton", "EnglishLangButton", "PlayButtonGO", "EndGameButtonGO",
      "TrueButtons_WCS/t1", "FalseButtons_WCS/f1", "MatchExitYesButton"}},
};

std::string ButtonsWithoutActions(const fs::path& scratch) {
  std::string missing;
  for (auto& [scene, buttons] : kButtonsByScene) {
    HeadlessClientOptions o;
    o.profileDir = scratch / ("probe-" + scene);
    o.firstScene = scene;
    HeadlessClient probe(o);
    if (!probe.ok())
      return scene + " does not load: " + probe.error();
    for (auto& name : buttons) {
      Element* e = probe.world().Find(name);
      if (!e || !e->button || e->button->onClick.empty())
        missing += " " + scene + ":" + name;
    }
  }
  return missing;
}

const json& LastRoundSeats(const json& report) {
  static const json none = json::array();
  return report["rounds"].empty() ? none : report["rounds"].back()["seats"];
}

// Seat of a peer id in one device's view of the round.
const json* SeatOf(const json& report, int peerId) {
  for (auto& s : LastRoundSeats(report))
    if (s["seat"].get<int>() == peerId - 1)
      return &s;
  return nullptr;
}

class RoundE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_round_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);

    const std::string help = HelpText(QV_SERVER_BINARY, 20s);
    for (const char* flag : {"--test-mode", "--relay-port", "--round-tick-seconds"})
      if (help.find(flag) == std::string::npos)
        GTEST_SKIP() << "quorvela-server has no " << flag << " yet";
    if (std::string missing = ButtonsWithoutActions(dir_); !missing.empty())
      GTEST_SKIP() << "the game does not play a round yet; buttons without actions:" << missing;

    std::vector<std::string> args = {
        "--data-dir", (dir_ / "data").string(), "--test-mode", "--backend-port", "0", "--http-port",
        "0", "--words-port", "0", "--relay-port", "0",
        // 50 ms ticks; the phases keep their 41 and 6 ticks.
        "--round-tick-seconds", "0.05", "--round-word-entry-seconds", "2.05",
        "--round-vote-step-seconds", "0.3",
        // Matchmaking must not fill the waiting players with bots
        // before the test forms their match.
        "--round-matchmaking-wait-seconds", "600", "--log-level", "warn"};
    if (help.find("--relay-tick-interval-ms") != std::string::npos)
      args.insert(args.end(), {"--relay-tick-interval-ms", "10"});
    server_ = std::make_unique<ServerProcess>(QV_SERVER_BINARY, args, 30s);
    ASSERT_TRUE(server_->ready()) << "quorvela-server did not get ready";
    ASSERT_TRUE(server_->HasService("relay")) << "quorvela-server runs no relay";
  }

  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bot::BotRunResult Play(const json& script, int clients) {
    bot::BotRunOptions o;
    o.settings = bot::SettingsForEndpoints(GameSettings{}, server_->lines(),
                                           (dir_ / "data" / "words_cert.pem").string());
    o.profileRoot = dir_ / "profiles";
    o.clients = clients;
    std::string error;
    auto parsed = bot::ParseScript(script, error);
    EXPECT_TRUE(parsed) << error;
    if (parsed)
      o.script = *parsed;
    o.formMatchWith = clients;
    o.seed = 7;
    o.deadlineSeconds = 120;
    auto result = bot::RunBots(o);
    for (auto& r : result.reports)
      if (!r["finished"].get<bool>())
        ADD_FAILURE() << "client " << r["client"] << " stuck in " << r["stage"] << " waiting for "
                      << r["waitingFor"] << "\n"
                      << r["timeline"].dump(1);
    for (auto& e : result.errors)
      ADD_FAILURE() << e;
    return result;
  }

  // Every device that stayed holds the same answers, votes and points for
  // every seat, and the same winners.
  static void ExpectSameView(const std::vector<const json*>& reports) {
    ASSERT_FALSE(reports.empty());
    const json& first = *reports[0];
    for (const json* r : reports) {
      ASSERT_EQ(LastRoundSeats(*r).size(), 6u) << "client " << (*r)["client"];
      for (size_t i = 0; i < 6; ++i) {
        const json& a = LastRoundSeats(first)[i];
        const json& b = LastRoundSeats(*r)[i];
        EXPECT_EQ(a["answers"], b["answers"]) << "seat " << i << ", client " << (*r)["client"];
        EXPECT_EQ(a["votes"], b["votes"]) << "seat " << i << ", client " << (*r)["client"];
        EXPECT_EQ(a["points"], b["points"]) << "seat " << i << ", client " << (*r)["client"];
      }
      EXPECT_EQ(first["winners"], (*r)["winners"]) << "client " << (*r)["client"];
      EXPECT_EQ(first["letter"], (*r)["letter"]);
    }
  }

  fs::path dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(RoundE2E, ThreeClientsPlayARoundAndAgreeOnEveryPoint) {
  // Clients 0 and 1 give the same words (5 points each), client 2 its own
  // and leaves Plant empty (10 for each of four). Client 0 presses stop.
  const json script = {{"clients",
                        {{{"autoOffset", 0}, {"stop", true}, {"stopAfterSeconds", 0.3}},
                         {{"autoOffset", 0}},
                         {{"answers", {{"*", {{"Plant", ""}}}}}}}}};
  auto result = Play(script, 3);
  ASSERT_EQ(result.reports.size(), 3u);
  std::vector<const json*> all;
  for (auto& r : result.reports)
    all.push_back(&r);
  ASSERT_TRUE(result.allFinished);
  ExpectSameView(all);

  std::map<int, const json*> byPeer;  // peer id -> that client's report
  for (auto& r : result.reports) {
    EXPECT_EQ(r["stage"], "done");
    EXPECT_FALSE(r["letter"].get<std::string>().empty());
    EXPECT_EQ(r["wheelLetter"], r["letter"]) << "the wheel stopped elsewhere";
    byPeer[r["peerId"].get<int>()] = &r;
  }
  ASSERT_EQ(byPeer.size(), 3u) << "three seats";
  EXPECT_TRUE(result.reports[0]["stopPressed"].get<bool>());

  const int peer0 = result.reports[0]["peerId"], peer1 = result.reports[1]["peerId"],
            peer2 = result.reports[2]["peerId"];
  const std::map<int, int> expectedPoints = {{peer0, 25}, {peer1, 25}, {peer2, 40}};
  for (auto& [peer, report] : byPeer) {
    // What the seat's player typed reached every device, an empty field as
    // the empty text.
    for (const json* viewer : all) {
      const json* seat = SeatOf(*viewer, peer);
      ASSERT_TRUE(seat);
      for (size_t k = 0; k < bot::kCategoryNames.size(); ++k) {
        const std::string& cat = bot::kCategoryNames[k];
        EXPECT_EQ((*seat)["answers"][cat], (*report)["typed"][k]) << cat << " of peer " << peer;
        // Both other players voted every non-empty answer true.
        const int up = (*report)["typed"][k].get<std::string>().empty() ? 0 : 2;
        EXPECT_EQ((*seat)["votes"][cat]["up"], up) << cat << " of peer " << peer;
        EXPECT_EQ((*seat)["votes"][cat]["down"], 0) << cat << " of peer " << peer;
      }
      EXPECT_EQ((*seat)["points"], expectedPoints.at(peer)) << "peer " << peer;
    }
    std::set<std::string> steps;
    for (auto& v : (*report)["votesCast"])
      steps.insert(v["category"].get<std::string>());
    EXPECT_EQ(steps.size(), 5u) << "client voted in every vote step";
  }

  // Packet 9 ranks the three; the device's winners carry the seat points.
  const json& winners = result.reports[0]["winners"];
  ASSERT_EQ(winners.size(), 3u);
  EXPECT_EQ(winners[0]["peerId"], peer2);
  EXPECT_EQ(winners[0]["points"], 40);
  for (auto& w : winners)
    EXPECT_EQ(w["points"], expectedPoints.at(w["peerId"].get<int>()));

  for (auto& r : result.reports) {
    const json& before = r["statsBefore"];
    const json& after = r["statsAfter"];
    const int own = expectedPoints.at(r["peerId"].get<int>());
    // One star a vote, the round's points as stars for a winner; a round
    // "A" costs 5 coins and counts one game played.
    EXPECT_EQ(after["playerStars"].get<int>(),
              before["playerStars"].get<int>() + static_cast<int>(r["votesCast"].size()) + own)
        << "client " << r["client"];
    EXPECT_EQ(after["playerGamePlayed"].get<int>(), before["playerGamePlayed"].get<int>() + 1);
    if (after["playerLevel"] == before["playerLevel"]) {
      EXPECT_EQ(after["playerCoins"].get<int>(), before["playerCoins"].get<int>() - 5);
    }
    EXPECT_TRUE(r["serverStatsMatch"].get<bool>())
        << "client shows " << after.dump() << ", server has " << r["serverStatsAfter"].dump();
  }
}

struct LeaveCase {
  const char* name;
  const char* leave;
  const char* how;
  bool answersSent;  // the leaver's answers went out before it left
};

class LeaverE2E : public RoundE2E, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaverE2E, OthersFinishAndTheLeaverScoresOnlyWhatItSent) {
  const LeaveCase& c = GetParam();
  const json script = {
      {"clients", {json::object(), json::object(), {{"leave", c.leave}, {"leaveHow", c.how}}}}};
  auto result = Play(script, 3);
  ASSERT_EQ(result.reports.size(), 3u);
  const json& leaver = result.reports[2];
  EXPECT_EQ(leaver["stage"], "left");
  EXPECT_EQ(result.reports[0]["stage"], "done");
  EXPECT_EQ(result.reports[1]["stage"], "done");
  ExpectSameView({&result.reports[0], &result.reports[1]});

  const int leaverPeer = leaver["peerId"];
  ASSERT_GT(leaverPeer, 0);
  const json* seat = SeatOf(result.reports[0], leaverPeer);
  ASSERT_TRUE(seat);
  int expected = 0;
  for (size_t k = 0; k < bot::kCategoryNames.size(); ++k) {
    const json& answer = (*seat)["answers"][bot::kCategoryNames[k]];
    if (c.answersSent) {
      EXPECT_EQ(answer, leaver["typed"][k]);
      expected += 10;  // its own words, voted true by both who stayed
    } else {
      EXPECT_TRUE(answer.is_null()) << "an answer that was never sent: " << answer;
    }
  }
  EXPECT_EQ((*seat)["points"], expected);
  // It sent no round points, so packet 9 does not list it.
  const json& winners = result.reports[0]["winners"];
  EXPECT_EQ(winners.size(), 2u);
  for (auto& w : winners)
    EXPECT_NE(w["peerId"], leaverPeer);
}

INSTANTIATE_TEST_SUITE_P(
    Leaving, LeaverE2E,
    ::testing::Values(LeaveCase{"DuringVotingByTheMenu", "voting", "menu", true},
                      LeaveCase{"WhileTypingByQuitting", "typing", "quit", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
