// Friend challenges end to end: the real quorvela-server (short round
// phases, a one-second matchmaking window) and headless clients logged in
// with development social accounts that are friends (Amira with Bilal and
// Chloe), driven by scripted players that invite, accept, decline, let an
// invitation run out and leave, as people do. Every wait has a deadline.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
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

// Splits a round's seats into the ids of the people and the number of bots. A round with the host,
// one friend and four bots gives two ids and 4. The ids form a set, so tests compare companies
// without regard to seat order.
std::pair<std::set<std::string>, int> Company(const json& round) {
  std::set<std::string> people;
  int bots = 0;
  for (const json& seat : round["seats"]) {
    const json& p = seat["player"];
    // An empty seat has a null player, which has no fields to read, so it counts neither as a
    // person nor as a bot.
    if (p.is_null())
      continue;
    if (p["isBot"].get<bool>())
      ++bots;
    else
      people.insert(p["userId"].get<std::string>());
  }
  return {people, bots};
}

// Every seat's points as one device computed them.
std::vector<int> SeatPoints(const json& round) {
  // Keeps one entry per seat, in seat order, so that two devices' lists can be compared place by
  // place. An empty seat gives -1, which keeps it apart from a seated player who scored 0.
  std::vector<int> out;
  for (const json& seat : round["seats"])
    out.push_back(seat["player"].is_null() ? -1 : seat["points"].get<int>());
  return out;
}

// Gives each test its own folder and server. SetUp makes only the folder: a test calls StartServer
// first, with the lifetime it needs, because Play reads the running server's endpoints.
class ChallengeE2E : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("qv_challenge_e2e_"); }
  void TearDown() override {
    // The server goes first, since its data folder lies inside dir_. The error code keeps a failed
    // removal from throwing out of the teardown.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // lifetime: above 0, every challenge ends this many seconds after it was
  // made (the expiry path); 0 keeps the minute the devices ask for.
  void StartServer(const std::string& lifetime = "0") {
    server_ =
        std::make_unique<ServerProcess>(QV_SERVER_BINARY,
                                        ServerArgs(dir_ / "data")
                                            .Set("--round-matchmaking-wait-seconds", "1")
                                            .Set("--challenges-fixed-lifetime-seconds", lifetime),
                                        30s);
    ASSERT_TRUE(server_->ready()) << "quorvela-server did not get ready";
  }

  // Runs one set of scripted clients to the end against the server already running, so a test can
  // call it several times. Calls that name the same profiles folder share what the devices saved
  // there; another name gives separate devices.
  bot::BotRunResult Play(const json& script, int clients, const std::string& profiles = "profiles",
                         double deadline = 90) {
    bot::BotRunOptions o = BotOptions(*server_, dir_ / "data", script, clients);
    o.settings.pushPollSeconds = 0.2;
    o.profileRoot = dir_ / profiles;
    o.timeScale = 4;
    o.seed = 5;
    o.deadlineSeconds = deadline;
    auto result = bot::RunBots(o);
    // Unfinished clients are recorded here without ending the test, so the tests still assert
    // allFinished before they index into the reports.
    ExpectEveryClientFinished(result);
    return result;
  }

  fs::path dir_;
  // Null until StartServer has run.
  std::unique_ptr<ServerProcess> server_;
};

// The numbers under invite are places in the clients list: client 0 invites 1 (Bilal) and 2
// (Chloe).
TEST_F(ChallengeE2E, TheFriendWhoAcceptedPlaysWithTheHostAndFourBots) {
  StartServer();
  auto run = Play({{"clients",
                    {{{"social", "dev-amira"}, {"host", {{"invite", {1, 2}}}}},
                     {{"social", "dev-bilal"}, {"answer", "accept"}},
                     {{"social", "dev-chloe"}, {"answer", "decline"}}}}},
                  3);
  ASSERT_TRUE(run.allFinished);
  ASSERT_EQ(run.reports.size(), 3u);
  const json& host = run.reports[0];
  const json& bilal = run.reports[1];
  const json& chloe = run.reports[2];
  // Both invited friends have a placeholder, although only one of them accepts.
  EXPECT_EQ(host["challenge"]["placeholders"], 2);
  EXPECT_TRUE(host["challenge"]["waitingLabel"].get<bool>());
  EXPECT_EQ(host["challenge"]["accepted"], 1);
  EXPECT_EQ(host["challenge"]["declined"], 1);

  const json& invitation = chloe["challenge"]["invitation"];
  EXPECT_EQ(invitation["message"], "Amira Haddad has challenged you to play Quorvela in English");
  EXPECT_EQ(invitation["rtlMessage"], "وقد تحدى لك للعب راة كورفيلا في عربى Amira Haddad");
  EXPECT_TRUE(invitation["timerShown"].get<bool>());
  EXPECT_EQ(invitation["countdown"][0], "40");
  EXPECT_TRUE(chloe["matchRounds"].empty());

  ASSERT_EQ(host["matchRounds"].size(), 1u);
  ASSERT_EQ(bilal["matchRounds"].size(), 1u) << bilal["timeline"].dump();
  auto [people, bots] = Company(host["matchRounds"][0]);
  // Comparing whole sets also proves that Chloe, who declined, was not seated.
  EXPECT_EQ(people, (std::set<std::string>{host["userId"], bilal["userId"]}));
  EXPECT_EQ(bots, 4);
  EXPECT_EQ(host["matchRounds"][0]["round"], "A");
  // Every device scored every seat alike.
  EXPECT_EQ(SeatPoints(host["matchRounds"][0]), SeatPoints(bilal["matchRounds"][0]));
}

