// Several backend nodes on one PostgreSQL and one Redis: real
// quorvela-server processes on loopback, each with a relay shard of its own,
// and headless players signed in on different nodes. Every wait has a
// deadline.

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// The body of GET path from a loopback HTTP port, or empty.
std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : out.substr(body + 4);
}

// The sum of a figure's samples in a /metrics page.
double Figure(const std::string& page, const std::string& name) {
  double sum = 0;
  size_t at = 0;
  while ((at = page.find("\n" + name, at)) != std::string::npos) {
    at += 1;
    const size_t end = page.find('\n', at);
    const std::string line = page.substr(at, end - at);
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next == ' ' || next == '{')
      sum += std::strtod(line.substr(line.rfind(' ') + 1).c_str(), nullptr);
  }
  return sum;
}

int HttpPortOf(const ServerProcess& p) {
  const std::string url = p.Service("http");  // "http://127.0.0.1:<port>/"
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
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
  std::string Storage() const {
    return db_->connection() + " application_name=" + db_->schema() +
           " options='-csearch_path=" + db_->schema() + "'";
  }

  ServerProcess& StartNode(const std::string& name, const std::string& role = "all") {
    const std::string storage = Storage();
    std::vector<std::string> args = {"--role",
                                     role,
                                     "--data-dir",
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

  // A relay process of one shard that reports to one backend node only.
  ServerProcess& StartRelay(const std::string& name, const std::string& reportTo) {
    const std::string backend =
        "http://127.0.0.1:" + std::to_string(HttpPortOf(*nodes_.at(reportTo)));
    std::vector<std::string> args = {"--role",
                                     "relay",
                                     "--data-dir",
                                     (dir_ / name).string(),
                                     "--http-port",
                                     "0",
                                     "--relay-port",
                                     "0",
                                     "--relay-shards",
                                     "1",
                                     "--cluster-relay-name",
                                     name,
                                     "--cluster-backends",
                                     backend,
                                     "--storage-connection",
                                     Storage(),
                                     "--cluster-secret",
                                     "e2e cluster secret",
                                     "--secrets-server-secret",
                                     "e2e server secret",
                                     "--round-tick-seconds",
                                     "0.05",
                                     "--round-word-entry-seconds",
                                     "2.05",
                                     "--round-vote-step-seconds",
                                     "0.3",
                                     "--log-level",
                                     "warn"};
    auto relay = std::make_unique<ServerProcess>(QV_SERVER_BINARY, args, 60s);
    EXPECT_TRUE(relay->ready()) << "relay " << name << " did not get ready";
    nodes_[name] = std::move(relay);
    return *nodes_[name];
  }

  // Waits until a figure on a process's /metrics page reaches want.
  bool WaitForFigure(const std::string& process, const std::string& figure, double want,
                     std::chrono::milliseconds deadline = 10s) {
    const int port = HttpPortOf(*nodes_.at(process));
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (Figure(HttpGet(port, "/metrics"), figure) >= want)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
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

  // Players i on nodes[i], pressing Play together, or playing the scripts
  // of clients when given.
  bot::BotRunResult Play(const std::vector<std::string>& nodes, bool wholeMatch,
                         json clients = nullptr) {
    bot::BotRunOptions o;
    for (const auto& n : nodes)
      o.clientSettings.push_back(SettingsOf(n));
    o.settings = o.clientSettings.front();
    o.profileRoot = dir_ / "profiles";
    o.clients = static_cast<int>(nodes.size());
    const bool together = clients.is_null();
    if (together) {
      clients = json::array();
      for (size_t i = 0; i < nodes.size(); ++i)
        clients.push_back({{"strong", true}});
    }
    std::string error;
    auto parsed = bot::ParseScript({{"clients", clients}}, error);
    EXPECT_TRUE(parsed) << error;
    if (parsed)
      o.script = *parsed;
    o.wholeMatch = wholeMatch;
    o.playTogether = together;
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

// The relay process reports to node a only; the matchmaker is b, which
// knows of it through the registry in Redis and places the match there.
TEST_F(ClusterE2E, AMatchGoesToARelayThatReportedToAnotherNode) {
  StartNode("b", "backend");
  ASSERT_EQ(Matchmaker(), "b");
  StartNode("a", "backend");
  StartRelay("far", "a");
  ASSERT_TRUE(WaitForFigure("b", "qv_cluster_relays", 1)) << "b never learned of the relay";
  auto result = Play({"a", "b"}, /*wholeMatch=*/false);
  ExpectPlayedTogether(result, 1);
  EXPECT_GE(Figure(HttpGet(HttpPortOf(*nodes_.at("far")), "/metrics"), "qv_relay_joins_total"), 2)
      << "both players joined the relay process";
}

// The host is on a, the friend on b and the challenges run on m, the
// matchmaker's node: the invitation, the answer, the start and the match
// all cross nodes.
TEST_F(ClusterE2E, AChallengeMadeOnOneNodeIsAcceptedOnAnotherAndPlayed) {
  StartNode("m");
  ASSERT_EQ(Matchmaker(), "m");
  StartNode("a");
  StartNode("b");
  auto result = Play({"a", "b"}, /*wholeMatch=*/false,
                     {{{"social", "dev-amira"}, {"host", {{"invite", {1}}}}},
                      {{"social", "dev-bilal"}, {"answer", "accept"}}});
  ASSERT_TRUE(result.allFinished);
  const json& host = result.reports[0];
  EXPECT_EQ(host["challenge"]["accepted"], 1);
  EXPECT_EQ(host["matchRounds"][0]["round"], "A");
  ExpectPlayedTogether(result, 1);
  EXPECT_GE(Figure(HttpGet(HttpPortOf(*nodes_.at("a")), "/metrics"),
                   "qv_cluster_matchmaking_forwarded_total"),
            2)
      << "the host's node forwarded the challenge";
}

}  // namespace
}  // namespace qv::test
