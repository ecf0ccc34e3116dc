// Several backend nodes on one PostgreSQL and one Redis: real
// quorvela-server processes on loopback, each with a relay shard of its own,
// and headless players signed in on different nodes. Every wait has a
// deadline.

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bot_play.h"
#include "qv/bot/bot_runner.h"
#include "qv/game/session/session_manager.h"
#include "qv/headless/headless_client.h"
#include "qv/server/cluster/cluster.h"
#include "redis_process.h"
#include "server_backend/ws_client.h"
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

// A relay process that has hung: it keeps reporting a shard under the
// cluster's secret, the least loaded of all so that matches go to it first,
// and its control port takes every connection and never answers.
class HungRelay {
 public:
  HungRelay(const std::string& name, const std::vector<int>& backendPorts) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          const int fd = ::accept(listener_, nullptr, nullptr);
          if (fd >= 0) {
            std::lock_guard lock(mutex_);
            held_.push_back(fd);  // read by nobody, answered never
          }
        }
      }
    });
    reporter_ = std::thread([this, name, backendPorts] {
      std::unique_lock lock(mutex_);
      do {
        lock.unlock();
        const json report = {{"relay", name},
                             {"control", "http://127.0.0.1:" + std::to_string(port_)},
                             {"sentAtMs", WallMs()},
                             {"shards",
                              {{{"id", name + "-0"},
                                {"host", "127.0.0.1"},
                                {"port", port_},
                                {"sessions", 0},
                                {"seats", 0},
                                {"maxSessions", 1000},
                                {"maxSeats", 4000}}}}};
        for (int port : backendPorts)
          server::cluster::PostSigned(
              "http://127.0.0.1:" + std::to_string(port) + server::cluster::kRegisterPath,
              "e2e cluster secret", report.dump(), 1000);
        lock.lock();
      } while (!wake_.wait_for(lock, 300ms, [this] { return stop_.load(); }));
    });
  }
  ~HungRelay() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread* t : {&accepter_, &reporter_})
      if (t->joinable())
        t->join();
    for (int fd : held_)
      ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  // Connections the backends opened to ask something.
  size_t Asked() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  static int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> held_;
  std::thread accepter_, reporter_;
};

// A device that signs in afresh and reads its statistics, again and again
// until stopped, timing every answer.
class Prober {
 public:
  explicit Prober(int backendPort) {
    thread_ = std::thread([this, backendPort] {
      for (int i = 0; !stop_.load(); ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto client = WsClient::Connect("127.0.0.1", backendPort);
        json up = client ? client->Request("authenticateDevice",
                                           {{"displayName", "Prober"},
                                            {"deviceId", "prober-" + std::to_string(i)},
                                            {"deviceSecret", "prober-secret-0123"}},
                                           10s)
                         : json();
        Took(started, up);
        if (up.is_null() || up.value("error", false))
          continue;
        const auto asked = std::chrono::steady_clock::now();
        Took(asked, client->Request("logEvent",
                                    {{"eventKey", "loadPlayerStats"}, {"attributes", {}}}, 10s));
        std::this_thread::sleep_for(20ms);  // pacing of the load, not a wait for an event
      }
    });
  }
  ~Prober() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  // Milliseconds of every answer, in order of size; failures counted apart.
  std::vector<double> Sorted() {
    std::lock_guard lock(mutex_);
    std::vector<double> out = ms_;
    std::sort(out.begin(), out.end());
    return out;
  }
  int failed() const { return failed_.load(); }

 private:
  void Took(std::chrono::steady_clock::time_point since, const json& answer) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
    if (answer.is_null() || answer.value("error", false))
      ++failed_;
    std::lock_guard lock(mutex_);
    ms_.push_back(ms);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::mutex mutex_;
  std::vector<double> ms_;
  std::thread thread_;
};

