// A player whose network goes away in the middle of a round: the real
// quorvela-server (test mode, 50 ms ticks) and headless clients of the real
// game whose relay connection a scripted player cuts, as a phone losing its
// network. Within the seat's grace the device gets its seat back and every
// device, the rejoined one included, agrees on every seat; past the grace it
// is a leaver. Every wait has a deadline.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bot_play.h"
#include "qv/bot/bot_runner.h"
#include "server_process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const json& LastRoundSeats(const json& report) {
  static const json none = json::array();
  return report["rounds"].empty() ? none : report["rounds"].back()["seats"];
}

class RejoinE2E : public ::testing::Test {
 protected:
  void StartServer(double seatGraceSeconds, double dropDetectSeconds = 5) {
    dir_ = FreshTestDir("qv_rejoin_e2e_");
    ServerArgs args(dir_ / "data");
    args.Flag("--test-mode")
        // Long enough to come back while typing.
        .Set("--round-word-entry-seconds", "3.05")
        .Set("--round-vote-step-seconds", "0.6")
        .Set("--round-matchmaking-wait-seconds", "600")
        .Set("--relay-tick-interval-ms", "10")
        .Set("--relay-seat-grace-seconds", std::to_string(seatGraceSeconds))
        .Set("--relay-drop-detect-seconds", std::to_string(dropDetectSeconds));
    server_ = std::make_unique<ServerProcess>(QV_SERVER_BINARY, args, 30s);
    ASSERT_TRUE(server_->ready()) << "quorvela-server did not get ready";
  }

  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The first `group` clients get a match; the others start later.
  bot::BotRunResult Play(const json& script, int group, int clients = 0) {
    clients = std::max(clients, group);
    bot::BotRunOptions o = BotOptions(*server_, dir_ / "data", script, clients);
    o.profileRoot = dir_ / "profiles";
    o.formMatchWith = group;
    o.seed = 11;
    o.deadlineSeconds = 90;
    auto result = bot::RunBots(o);
    ExpectEveryClientFinished(result);
    return result;
  }

  static void ExpectSameView(const std::vector<const json*>& reports) {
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
    }
  }

  fs::path dir_;
  std::unique_ptr<ServerProcess> server_;
};

struct CutCase {
  const char* name;
  const char* where;
  double seconds;
};

class CutWithinGrace : public RejoinE2E, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutWithinGrace, TheDeviceComesBackAndEveryDeviceAgreesOnEverySeat) {
  StartServer(30);
  const CutCase& c = GetParam();
  const json script = {
      {"clients", {json::object(), json::object(), {{"cut", c.where}, {"cutSeconds", c.seconds}}}}};
  auto result = Play(script, 3);
  ASSERT_EQ(result.reports.size(), 3u);
  const json& cut = result.reports[2];
  EXPECT_TRUE(cut["cut"].get<bool>());
  EXPECT_GE(cut["rejoinAttempts"].get<int>(), 1);
  EXPECT_FALSE(cut["matchEnded"].get<bool>());
  for (auto& r : result.reports)
    EXPECT_EQ(r["stage"], "done") << "client " << r["client"];
  ExpectSameView({&result.reports[0], &result.reports[1], &result.reports[2]});

