// Several backend nodes on one PostgreSQL and one Redis: real
// quorvela-server processes on loopback, each with a relay shard of its own,
// and headless players signed in on different nodes. Every wait has a
// deadline.

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv/bot/bot_runner.h"
#include "redis_process.h"
#include "server_process.h"
#include "server_storage/test_databases.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::set<std::string> People(const json& round) {
  std::set<std::string> people;
  for (const json& seat : round["seats"])
    if (!seat["player"].is_null() && !seat["player"]["isBot"].get<bool>())
      people.insert(seat["player"]["userId"].get<std::string>());
  return people;
}

class ClusterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = server::testing_db::PgDatabase::ServerConnection();
    if (!connection)
      GTEST_SKIP() << "no PostgreSQL for the tests (QV_PG_URL_FILE)";
    db_ = std::make_unique<server::testing_db::PgDatabase>(*connection);
    dir_ = fs::temp_directory_path() /
           ("qv_cluster_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    redis_ = std::make_unique<RedisProcess>(dir_ / "redis");
    ASSERT_TRUE(redis_->Start()) << "redis-server did not start";
  }

  void TearDown() override {
    nodes_.clear();
    redis_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A backend node with one relay shard of its own, sharing the database,
  // Redis and the secrets with the others.
  ServerProcess& StartNode(const std::string& name) {
    const std::string storage = db_->connection() + " application_name=" + db_->schema() +
                                " options='-csearch_path=" + db_->schema() + "'";
    std::vector<std::string> args = {"--data-dir",
                                     (dir_ / name).string(),
                                     "--backend-port",
                                     "0",
                                     "--http-port",
                                     "0",
                                     "--words-port",
                                     "0",
                                     "--relay-port",
                                     "0",
                                     "--relay-shards",
                                     "1",
                                     "--storage-connection",
                                     storage,
                                     "--storage-connections",
                                     "2",
                                     "--cluster-redis",
                                     redis_->address(),
                                     "--cluster-secret",
                                     "e2e cluster secret",
                                     "--secrets-server-secret",
                                     "e2e server secret",
                                     "--cluster-node-name",
                                     name,
                                     "--cluster-lease-ms",
                                     "1000",
                                     "--round-tick-seconds",
                                     "0.05",
                                     "--round-word-entry-seconds",
                                     "2.05",
                                     "--round-vote-step-seconds",
                                     "0.3",
                                     "--round-matchmaking-wait-seconds",
                                     "3",
                                     "--round-bot-votes=false",
                                     "--log-level",
                                     "warn"};
    auto node = std::make_unique<ServerProcess>(QV_SERVER_BINARY, args, 60s);
    EXPECT_TRUE(node->ready()) << "node " << name << " did not get ready";
    nodes_[name] = std::move(node);
    return *nodes_[name];
  }

  GameSettings SettingsOf(const std::string& name) {
    return bot::SettingsForEndpoints(GameSettings{}, nodes_.at(name)->lines(),
                                     (dir_ / name / "words_cert.pem").string());
  }

  // The name of the node that holds the matchmaker's lease, waiting for one.
  std::string Matchmaker(std::chrono::milliseconds deadline = 10s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      std::string holder;
      if (redisContext* c = redisConnect("127.0.0.1", redis_->port()); c && !c->err) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "GET qv:matchmaker"));
        if (r && r->type == REDIS_REPLY_STRING)
          holder.assign(r->str, r->len);
        if (r)
          freeReplyObject(r);
        redisFree(c);
      }
      if (auto dash = holder.rfind('-'); dash != std::string::npos)
        return holder.substr(0, dash);
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // Players i on nodes[i], pressing Play together.
  bot::BotRunResult Play(const std::vector<std::string>& nodes, bool wholeMatch) {
    bot::BotRunOptions o;
    for (const auto& n : nodes)
      o.clientSettings.push_back(SettingsOf(n));
    o.settings = o.clientSettings.front();
    o.profileRoot = dir_ / "profiles";
    o.clients = static_cast<int>(nodes.size());
    json clients = json::array();
    for (size_t i = 0; i < nodes.size(); ++i)
      clients.push_back({{"strong", true}});
    std::string error;
    auto parsed = bot::ParseScript({{"clients", clients}}, error);
    EXPECT_TRUE(parsed) << error;
    if (parsed)
      o.script = *parsed;
    o.wholeMatch = wholeMatch;
    o.playTogether = true;
    o.timeScale = 4;
    o.seed = 5;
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

  // Both players shared every round they played and their devices agree.
  void ExpectPlayedTogether(const bot::BotRunResult& result, size_t rounds) {
    ASSERT_EQ(result.reports.size(), 2u);
    const json& a = result.reports[0];
    const json& b = result.reports[1];
    const std::set<std::string> both = {a["userId"], b["userId"]};
    ASSERT_EQ(a["matchRounds"].size(), rounds);
    ASSERT_EQ(b["matchRounds"].size(), rounds);
    for (size_t i = 0; i < rounds; ++i) {
      const json& ra = a["matchRounds"][i];
      const json& rb = b["matchRounds"][i];
      EXPECT_EQ(People(ra), both) << "round " << i;
      EXPECT_EQ(ra["letter"], rb["letter"]) << "round " << i;
      ASSERT_EQ(ra["seats"].size(), rb["seats"].size());
      for (size_t s = 0; s < ra["seats"].size(); ++s)
        EXPECT_EQ(ra["seats"][s]["points"], rb["seats"][s]["points"]) << "seat " << s;
      EXPECT_EQ(ra["winners"], rb["winners"]) << "round " << i;
    }
  }

  std::unique_ptr<server::testing_db::PgDatabase> db_;
  fs::path dir_;
  std::unique_ptr<RedisProcess> redis_;
  std::map<std::string, std::unique_ptr<ServerProcess>> nodes_;
};

TEST_F(ClusterE2E, PlayersOnDifferentNodesAreMatchedTogetherAndPlayTheWholeMatch) {
  StartNode("a");
  StartNode("b");
  ASSERT_FALSE(Matchmaker().empty()) << "no node took the matchmaker's lease";
  auto result = Play({"a", "b"}, /*wholeMatch=*/true);
  ExpectPlayedTogether(result, 3);
  for (const json& r : result.reports)
    EXPECT_EQ(r["stage"], "done");
}

TEST_F(ClusterE2E, WhenTheMatchmakersNodeIsKilledAnotherTakesOver) {
  for (const char* n : {"a", "b", "c"})
    StartNode(n);
  const std::string first = Matchmaker();
  ASSERT_FALSE(first.empty());
  nodes_.at(first)->Kill();
  // The lease lapses within a second and a survivor takes it.
  std::string next;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((next.empty() || next == first) && std::chrono::steady_clock::now() < until)
    next = Matchmaker(1s);
  ASSERT_FALSE(next.empty());
  ASSERT_NE(next, first) << "the lease stayed with a dead node";
  std::vector<std::string> survivors;
  for (auto& [name, node] : nodes_)
    if (name != first)
      survivors.push_back(name);
  auto result = Play(survivors, /*wholeMatch=*/false);
  ExpectPlayedTogether(result, 1);
}

}  // namespace
}  // namespace qv::test