double At(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0
                        : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

class ClusterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = server::testing_db::PgDatabase::ServerConnection();
    if (!connection)
      GTEST_SKIP() << "no PostgreSQL for the tests (QV_PG_URL_FILE)";
    db_ = std::make_unique<server::testing_db::PgDatabase>(*connection);
    dir_ = FreshTestDir("qv_cluster_e2e_");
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

  ServerProcess& StartNode(const std::string& name, const std::string& role = "all",
                           const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    const std::string storage = Storage();
    ServerArgs args(dir_ / name);
    args.Set("--role", role)
        .Set("--relay-shards", "1")
        .Cluster(storage, redis_->address(), name)
        .Set("--round-matchmaking-wait-seconds", "3")
        .Flag("--round-bot-votes", false);
    for (const auto& [option, value] : extra)
      args.Set(option, value);
    auto node = std::make_unique<ServerProcess>(QV_SERVER_BINARY, args, 60s);
    EXPECT_TRUE(node->ready()) << "node " << name << " did not get ready";
    nodes_[name] = std::move(node);
    return *nodes_[name];
  }

  // A relay process of one shard that reports to the backend nodes named.
  ServerProcess& StartRelay(const std::string& name, const std::vector<std::string>& reportTo) {
    std::string backend;
    for (const auto& node : reportTo)
      backend += (backend.empty() ? "" : ",") + std::string("http://127.0.0.1:") +
                 std::to_string(HttpPortOf(*nodes_.at(node)));
    ServerArgs args(dir_ / name);
    args.Set("--role", "relay")
        .Without("--backend-port")
        .Without("--words-port")
        .Set("--relay-shards", "1")
        .Set("--cluster-relay-name", name)
        .Set("--cluster-backends", backend)
        .Set("--storage-connection", Storage())
        .Set("--cluster-secret", "e2e cluster secret")
        .Set("--secrets-server-secret", "e2e server secret");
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

  // A device of a player on node name, which knows the other backend nodes
  // to go to when its own cannot be reached.
  GameSettings SettingsOf(const std::string& name) {
    GameSettings settings = bot::SettingsForEndpoints(GameSettings{}, nodes_.at(name)->lines(),
                                                      (dir_ / name / "words_cert.pem").string());
    for (const auto& [other, node] : nodes_)
      if (other != name && node->HasService("backend"))
        settings.backendFallbackUrls.push_back(node->Service("backend"));
    // The device's check for the internet goes to the development pages of
    // a process the test does not kill.
    if (!internet_.empty()) {
      const std::string pages = "127.0.0.1:" + std::to_string(HttpPortOf(*nodes_.at(internet_)));
      settings.connectivityPageUrl = "http://" + pages + "/connectivity";
      settings.pingTarget = pages;
    }
    return settings;
  }

  // The whole deployment: three backend nodes (m the matchmaker, a and b),
  // two relay processes reporting to all three, PostgreSQL and Redis.
  void StartFullCluster() {
    StartNode("m", "backend");
    ASSERT_EQ(Matchmaker(), "m");
    StartNode("a", "backend");
    StartNode("b", "backend");
    for (const char* relay : {"r1", "r2"})
      StartRelay(relay, {"m", "a", "b"});
    for (const char* node : {"m", "a", "b"})
      ASSERT_TRUE(WaitForFigure(node, "qv_cluster_relays", 2))
          << node << " never learned of both relays";
  }

  // Kills a backend node once a client on it types in its first round, and
  // times how long that device is without a backend.
  struct NodeKill {
    std::string node;
    int client = 0;
    std::optional<std::chrono::steady_clock::time_point> killedAt, resumedAt;
    bool lost = false;

    std::function<void(int, HeadlessClient&, const char*)> AfterFrame(ClusterE2E& test) {
      return [this, &test](int index, HeadlessClient& c, const char* stage) {
        if (index != client)
          return;
        const bool up = c.world().services().backend->IsAvailable();
        Element* typing = c.world().FindByName("GameScreen");
        if (!killedAt && std::string(stage) == "inRound" && typing && typing->ActiveInHierarchy()) {
          test.nodes_.at(node)->Kill();
          killedAt = std::chrono::steady_clock::now();
        } else if (killedAt && !up) {
          lost = true;
        } else if (lost && up && !resumedAt) {
          resumedAt = std::chrono::steady_clock::now();
        }
      };
    }
    void ExpectResumed() const {
      ASSERT_TRUE(killedAt) << "the round never began";
      ASSERT_TRUE(resumedAt) << "the device never had a backend again";
      const double seconds = std::chrono::duration<double>(*resumedAt - *killedAt).count();
      std::printf("backend available again %.2f s after node %s was killed\n", seconds,
                  node.c_str());
      EXPECT_LT(seconds, 10);
    }
  };

  // Which relay process runs the match a device is in, by the port it plays on.
  std::string RelayOf(HeadlessClient& client) {
    auto* sm = client.world().Get<SessionManager>();
    if (!sm || !sm->rtSessionInfo)
      return {};
    for (auto& [name, node] : nodes_) {
      const std::string relay = node->Service("relay");
      if (!relay.empty() &&
          std::atoi(relay.substr(relay.rfind(':') + 1).c_str()) == sm->rtSessionInfo->portID)
        return name;
    }
    return {};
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
                         json clients = nullptr, bool together = false,
                         std::function<void(int, HeadlessClient&, const char*)> afterFrame = {}) {
    bot::BotRunOptions o;
    for (const auto& n : nodes)
      o.clientSettings.push_back(SettingsOf(n));
    o.settings = o.clientSettings.front();
    // Each run's players are new devices.
    o.profileRoot = dir_ / ("profiles-" + std::to_string(runs_++));
    o.clients = static_cast<int>(nodes.size());
    together = together || clients.is_null();
    if (clients.is_null()) {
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
    o.afterFrame = std::move(afterFrame);
    auto result = bot::RunBots(o);
    ExpectEveryClientFinished(result);
    return result;
  }

  // Both players shared every round they played and their devices agree.
  void ExpectPlayedTogether(const bot::BotRunResult& result, size_t rounds) {
    ASSERT_EQ(result.reports.size(), 2u);
    ExpectPlayedTogether({&result.reports[0], &result.reports[1]}, rounds);
  }
  // The same for the players of these reports: every one of them, and no
  // other person, in each round, with the same letter, points and winners.
  void ExpectPlayedTogether(const std::vector<const json*>& reports, size_t rounds) {
    std::set<std::string> all;
    for (const json* r : reports)
      all.insert((*r)["userId"].get<std::string>());
    for (const json* r : reports)
      ASSERT_EQ((*r)["matchRounds"].size(), rounds) << "client " << (*r)["client"];
    const json& a = *reports.front();
    for (const json* other : reports) {
      const json& b = *other;
      for (size_t i = 0; i < rounds; ++i) {
        const json& ra = a["matchRounds"][i];
        const json& rb = b["matchRounds"][i];
        EXPECT_EQ(People(rb), all) << "round " << i << " of client " << b["client"];
        EXPECT_EQ(ra["letter"], rb["letter"]) << "round " << i;
        ASSERT_EQ(ra["seats"].size(), rb["seats"].size());
        for (size_t s = 0; s < ra["seats"].size(); ++s)
          EXPECT_EQ(ra["seats"][s]["points"], rb["seats"][s]["points"]) << "seat " << s;
        EXPECT_EQ(ra["winners"], rb["winners"]) << "round " << i;
      }
    }
    if (HasFailure())
      for (const json* r : reports)
        std::printf("client %d: %s\n", (*r)["client"].get<int>(), (*r)["timeline"].dump(1).c_str());
  }

  int BackendPortOf(const std::string& name) const {
    const std::string url = nodes_.at(name)->Service("backend");  // "ws://127.0.0.1:<port>/backend"
    const size_t colon = url.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url.substr(colon + 1).c_str());
  }
  int RelayPortOf(const std::string& name) const {
    const std::string relay = nodes_.at(name)->Service("relay");
    return std::atoi(relay.substr(relay.rfind(':') + 1).c_str());
  }

  // The data of the first notification of a kind the device has had, waiting
  // for it until the deadline.
  static std::optional<json> WaitForNote(WsClient& device, const std::string& notify,
                                         std::chrono::steady_clock::time_point until) {
    for (;;) {
      for (const json& n : device.Notifications())
        if (n.value("notify", std::string()) == notify)
          return n["data"];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      auto text = device.Receive(left);
      if (!text)
        return std::nullopt;
      json j = json::parse(*text, nullptr, false);
      if (j.is_object() && j.contains("notify"))
        device.Notifications().push_back(std::move(j));
    }
  }

  // Six new players on node name ask for a match of group A0 one after the
  // other, which makes a company of six and so a match at once. The time
  // from the last request to the last onMatchFound and the relay port they
  // were all given; nullopt when a step failed or took over 20 s.
  struct Found {
    double ms = 0;
    int port = 0;
    std::vector<std::unique_ptr<WsClient>> players;
  };
  std::optional<Found> MatchOfSix(const std::string& node, const std::string& tag) {
    const int port = BackendPortOf(node);
    std::vector<std::unique_ptr<WsClient>> players;
    for (int i = 0; i < 6; ++i) {
      auto device = WsClient::Connect("127.0.0.1", port);
      if (!device)
        return std::nullopt;
      json up =
          device->Request("authenticateDevice", {{"displayName", "Guest " + std::to_string(i)},
                                                 {"deviceId", tag + "-" + std::to_string(i)},
                                                 {"deviceSecret", "six-secret-0123456"}});
      EXPECT_FALSE(up.is_null() || up.value("error", false)) << up.dump();
      if (up.is_null() || up.value("error", false))
        return std::nullopt;
      players.push_back(std::move(device));
    }
    std::chrono::steady_clock::time_point asked;
    for (auto& device : players) {
      json r = device->Request(
          "requestMatchmaking",
          {{"matchShortCode", "random_matchmaking"}, {"matchGroup", "A0"}, {"skill", 0}}, 10s);
      EXPECT_FALSE(r.is_null() || r.value("error", false)) << r.dump();
      if (r.is_null() || r.value("error", false))
        return std::nullopt;
      asked = std::chrono::steady_clock::now();
    }
    std::set<int> ports;
    for (auto& device : players) {
      auto found = WaitForNote(*device, "onMatchFound", asked + 20s);
      if (!found)
        return std::nullopt;
      ports.insert((*found)["port"].get<int>());
    }
    EXPECT_EQ(ports.size(), 1u) << "the six were sent to different relays";
    return Found{
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count(),
        *ports.begin(), std::move(players)};
  }

  std::unique_ptr<server::testing_db::PgDatabase> db_;
  fs::path dir_;
  std::unique_ptr<RedisProcess> redis_;
  std::map<std::string, std::unique_ptr<ServerProcess>> nodes_;
  int runs_ = 0;
  std::string internet_;  // empty: each device's own node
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
  StartRelay("far", {"a"});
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

// Players signed in on two nodes play a round on a relay process; the
// matchmaker's node is killed and the lease moves; a challenge made on one
// node is then answered on the other and played.
TEST_F(ClusterE2E, TheFullSetupMatchesAcrossNodesHandsTheLeaseOverAndCarriesAChallenge) {
  StartFullCluster();
  auto first = Play({"a", "b"}, /*wholeMatch=*/false);
  ExpectPlayedTogether(first, 1);
  double joins = 0;
  for (const char* relay : {"r1", "r2"})
    joins += Figure(HttpGet(HttpPortOf(*nodes_.at(relay)), "/metrics"), "qv_relay_joins_total");
  EXPECT_GE(joins, 2) << "the match ran on a relay process";

  nodes_.at("m")->Kill();
  std::string next;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((next.empty() || next == "m") && std::chrono::steady_clock::now() < until)
    next = Matchmaker(1s);
  ASSERT_TRUE(next == "a" || next == "b") << "the lease went to \"" << next << "\"";

  auto challenge = Play({"a", "b"}, /*wholeMatch=*/false,
                        {{{"social", "dev-amira"}, {"host", {{"invite", {1}}}}},
                         {{"social", "dev-bilal"}, {"answer", "accept"}}});
  ASSERT_TRUE(challenge.allFinished);
  EXPECT_EQ(challenge.reports[0]["challenge"]["accepted"], 1);
  ExpectPlayedTogether(challenge, 1);
}

// Node a is killed with two of the three players of a match on it as the
// round begins. The app that keeps running goes over to another node and
// resumes its session there; the other, killed while its player votes and
// started again, signs in on a node that did not form the match, which
// offers it the match the matchmaker formed. The round goes on to its end
// and every device agrees.
TEST_F(ClusterE2E, KillingAPlayersNodeMovesItsPlayersToAnotherNodeAndTheMatchGoesOn) {
  StartFullCluster();
  internet_ = "m";
  NodeKill kill{"a", 0};
  const json strong = {{"strong", true}};
  json restarted = strong;
  restarted.update({{"leave", "voting"}, {"leaveHow", "quit"}, {"restartAfterSeconds", 0.5}});
  auto result = Play({"a", "a", "b"}, /*wholeMatch=*/false, {strong, restarted, strong},
                     /*together=*/true, kill.AfterFrame(*this));
  kill.ExpectResumed();
  ASSERT_EQ(result.reports.size(), 3u);
  for (const json& r : result.reports) {
    EXPECT_EQ(r["stage"], "done") << "client " << r["client"];
    EXPECT_FALSE(r["matchEnded"].get<bool>())
        << "client " << r["client"] << " " << r["alerts"].dump() << "\n"
        << r["timeline"].dump(1);
  }
  EXPECT_EQ(result.reports[1]["restarts"], 1) << result.reports[1]["timeline"].dump(1);
  ExpectPlayedTogether({&result.reports[0], &result.reports[1], &result.reports[2]}, 1);
}

// The node of one of two players is killed in round A; its device resumes on
// another node, and both go on through rounds B and C, whose matchmaking now
// runs through that node.
TEST_F(ClusterE2E, APlayerWhoseNodeWasKilledPlaysTheWholeMatchOnAnother) {
  StartFullCluster();
  internet_ = "m";
  NodeKill kill{"a", 0};
  auto result =
      Play({"a", "b"}, /*wholeMatch=*/true, nullptr, /*together=*/true, kill.AfterFrame(*this));
  kill.ExpectResumed();
  ASSERT_EQ(result.reports.size(), 2u);
  for (const json& r : result.reports)
    EXPECT_EQ(r["stage"], "done") << "client " << r["client"];
  // Rounds A and B together at least: a player may still be knocked out of
  // round B by the bots, which is no fault of the move.
  std::vector<json> played = result.reports;
  for (json& r : played) {
    std::string rounds;
    for (const json& round : r["matchRounds"])
      rounds += round["round"].get<std::string>() + " winners " + round["winners"].dump() + "; ";
    std::printf("client %d: %s\n", r["client"].get<int>(), rounds.c_str());
    ASSERT_GE(r["matchRounds"].size(), 2u) << "client " << r["client"];
    while (r["matchRounds"].size() > 2)
      r["matchRounds"].erase(r["matchRounds"].size() - 1);
  }
  ExpectPlayedTogether({&played[0], &played[1]}, 2);
}

// Two matches, one on each relay process (English and Arabic); the relay of
// the English one is killed while both are in their rounds. Its devices end
// the match with the disconnected alert and the game-disconnected popup
// over it, once; the other match plays on.
TEST_F(ClusterE2E, KillingARelayEndsItsMatchOnEveryDeviceWhileTheOtherRelayPlaysOn) {
  StartFullCluster();
  std::map<int, std::string> relayOf;
  std::string killed, spared;
  auto afterFrame = [&](int index, HeadlessClient& client, const char* stage) {
    if (!killed.empty() || std::string(stage) != "inRound" || relayOf.count(index))
      return;
    Element* typing = client.world().FindByName("GameScreen");
    if (!typing || !typing->ActiveInHierarchy())
      return;
    if (std::string relay = RelayOf(client); !relay.empty())
      relayOf[index] = relay;
    if (relayOf.size() == 4) {
      killed = relayOf[0];
      spared = relayOf[2];
      nodes_.at(killed)->Kill();
    }
  };
  const json english = {{"strong", true}};
  const json arabic = {{"strong", true}, {"language", "Arabic"}};
  auto result = Play({"a", "b", "a", "b"}, /*wholeMatch=*/false, {english, english, arabic, arabic},
                     /*together=*/true, afterFrame);
  ASSERT_FALSE(killed.empty()) << "the four players were never in their rounds together";
  EXPECT_NE(killed, spared) << "both matches ran on one relay";
  EXPECT_EQ(relayOf[1], killed);
  EXPECT_EQ(relayOf[3], spared);
  ASSERT_EQ(result.reports.size(), 4u);
  for (int i : {0, 1}) {
    const json& r = result.reports[static_cast<size_t>(i)];
    EXPECT_TRUE(r["matchEnded"].get<bool>()) << "client " << i;
    bool told = false;
    for (const json& alert : r["alerts"])
      told = told || alert["title"] == "DISCONNECTED!";
    EXPECT_TRUE(told) << "client " << i << " saw " << r["alerts"].dump();
    EXPECT_EQ(r["disconnectedPopups"], json::array({"YOU LEFT THE LAST MATCH"})) << "client " << i;
  }
  for (int i : {2, 3}) {
    const json& r = result.reports[static_cast<size_t>(i)];
    EXPECT_EQ(r["stage"], "done") << "client " << i;
    EXPECT_FALSE(r["matchEnded"].get<bool>()) << "client " << i;
    EXPECT_TRUE(r["disconnectedPopups"].empty()) << "client " << i;
  }
  ExpectPlayedTogether({&result.reports[2], &result.reports[3]}, 1);
}

// A relay process that takes the backend's requests and never answers is
// tried first: it reports no load at all. Nobody else waits for it: a device
// signs in and reads its statistics on the matchmaker's node all along, and
// two matches of six go to the relay that answers. The hung relay is tried
// once, for one relay timeout, and then left alone.
TEST_F(ClusterE2E, ARelayThatNeverAnswersHoldsUpNobodyAndItsMatchGoesToTheOther) {
  StartNode("m", "backend", {{"--cluster-relay-call-timeout-ms", "3000"}});
  ASSERT_EQ(Matchmaker(), "m");
  StartRelay("r1", {"m"});
  HungRelay hung("hung", {HttpPortOf(*nodes_.at("m"))});
  ASSERT_NE(hung.port(), 0);
  ASSERT_TRUE(WaitForFigure("m", "qv_cluster_relays", 2)) << "m never learned of both relays";

  Prober prober(BackendPortOf("m"));
  auto first = MatchOfSix("m", "first");
  auto second = MatchOfSix("m", "second");
  prober.Stop();
  const std::vector<double> probes = prober.Sorted();
  std::printf(
      "matched after %.0f ms and %.0f ms; %zu sign-in and event answers while matching: "
      "p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d failed; the hung relay was asked %zu times\n",
      first ? first->ms : -1.0, second ? second->ms : -1.0, probes.size(), At(probes, 0.5),
      At(probes, 0.99), probes.empty() ? 0.0 : probes.back(), prober.failed(), hung.Asked());

  ASSERT_TRUE(first) << "the first six were never matched";
  ASSERT_TRUE(second) << "the second six were never matched";
  EXPECT_EQ(first->port, RelayPortOf("r1"));
  EXPECT_EQ(second->port, RelayPortOf("r1"));
  EXPECT_GE(hung.Asked(), 1u) << "the hung relay, the least loaded, was never tried";
  const std::string metrics = HttpGet(HttpPortOf(*nodes_.at("m")), "/metrics");
  EXPECT_EQ(Figure(metrics, "qv_cluster_relay_calls_timed_out_total"), 1)
      << "the hung relay was tried for the second match too";
  EXPECT_EQ(Figure(metrics, "qv_cluster_relays_unhealthy"), 1);
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(prober.failed(), 0);
  EXPECT_LT(probes.back(), 1500) << "a request waited for the hung relay";
}

// Two matches run on two relay processes when one of them hangs (SIGSTOP:
// the kernel still takes the backend's connections). A player of its match
// whose app asks for its match again waits for that relay's timeout and is
// offered the match all the same; players of the other relay asking at the
// same time are answered at once.
TEST_F(ClusterE2E, ASeatQuestionToAHungRelayHoldsUpNoOtherReturningPlayer) {
  StartNode("m", "backend", {{"--cluster-relay-call-timeout-ms", "2000"}});
  ASSERT_EQ(Matchmaker(), "m");
  StartRelay("r1", {"m"});
  StartRelay("r2", {"m"});
  ASSERT_TRUE(WaitForFigure("m", "qv_cluster_relays", 2)) << "m never learned of both relays";
  auto first = MatchOfSix("m", "first");
  auto second = MatchOfSix("m", "second");
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->port, second->port) << "both matches went to one relay";
  const std::string hung = first->port == RelayPortOf("r1") ? "r1" : "r2";

  nodes_.at(hung)->Freeze(true);
  const auto frozenAt = std::chrono::steady_clock::now();
  json stuck;
  std::thread asking([&] { stuck = first->players[0]->Request("currentMatch", {}, 10s); });
  // The other relay's players ask while that question is open.
  std::vector<double> others;
  for (int round = 0; round < 3; ++round)
    for (auto& device : second->players) {
      const auto sent = std::chrono::steady_clock::now();
      json r = device->Request("currentMatch", {}, 10s);
      others.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
              .count());
      EXPECT_EQ(r["response"]["match"]["port"], second->port) << r.dump();
    }
  asking.join();
  const double stuckMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frozenAt)
          .count();
  nodes_.at(hung)->Freeze(false);
  std::sort(others.begin(), others.end());
  std::printf(
      "the hung relay's player answered after %.0f ms; %zu questions of the other relay's "
      "players meanwhile: p50 %.1f ms, max %.1f ms\n",
      stuckMs, others.size(), At(others, 0.5), others.back());
  EXPECT_EQ(stuck["response"]["match"]["port"], first->port)
      << "no answer from the relay: the offer goes out all the same " << stuck.dump();
  EXPECT_LT(others.back(), 1000) << "a question waited for the hung relay";
}

}  // namespace
}  // namespace qv::test