  // What it typed before the cut is its answer on every device.
  const int peer = cut["peerId"];
  for (auto& r : result.reports) {
    for (auto& seat : LastRoundSeats(r)) {
      if (seat["seat"].get<int>() != peer - 1)
        continue;
      for (size_t k = 0; k < bot::kCategoryNames.size(); ++k) {
        EXPECT_EQ(seat["answers"][bot::kCategoryNames[k]], cut["typed"][k])
            << bot::kCategoryNames[k] << " on client " << r["client"];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rejoin, CutWithinGrace,
                         ::testing::Values(CutCase{"WhileTyping", "typing", 0.8},
                                           CutCase{"DuringVoting", "voting", 1.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RejoinE2E, ACutLongerThanTheGraceEndsAsALeaver) {
  StartServer(0.5);
  const json script = {
      {"clients", {json::object(), json::object(), {{"cut", "typing"}, {"cutSeconds", 2.0}}}}};
  auto result = Play(script, 3);
  ASSERT_EQ(result.reports.size(), 3u);
  const json& cut = result.reports[2];
  EXPECT_TRUE(cut["matchEnded"].get<bool>()) << cut["timeline"].dump(1);
  EXPECT_EQ(result.reports[0]["stage"], "done");
  EXPECT_EQ(result.reports[1]["stage"], "done");
  ExpectSameView({&result.reports[0], &result.reports[1]});
  // Its answers never went out: nothing for it on the devices that stayed.
  const int peer = cut["peerId"];
  for (auto& seat : LastRoundSeats(result.reports[0]))
    if (seat["seat"].get<int>() == peer - 1) {
      EXPECT_EQ(seat["points"], 0);
      EXPECT_TRUE(seat["answers"]["Human"].is_null());
    }
}

// A phone too busy to run the game stops its frames over the end of word
// entry: the relay gives its silent connection up, but the device still
// reads the end of word entry that was waiting for it and sends its answers
// into the connection that is gone. It learns later that the session went,
// gets its seat back and must then score the round as the others do, and
// say on its round-over screen the points that its result screen adds up.
TEST_F(RejoinE2E, ADeviceStalledOverTheEndOfWordEntryScoresAsTheOthers) {
  StartServer(30, 0.3);
  const json script = {
      {"clients",
       {json::object(),
        json::object(),
        {{"stall", "typing"}, {"stallAfterSeconds", 2.85}, {"stallSeconds", 2.0}}}}};
  auto result = Play(script, 3);
  ASSERT_EQ(result.reports.size(), 3u);
  const json& stalled = result.reports[2];
  EXPECT_TRUE(stalled["stalled"].get<bool>());
  EXPECT_GE(stalled["rejoinAttempts"].get<int>(), 1) << stalled["timeline"].dump(1);
  for (auto& r : result.reports)
    EXPECT_EQ(r["stage"], "done") << "client " << r["client"];
  ExpectSameView({&result.reports[0], &result.reports[1], &stalled});
  for (auto& r : result.reports) {
    ASSERT_FALSE(r["matchRounds"].empty()) << "client " << r["client"];
    const json& round = r["matchRounds"].back();
    const int points = round["points"].get<int>();
    EXPECT_EQ(round["matchPoints"].get<int>(), points) << "client " << r["client"];
    const std::string said = " " + std::to_string(points) + (points == 1 ? " point." : " points.");
    EXPECT_NE(round["resultText"].get<std::string>().find(said), std::string::npos)
        << "client " << r["client"] << ": " << round["resultText"];
  }
  if (HasFailure())
    std::cerr << "stalled client timeline " << stalled["timeline"].dump(1) << "\n";
}

// The phone kills the app right after its player typed (before the vote
// steps) or while it votes; the player starts it again, takes the offer to
// go back into the match and finishes it, and no device scores the round
// differently for it.
class KilledAndStartedAgain : public RejoinE2E, public ::testing::WithParamInterface<CutCase> {};

TEST_P(KilledAndStartedAgain, WithinTheGraceTheAppFinishesTheMatch) {
  StartServer(30);
  const json script = {{"clients",
                        {json::object(),
                         json::object(),
                         {{"leave", GetParam().where},
                          {"leaveHow", "quit"},
                          {"restartAfterSeconds", GetParam().seconds}}}}};
  auto result = Play(script, 3);
  ASSERT_EQ(result.reports.size(), 3u);
  const json& back = result.reports[2];
  EXPECT_EQ(back["restarts"], 1) << back["timeline"].dump(1);
  EXPECT_FALSE(back["matchEnded"].get<bool>());
  for (auto& r : result.reports)
    EXPECT_EQ(r["stage"], "done") << "client " << r["client"];
  ExpectSameView({&result.reports[0], &result.reports[1], &result.reports[2]});
  // The entry fee and the game were counted once, by the app that began the match.
  const json& before = back["statsBefore"];
  const json& after = back["serverStatsAfter"];
  EXPECT_EQ(after["playerGamePlayed"].get<int>(), before["playerGamePlayed"].get<int>() + 1);
  if (after["playerLevel"] == before["playerLevel"]) {
    EXPECT_EQ(after["playerCoins"].get<int>(), before["playerCoins"].get<int>() - 5);
  }
  if (HasFailure())
    std::cerr << "restarted client timeline " << back["timeline"].dump(1) << "\n";
}

// Started again at once it is back while the others type; two seconds later
// it is back after word entry, as the others are on their way to the first
// vote step.
INSTANTIATE_TEST_SUITE_P(Rejoin, KilledAndStartedAgain,
                         ::testing::Values(CutCase{"BackWhileTheOthersType", "typing", 0.5},
                                           CutCase{"BackBeforeTheFirstVoteStep", "typing", 2.0},
                                           CutCase{"WhileVoting", "voting", 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second device of the same player goes into the running match: it takes
// the seat, and the first device's match ends. Taken over once the first one
// has voted, the seat's votes of the step on screen are in already: the
// second device may not cast them again; taken over during the next step, it
// votes only while the round's referee still takes that step's votes.
class SecondDevice : public RejoinE2E, public ::testing::WithParamInterface<CutCase> {};

TEST_P(SecondDevice, TakesTheSeatAndTheFirstIsDropped) {
  StartServer(30);
  const json script = {
      {"clients",
       {json::object(),
        json::object(),
        json::object(),
        {{"twinOf", 2}, {"twinAt", GetParam().where}, {"twinAfterSeconds", GetParam().seconds}}}}};
  auto result = Play(script, 3, 4);
  ASSERT_EQ(result.reports.size(), 4u);
  const json& first = result.reports[2];
  const json& second = result.reports[3];
  EXPECT_TRUE(first["matchEnded"].get<bool>()) << first["timeline"].dump(1);
  EXPECT_EQ(second["stage"], "done") << second["timeline"].dump(1);
  EXPECT_EQ(second["userId"], first["userId"]);
  ExpectSameView({&result.reports[0], &result.reports[1], &second});
  // A disagreement shows when each device of the seat did what.
  if (HasFailure())
    for (const json* r : {&first, &second})
      std::cerr << "client " << (*r)["client"] << " timeline " << (*r)["timeline"].dump(1)
                << "\nvotes cast " << (*r)["votesCast"].dump() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Rejoin, SecondDevice,
                         ::testing::Values(CutCase{"AfterItsTwinTyped", "typing", 0},
                                           CutCase{"AfterItsTwinVoted", "voting", 0},
                                           // about when the next vote step is open
                                           CutCase{"InTheNextVoteStep", "voting", 1.5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
