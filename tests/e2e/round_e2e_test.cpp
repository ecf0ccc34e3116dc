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

#include "bot_play.h"
#include "qv/bot/bot_runner.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/headless/headless_client.h"
#include "qv/protocol/round_rules.h"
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
    dir_ = FreshTestDir("qv_round_e2e_");

    const std::string help = HelpText(QV_SERVER_BINARY, 20s);
    for (const char* flag : {"--test-mode", "--relay-port", "--round-tick-seconds"})
      if (help.find(flag) == std::string::npos)
        GTEST_SKIP() << "quorvela-server has no " << flag << " yet";
    if (std::string missing = ButtonsWithoutActions(dir_); !missing.empty())
      GTEST_SKIP() << "the game does not play a round yet; buttons without actions:" << missing;

    ServerArgs args(dir_ / "data");
    // Matchmaking must not fill the waiting players with bots before the
    // test forms their match.
    args.Flag("--test-mode").Set("--round-matchmaking-wait-seconds", "600");
    if (help.find("--relay-tick-interval-ms") != std::string::npos)
      args.Set("--relay-tick-interval-ms", "10");
    server_ = std::make_unique<ServerProcess>(QV_SERVER_BINARY, args, 30s);
    ASSERT_TRUE(server_->ready()) << "quorvela-server did not get ready";
    ASSERT_TRUE(server_->HasService("relay")) << "quorvela-server runs no relay";
  }

  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // hostile: a client whose own state is not checked (it may be expelled).
  bot::BotRunResult Play(const json& script, int clients,
                         std::function<void(int, HeadlessClient&)> prepare = {}, int hostile = -1) {
    bot::BotRunOptions o = BotOptions(*server_, dir_ / "data", script, clients);
    o.prepareClient = std::move(prepare);
    o.profileRoot = dir_ / "profiles";
    o.formMatchWith = clients;
    o.seed = 7;
    o.deadlineSeconds = 120;
    if (hostile >= 0)
      o.deadlineSeconds = 60;  // the hostile client may never finish
    auto result = bot::RunBots(o);
    ExpectEveryClientFinished(result, hostile);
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

// ---- a hostile peer beside honest clients ------------------------------------

enum class Attack { kLetters, kVoteFlood, kBadVotes, kPoints };

// What the hostile peer did, for the test to check against.
struct AttackLog {
  int self = 0;
  int flooded = 0;  // the peer whose Human answer was flooded with false votes
  int sent = 0;     // packets it added to what its own client sends
};

// The relay session of an otherwise ordinary client, with packets of its
// own added on the wire at chosen moments, as a doctored app would send.
class HostileSession final : public RealtimeSession {
 public:
  HostileSession(std::unique_ptr<RealtimeSession> inner, World& world, Attack attack,
                 std::shared_ptr<AttackLog> log)
      : inner_(std::move(inner)), world_(world), attack_(attack), log_(std::move(log)) {}

  void configure(const std::string& host, int port, const std::string& token, PeerHandler onConnect,
                 PeerHandler onDisconnect, ReadyHandler onReady, PacketHandler onPacket) override {
    inner_->configure(host, port, token, std::move(onConnect), std::move(onDisconnect),
                      std::move(onReady), [this, onPacket](const RTPacket& p) {
                        onPacket(p);
                        React(p);
                      });
  }
  void connect() override { inner_->connect(); }
  void disconnect() override { inner_->disconnect(); }
  void sendData(int32_t op, DeliveryIntent intent, const PacketData& data,
                const std::vector<int>& targets) override {
    inner_->sendData(op, intent, data, targets);
  }
  void Poll() override { inner_->Poll(); }

 private:
  void Send(int32_t op, const PacketData& data) {
    inner_->sendData(op, DeliveryIntent::RELIABLE, data, {});
    log_->sent++;
  }
  static PacketData Vote(int peer, int vote, const char* header) {
    return PacketData().SetInt(1, peer).SetInt(2, vote).SetString(3, header);
  }
  // Seat facts from the client's own session: who it is, who the others are.
  void Learn() {
    auto* sm = world_.Get<SessionManager>();
    auto* profile = world_.Get<ProfileManager>();
    if (!sm || !profile || !sm->rtSessionInfo)
      return;
    for (auto& p : sm->rtSessionInfo->rtPlayerList) {
      if (!p)
        continue;
      if (p->UserId == profile->Player->UserId) {
        log_->self = p->peerId;
        ownName_ = p->Name;
      } else {
        otherName_ = p->Name;
      }
    }
  }
  void React(const RTPacket& p) {
    if (log_->self == 0)
      Learn();
    if (p.opCode == 10 && p.sender >= 1 && p.sender <= 6)
      human_[p.sender] = p.data.GetString(1).value_or("");
    switch (attack_) {
      case Attack::kLetters:
        // Asks for the letter four times more, to draw letters and fees.
        if (p.opCode == 2 && !done_) {
          done_ = true;
          for (int i = 0; i < 4; ++i)
            Send(1, PacketData().SetInt(1, p.data.GetInt(1).value_or(0)));
        }
        break;
      case Attack::kVoteFlood:
        if (p.opCode == 12 && !done_) {
          done_ = true;
          Learn();
          for (auto& [peer, word] : human_)
            if (peer != log_->self && !word.empty()) {
              log_->flooded = peer;
              break;
            }
          for (int i = 0; i < 600; ++i)
            Send(11, Vote(log_->flooded, 0, "HUMAN"));
        }
        break;
      case Attack::kBadVotes:
        if (p.opCode == 12 && !done_) {
          done_ = true;
          Learn();
          Send(11, Vote(log_->self, 1, "HUMAN"));  // on its own answer
          for (auto& [peer, word] : human_) {
            if (peer == log_->self)
              continue;
            if (word.empty())
              Send(11, Vote(peer, 0, "HUMAN"));  // on an empty answer
            else
              Send(11, Vote(peer, 0, "ANIMAL"));  // for a step not being voted
          }
        }
        break;
      case Attack::kPoints:
        // Before its own client reports: the round's best score, claimed for
        // itself and for another player.
        if (p.opCode == 7 && ++sevens_ == 5) {
          Learn();
          Send(8, PacketData().SetString(1, ownName_).SetInt(2, 50));
          Send(8, PacketData().SetString(1, otherName_).SetInt(2, 0));
        }
        break;
    }
  }

  std::unique_ptr<RealtimeSession> inner_;
  World& world_;
  Attack attack_;
  std::shared_ptr<AttackLog> log_;
  std::map<int, std::string> human_;  // peer -> its Human answer
  std::string ownName_, otherName_;
  bool done_ = false;
  int sevens_ = 0;
};

struct AttackCase {
  const char* name;
  Attack attack;
  bool expelled;  // past the fouls a peer may send
};

class HostileE2E : public RoundE2E, public ::testing::WithParamInterface<AttackCase> {};

// Two honest clients and one whose relay session misbehaves. Whatever it
// sends, the honest devices pay one fee, agree on every seat, and their
// points are the game's rule applied to the answers and the votes honest
// devices cast.
TEST_P(HostileE2E, HonestDevicesPayOnceAndAgreeOnTheRulesPoints) {
  const AttackCase& c = GetParam();
  auto log = std::make_shared<AttackLog>();
  // Client 1 leaves Human empty (a target for a vote on an empty answer);
  // the hostile client casts no vote of its own, so every counted vote is
  // an honest one or one of its packets that the referee let through.
  const json script = {
      {"clients", {json::object(), {{"answers", {{"*", {{"Human", ""}}}}}}, {{"votes", "none"}}}}};
  auto prepare = [&](int index, HeadlessClient& client) {
    if (index != 2)
      return;
    auto real = client.world().services().realtime;
    World* world = &client.world();
    client.world().services().realtime = [real, world, c, log] {
      return std::make_unique<HostileSession>(real(), *world, c.attack, log);
    };
  };
  auto result = Play(script, 3, prepare, /*hostile=*/2);
  ASSERT_EQ(result.reports.size(), 3u);
  const json& a = result.reports[0];
  const json& b = result.reports[1];
  EXPECT_EQ(a["stage"], "done");
  EXPECT_EQ(b["stage"], "done");
  EXPECT_GT(log->sent, 0) << "the attack never went out";
  ExpectSameView({&a, &b});
  EXPECT_EQ(a["letter"], b["letter"]);

  // One fee, one game played.
  for (const json* r : {&a, &b}) {
    const json& before = (*r)["statsBefore"];
    const json& after = (*r)["statsAfter"];
    EXPECT_EQ(after["playerGamePlayed"].get<int>(), before["playerGamePlayed"].get<int>() + 1);
    if (after["playerLevel"] == before["playerLevel"]) {
      EXPECT_EQ(after["playerCoins"].get<int>(), before["playerCoins"].get<int>() - 5);
    }
    EXPECT_TRUE((*r)["serverStatsMatch"].get<bool>());
  }

  // The rule applied to the answers as typed and the honest votes.
  std::array<rules::SeatRound, rules::kSeats> seats{};
  for (auto& s : LastRoundSeats(a)) {
    auto& seat = seats[s["seat"].get<size_t>()];
    for (size_t k = 0; k < bot::kCategoryNames.size(); ++k) {
      const json& answer = s["answers"][bot::kCategoryNames[k]];
      if (!answer.is_null())
        seat.answers[k] = answer.get<std::string>();
    }
  }
  for (const json* r : {&a, &b})
    for (auto& v : (*r)["votesCast"]) {
      auto& seat = seats[v["peerId"].get<size_t>() - 1];
      const auto k = static_cast<size_t>(rules::CategoryIndex(v["category"].get<std::string>()));
      (v["value"].get<bool>() ? seat.up : seat.down)[k]++;
    }
  if (c.attack == Attack::kVoteFlood) {
    ASSERT_GT(log->flooded, 0);
    seats[static_cast<size_t>(log->flooded - 1)].down[0]++;  // the first of 600 counts
  }
  const std::string letter = a["letter"];
  ASSERT_EQ(letter.size(), 1u);
  const auto scores = rules::ScoreRound(seats, rules::AcceptedFirstCharacters(0, letter[0] - 'A'));
  for (const json* view : {&a, &b})
    for (auto& s : LastRoundSeats(*view)) {
      const auto i = s["seat"].get<size_t>();
      SCOPED_TRACE("seat " + std::to_string(i) + " on client " + (*view)["client"].dump());
      EXPECT_EQ(s["points"], scores[i].points);
      for (size_t k = 0; k < bot::kCategoryNames.size(); ++k) {
        EXPECT_EQ(s["votes"][bot::kCategoryNames[k]]["up"], seats[i].up[k]);
        EXPECT_EQ(s["votes"][bot::kCategoryNames[k]]["down"], seats[i].down[k]);
      }
    }
  // The winners carry those points; the hostile peer is listed only while
  // it is still in the round.
  bool hostileListed = false;
  for (auto& w : a["winners"]) {
    const int peer = w["peerId"];
    EXPECT_EQ(w["points"], scores[static_cast<size_t>(peer - 1)].points) << "peer " << peer;
    hostileListed = hostileListed || peer == log->self;
  }
  EXPECT_EQ(hostileListed, !c.expelled);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileE2E,
    ::testing::Values(AttackCase{"RepeatedLetterRequests", Attack::kLetters, false},
                      AttackCase{"AVoteFlood", Attack::kVoteFlood, true},
                      AttackCase{"SelfEmptyAndOtherStepVotes", Attack::kBadVotes, false},
                      AttackCase{"InflatedPointsAndPointsUnderAnotherName", Attack::kPoints,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