TEST_F(ChallengeE2E, AChallengeLeftToExpireStillStartsWithTheHostInTheMatch) {
  // Six seconds instead of a minute, so the host, who starts only on expiry, does not hold the
  // test up for long.
  StartServer("6");
  auto run =
      Play({{"clients",
             {{{"social", "dev-amira"}, {"host", {{"invite", {1}}, {"startWhen", "expired"}}}},
              {{"social", "dev-bilal"}, {"answer", "accept"}}}}},
           2);
  ASSERT_TRUE(run.allFinished);
  ASSERT_EQ(run.reports.size(), 2u);
  const json& host = run.reports[0];
  const json& bilal = run.reports[1];
  EXPECT_TRUE(host["challenge"]["expired"].get<bool>());
  ASSERT_EQ(bilal["matchRounds"].size(), 1u);
  // The company is read from Bilal's report, so this shows that the friend's device saw the host
  // seated too.
  auto [people, bots] = Company(bilal["matchRounds"][0]);
  EXPECT_EQ(people, (std::set<std::string>{host["userId"], bilal["userId"]}));
  EXPECT_EQ(bots, 4);
}

// The host leaves only once the accepted count reaches 2, so both friends have already said yes
// when the challenge goes away.
TEST_F(ChallengeE2E, TheHostLeavingSendsBothFriendsHome) {
  StartServer();
  auto run =
      Play({{"clients",
             {{{"social", "dev-amira"}, {"host", {{"invite", {1, 2}}, {"leaveAtAccepted", 2}}}},
              {{"social", "dev-bilal"}, {"answer", "accept"}},
              {{"social", "dev-chloe"}, {"answer", "accept"}}}}},
           3);
  ASSERT_TRUE(run.allFinished);
  ASSERT_EQ(run.reports.size(), 3u);
  EXPECT_TRUE(run.reports[0]["challenge"]["left"].get<bool>());
  for (int i : {1, 2}) {
    // A report without the stopped entry reads as false and fails the expectation for that client.
    EXPECT_TRUE(run.reports[i]["challenge"].value("stopped", false)) << "client " << i;
    EXPECT_TRUE(run.reports[i]["matchRounds"].empty()) << "client " << i;
  }
}

// Chloe's script says accept, but with her coins set to 4 the host must count one decline and no
// acceptance.
TEST_F(ChallengeE2E, AnInviteeWithFourCoinsIsToldAndTheHostSeesTheDecline) {
  StartServer();
  auto run =
      Play({{"clients",
             {{{"social", "dev-amira"}, {"host", {{"invite", {1}}, {"startWhen", "answers"}}}},
              {{"social", "dev-chloe"}, {"setCoins", 4}, {"answer", "accept"}}}}},
           2);
  ASSERT_TRUE(run.allFinished);
  ASSERT_EQ(run.reports.size(), 2u);
  EXPECT_EQ(run.reports[0]["challenge"]["declined"], 1);
  EXPECT_EQ(run.reports[0]["challenge"]["accepted"], 0);
  const json& alerts = run.reports[1]["alerts"];
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts[0]["title"], "NO COINS!");
}

// Three runs against one server, in this order: Bilal signs in, Amira challenges him, Bilal comes
// back. The first and last share the profile folder "bilal", so he returns on the same device. The
// challenge keeps its normal minute, and the last run has to reach it within that time.
TEST_F(ChallengeE2E, APlayerWhoseGameStartsLaterGetsThePushAndTheListedInvitation) {
  StartServer();
  // Bilal plays once, so his device is registered for push, and closes the game.
  auto first = Play({{"clients", {{{"social", "dev-bilal"}, {"loginOnly", true}}}}}, 1, "bilal");
  ASSERT_TRUE(first.allFinished);
  // Bilal is not among the clients of Amira's run, so he is invited by his user id rather than by
  // a place in the list.
  const std::string bilalId = first.reports[0]["userId"];
  // Amira challenges him while his game is closed.
  auto host = Play(
      {{"clients",
        {{{"social", "dev-amira"}, {"host", {{"invite", {bilalId}}, {"startWhen", "created"}}}}}}},
      1, "amira");
  ASSERT_TRUE(host.allFinished);
  // His game starts again: the push brings him to the listing.
  auto later = Play({{"clients", {{{"social", "dev-bilal"}, {"answer", "expire"}}}}}, 1, "bilal");
  ASSERT_TRUE(later.allFinished);
  const json& invitation = later.reports[0]["challenge"]["invitation"];
  // Without an invitation there is nothing to index below, so the test stops here and prints what
  // the device did.
  ASSERT_TRUE(invitation.is_object()) << later.reports[0]["timeline"].dump();
  // Unlike the invitation Chloe receives while her game is running, the listed one shows no timer.
  EXPECT_FALSE(invitation["timerShown"].get<bool>());
  ASSERT_FALSE(invitation["countdown"].empty());
  EXPECT_EQ(invitation["countdown"][0], "10");
  // Bilal's script lets the invitation run out, so the countdown goes all the way from 10 to 1.
  EXPECT_EQ(invitation["countdown"].back(), "1");
  EXPECT_EQ(invitation["message"], "Amira Haddad has challenged you to play Quorvela in English");
}

}  // namespace
}  // namespace qv::test
