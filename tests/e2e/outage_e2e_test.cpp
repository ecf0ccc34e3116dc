// PostgreSQL or Redis going away under load and coming back: two real
// backend nodes on loopback, a PostgreSQL server and a redis-server of each
// test's own, and WebSocket clients signing up and saving statistics as fast
// as a device may. While a store is away the requests that need it fail
// with a clear error after a bounded wait and the rest of the server's work
// goes on; every write that was acknowledged is in the database afterwards;
// and everything works again once the store is back, with no restart. Every
// wait has a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bot_play.h"
#include "qv/bot/bot_runner.h"
#include "qv/server/common/crypto.h"
#include "redis_process.h"
#include "server_backend/ws_client.h"
#include "server_process.h"

// libpq leaks one result inside the client library when its connection is
// cut; the leak is theirs, not ours, and only on this path.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpq.so\n";
}

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPgScript = std::string(QV_SOURCE_DIR) + "/tests/server_storage/pg_server.sh";

int HttpPortOf(const ServerProcess& p) {
  const std::string url = p.Service("http");  // "http://127.0.0.1:<port>/"
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

int BackendPortOf(const ServerProcess& p) {
  const std::string url = p.Service("backend");  // "ws://127.0.0.1:<port>/..."
  const size_t colon = url.rfind(':');
  return std::atoi(url.substr(colon + 1).c_str());
}

// The status of GET path on a loopback port (0 when nothing answered in 2 s).
int HttpStatus(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buf[1024];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (out.rfind("HTTP/1.", 0) != 0 || out.size() < 12)
    return 0;
  return std::atoi(out.substr(9, 3).c_str());
}

bool WaitForStatus(int port, const std::string& path, int want,
                   std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    if (HttpStatus(port, path) == want)
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string ErrorOf(const json& answer) {
  if (!answer.is_object() || !answer.value("error", false))
    return "";
  return answer["errors"].value("code", "?") + ": " + answer["errors"].value("message", "");
}

json StatsWithCoins(int coins) {
  return {{"gamePlayed", 1}, {"gameWon", 0},       {"level", 1},
          {"highScore", 10}, {"bestWinStreak", 0}, {"achivementUnlocked", 0},
          {"coins", coins},  {"stars", 0},         {"tempStars", 0},
          {"divisor", 50}};
}

// Devices signing up and saving their statistics, one connection each,
// spread over the nodes, each at most one request every 25 ms (under the
// backend's rate limit). It keeps what was acknowledged and every error.
class Load {
 public:
  struct SignUp {
    std::string device, userId, token;
  };
  struct Failure {
    Clock::time_point at;
    std::string what;  // "CODE: message"
  };

  Load(const std::vector<int>& ports, int clients) {
    start_ = Clock::now();
    for (int t = 0; t < clients; ++t)
      threads_.emplace_back([this, port = ports[t % ports.size()], t] { Run(port, t); });
  }
  ~Load() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable())
        t.join();
  }

  int Acknowledged() const { return acknowledged_.load(); }
  bool WaitForAcknowledged(int want, std::chrono::milliseconds deadline) const {
    const auto until = Clock::now() + deadline;
    while (acknowledged_.load() < want && Clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return acknowledged_.load() >= want;
  }

  // After Stop().
  const std::vector<SignUp>& signUps() const { return signUps_; }
  const std::map<std::string, int>& saves() const { return saves_; }
  const std::vector<Failure>& failures() const { return failures_; }
  const std::vector<Clock::time_point>& acknowledgedAt() const { return acknowledgedAt_; }
  int unanswered() const { return unanswered_.load(); }
  std::chrono::milliseconds slowest() const { return std::chrono::milliseconds(slowestMs_.load()); }

 private:
  json Ask(std::unique_ptr<WsClient>& client, int port, const std::string& op, json args) {
    const auto sent = Clock::now();
    json answer = client->Request(op, std::move(args), 20s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    int64_t seen = slowestMs_.load();
    while (took > seen && !slowestMs_.compare_exchange_weak(seen, took)) {
    }
    if (answer.is_null()) {
      // No answer in 20 s, or the connection went: a new one.
      ++unanswered_;
      client = WsClient::Connect("127.0.0.1", port);
    }
    return answer;
  }

  void Failed(const json& answer) {
    std::lock_guard lock(mutex_);
    failures_.push_back({Clock::now(), ErrorOf(answer)});
  }

  void Run(int port, int t) {
    auto client = WsClient::Connect("127.0.0.1", port);
    for (int i = 0; !stop_.load(); ++i) {
      auto next = Clock::now() + 50ms;
      if (!client) {
        client = WsClient::Connect("127.0.0.1", port);
        std::this_thread::sleep_until(next);
        continue;
      }
      const std::string device =
          "outage-" + std::to_string(port) + "-" + std::to_string(t) + "-" + std::to_string(i);
      json up = Ask(client, port, "authenticateDevice",
                    {{"displayName", "Guest " + std::to_string(t)},
                     {"deviceId", device},
                     {"deviceSecret", "outage-secret-0123"}});
      if (up.is_null())
        continue;
      if (up.value("error", false)) {
        Failed(up);
        std::this_thread::sleep_until(next);
        continue;
      }
      const std::string userId = up["response"]["userId"];
      {
        std::lock_guard lock(mutex_);
        signUps_.push_back({device, userId, up["response"]["sessionToken"]});
        acknowledgedAt_.push_back(Clock::now());
      }
      ++acknowledged_;
      std::this_thread::sleep_until(next);
      next = Clock::now() + 25ms;
      const int coins = 1000 + t * 100000 + i;
      json saved = Ask(client, port, "logEvent",
                       {{"eventKey", "savePlayerStats"}, {"attributes", StatsWithCoins(coins)}});
      if (saved.is_null())
        continue;
      if (saved.value("error", false)) {
        Failed(saved);
      } else {
        std::lock_guard lock(mutex_);
        saves_[userId] = coins;
      }
      std::this_thread::sleep_until(next);
    }
  }

  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<int> acknowledged_{0}, unanswered_{0};
  std::atomic<int64_t> slowestMs_{0};
  std::mutex mutex_;
  std::vector<SignUp> signUps_;
  std::vector<Clock::time_point> acknowledgedAt_;
  std::map<std::string, int> saves_;
  std::vector<Failure> failures_;
  std::vector<std::thread> threads_;
};

class OutageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short name: the database's socket lies in this folder.
    dir_ = FreshTestDir("qv_outage_e2e_", 24);
    // Its own socket and no TCP port: while this test's server is halted,
    // no other test's server can start at its address.
    ::setenv("QV_PG_SOCKET_ONLY", "1", 1);
    auto started = Pg("start", {"5432"});
    ASSERT_EQ(started.exitStatus, 0) << started.output;
    pgStarted_ = true;
    std::ifstream in(dir_ / "pg" / "connection");
    std::getline(in, connection_);
    ASSERT_FALSE(connection_.empty());
    redis_ = std::make_unique<RedisProcess>(dir_ / "redis");
    ASSERT_TRUE(redis_->Start()) << "redis-server did not start";
  }

  void TearDown() override {
    nodes_.clear();
    redis_.reset();
    if (pgStarted_)
      Pg("stop");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ProgramRun Pg(const std::string& command, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {kPgScript, command, (dir_ / "pg").string()};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram("/bin/bash", args, 60s);
  }

  ServerProcess& StartNode(const std::string& name, std::vector<std::string> more = {}) {
    ServerArgs base(dir_ / name);
    base.Set("--relay-shards", "1")
        .Cluster(connection_, redis_->address(), name)
        .Set("--round-matchmaking-wait-seconds", "3")
        .Flag("--round-bot-votes", false);
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    auto node = std::make_unique<ServerProcess>(QV_SERVER_BINARY, args, 60s);
    EXPECT_TRUE(node->ready()) << "node " << name << " did not get ready";
    nodes_[name] = std::move(node);
    return *nodes_[name];
  }

  std::vector<int> BackendPorts() const {
    std::vector<int> ports;
    for (const auto& [name, node] : nodes_)
      ports.push_back(BackendPortOf(*node));
    return ports;
  }

  // A device signed in on node name, for the requests that are no load.
  std::unique_ptr<WsClient> SignedIn(const std::string& name, const std::string& device) {
    auto client = WsClient::Connect("127.0.0.1", BackendPortOf(*nodes_.at(name)));
    if (!client)
      return nullptr;
    json r = client->Request("authenticateDevice", {{"displayName", "Watcher"},
                                                    {"deviceId", device},
                                                    {"deviceSecret", "watcher-secret-0123"}});
    if (!r.is_object() || r.value("error", true))
      return nullptr;
    return client;
  }

  // Two players, one on each node, matched together through the matchmaker
  // and playing round A: what works only when storage, Redis and the relays
  // all do.
  void ExpectAMatchAcrossTheNodes() {
    bot::BotRunOptions o;
    for (const char* n : {"a", "b"})
      o.clientSettings.push_back(bot::SettingsForEndpoints(GameSettings{}, nodes_.at(n)->lines(),
                                                           (dir_ / n / "words_cert.pem").string()));
    o.settings = o.clientSettings.front();
    o.profileRoot = dir_ / "profiles";
    o.clients = 2;
    std::string error;
    auto parsed = bot::ParseScript(
        {{"clients", json::array({{{"strong", true}}, {{"strong", true}}})}}, error);
    ASSERT_TRUE(parsed) << error;
    o.script = *parsed;
    o.playTogether = true;
    o.timeScale = 4;
    o.seed = 7;
    o.deadlineSeconds = 120;
    auto result = bot::RunBots(o);
    ExpectEveryClientFinished(result);
    ASSERT_EQ(result.reports.size(), 2u);
    const json& ra = result.reports[0]["matchRounds"];
    const json& rb = result.reports[1]["matchRounds"];
    ASSERT_FALSE(ra.empty());
    ASSERT_FALSE(rb.empty());
    EXPECT_EQ(ra[0]["letter"], rb[0]["letter"]) << "the two were not in one match";
    EXPECT_EQ(ra[0]["winners"], rb[0]["winners"]);
  }

  // Every acknowledged sign-up is in the database whole (account, device,
  // session) and every acknowledged save holds its numbers.
  void ExpectEveryAcknowledgedWriteKept(const Load& load) {
    pqxx::connection c(connection_);
    pqxx::nontransaction w(c);
    int whole = 0;
    for (const Load::SignUp& s : load.signUps()) {
      const auto r = w.exec_params(
          "SELECT count(*) FROM devices d JOIN accounts a ON a.user_id = d.user_id"
          " JOIN sessions s ON s.user_id = a.user_id AND s.token_hash = $2"
          " WHERE d.device_id = $1 AND d.user_id = $3",
          s.device, server::SessionTokenHash(s.token), s.userId);
      const bool found = r[0][0].as<int>() == 1;
      EXPECT_TRUE(found) << s.device << " was acknowledged but is not whole";
      whole += found ? 1 : 0;
    }
    EXPECT_EQ(whole, static_cast<int>(load.signUps().size()));
    int kept = 0;
    for (const auto& [userId, coins] : load.saves()) {
      const auto r = w.exec_params("SELECT coins FROM player_stats WHERE user_id = $1", userId);
      const bool found = !r.empty() && r[0][0].as<int>() == coins;
      EXPECT_TRUE(found) << "the save of " << userId << " was acknowledged but is not there";
      kept += found ? 1 : 0;
    }
    EXPECT_EQ(kept, static_cast<int>(load.saves().size()));
  }

  // The failures seen between from and to, by their text.
  static std::map<std::string, int> FailuresBetween(const Load& load, Clock::time_point from,
                                                    Clock::time_point to) {
    std::map<std::string, int> out;
    for (const auto& f : load.failures())
      if (f.at >= from && f.at <= to)
        ++out[f.what];
    return out;
  }

  static int AcknowledgedBetween(const Load& load, Clock::time_point from, Clock::time_point to) {
    int n = 0;
    for (const auto& at : load.acknowledgedAt())
      n += at >= from && at <= to ? 1 : 0;
    return n;
  }

  static std::string Describe(const std::map<std::string, int>& failures) {
    std::string out;
    for (const auto& [what, n] : failures)
      out += "  " + std::to_string(n) + " x " + what + "\n";
    return out;
  }

  fs::path dir_;
  bool pgStarted_ = false;
  std::string connection_;
  std::unique_ptr<RedisProcess> redis_;
  std::map<std::string, std::unique_ptr<ServerProcess>> nodes_;
};

constexpr auto kOutage = 10s;

TEST_F(OutageE2E, PostgresStoppedUnderLoadFailsRequestsClearlyKeepsEveryAcknowledgedWrite) {
  StartNode("a");
  StartNode("b");
  auto watcher = SignedIn("b", "watcher-device");
  ASSERT_NE(watcher, nullptr);
  Load load(BackendPorts(), 12);
  ASSERT_TRUE(load.WaitForAcknowledged(100, 60s)) << "the load never got going";

  ASSERT_EQ(Pg("halt").exitStatus, 0);
  const auto down = Clock::now();
  // Both nodes say they are not ready for players, and are alive.
  for (const char* n : {"a", "b"}) {
    EXPECT_TRUE(WaitForStatus(HttpPortOf(*nodes_.at(n)), "/ready", 503, 5s)) << n;
    EXPECT_EQ(HttpStatus(HttpPortOf(*nodes_.at(n)), "/health"), 200) << n;
  }
  // What needs no storage goes on: the player's current match is answered.
  const auto asked = Clock::now();
  json current = watcher->Request("currentMatch", json::object(), 5s);
  EXPECT_EQ(ErrorOf(current), "") << current;
  EXPECT_LT(Clock::now() - asked, 1s) << "a request without storage waited for it";
  std::this_thread::sleep_until(down + kOutage);  // the outage itself: the store stays away

  const auto up = Clock::now();
  ASSERT_EQ(Pg("resume").exitStatus, 0);
  // Back by themselves: ready again, and sign-ups are acknowledged again.
  for (const char* n : {"a", "b"})
    EXPECT_TRUE(WaitForStatus(HttpPortOf(*nodes_.at(n)), "/ready", 200, 20s)) << n;
  const int before = load.Acknowledged();
  EXPECT_TRUE(load.WaitForAcknowledged(before + 100, 30s)) << "sign-ups did not come back";
  load.Stop();

  // While it was away, the requests failed with the storage's own clear
  // errors, each answered (none hung), and none was acknowledged.
  const auto failures = FailuresBetween(load, down + 1s, up);
  EXPECT_FALSE(failures.empty());
  const std::set<std::string> clear = {"UNAVAILABLE: storage is unavailable, try again",
                                       "UNAVAILABLE: storage is busy, try again",
                                       "UNAVAILABLE: statistics not saved, try again"};
  for (const auto& [what, n] : failures)
    EXPECT_TRUE(clear.count(what)) << n << " x " << what;
  EXPECT_EQ(AcknowledgedBetween(load, down + 1s, up), 0);
  EXPECT_EQ(load.unanswered(), 0);
  std::printf(
      "postgres stopped %lld s: %d sign-ups acknowledged in all, failures while away:\n%s"
      "slowest answer %lld ms\n",
      static_cast<long long>(kOutage.count()), load.Acknowledged(), Describe(failures).c_str(),
      static_cast<long long>(load.slowest().count()));
  ExpectEveryAcknowledgedWriteKept(load);
  ExpectAMatchAcrossTheNodes();
}

// A frozen server accepts connections and never answers: only the server's
// own bounded waits end the requests.
TEST_F(OutageE2E, PostgresFrozenUnderLoadAnswersEveryRequestWithinTheBoundedWait) {
  const std::vector<std::string> limits = {"--storage-queue-timeout-ms", "2000",
                                           "--storage-call-timeout-ms", "3000"};
  StartNode("a", limits);
  StartNode("b", limits);
  Load load(BackendPorts(), 12);
  ASSERT_TRUE(load.WaitForAcknowledged(100, 60s)) << "the load never got going";

  ASSERT_EQ(Pg("freeze").exitStatus, 0);
  const auto down = Clock::now();
  std::this_thread::sleep_until(down + 8s);  // the outage itself
  const auto up = Clock::now();
  ASSERT_EQ(Pg("thaw").exitStatus, 0);
  const int before = load.Acknowledged();
  EXPECT_TRUE(load.WaitForAcknowledged(before + 100, 30s)) << "sign-ups did not come back";
  load.Stop();

  const auto failures = FailuresBetween(load, down, up);
  EXPECT_FALSE(failures.empty());
  for (const auto& [what, n] : failures)
    EXPECT_EQ(what.rfind("UNAVAILABLE: ", 0), 0u) << n << " x " << what;
  EXPECT_EQ(load.unanswered(), 0) << "a request waited 20 s for a frozen database";
  // The queue limit plus one call limit plus a connection attempt: a bound.
  EXPECT_LT(load.slowest(), 12s);
  std::printf("postgres frozen 8 s: failures while frozen:\n%sslowest answer %lld ms\n",
              Describe(failures).c_str(), static_cast<long long>(load.slowest().count()));
  ExpectEveryAcknowledgedWriteKept(load);
}

TEST_F(OutageE2E, RedisStoppedUnderLoadFailsMatchmakingClearlyWhileSignUpsGoOn) {
  StartNode("a");
  StartNode("b");
  auto watcher = SignedIn("a", "watcher-device");
  ASSERT_NE(watcher, nullptr);
  Load load(BackendPorts(), 12);
  ASSERT_TRUE(load.WaitForAcknowledged(100, 60s)) << "the load never got going";

  redis_->Stop();
  const auto down = Clock::now();
  // Matchmaking goes through Redis: it fails, clearly and at once.
  json refused;
  const auto until = Clock::now() + 8s;
  while (Clock::now() < until) {
    const auto asked = Clock::now();
    refused = watcher->Request(
        "requestMatchmaking", {{"matchShortCode", "random_matchmaking"}, {"matchGroup", "A0"}}, 5s);
    EXPECT_LT(Clock::now() - asked, 3s) << "matchmaking waited for Redis";
    if (!ErrorOf(refused).empty())
      break;
    // Taken while the lease was still held: withdrawn, and asked again.
    watcher->Request(
        "requestMatchmaking",
        {{"matchShortCode", "random_matchmaking"}, {"matchGroup", "A0"}, {"action", "cancel"}});
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(ErrorOf(refused), "UNAVAILABLE: matchmaking is unavailable, try again") << refused;
  std::this_thread::sleep_until(down + kOutage);  // the outage itself
  // Sign-ups need only PostgreSQL: they went on all along.
  const int whileDown = AcknowledgedBetween(load, down, Clock::now());

  ASSERT_TRUE(redis_->Start()) << "redis-server did not start again";
  const auto up = Clock::now();
  const int before = load.Acknowledged();
  EXPECT_TRUE(load.WaitForAcknowledged(before + 50, 30s));
  load.Stop();
  EXPECT_GE(whileDown, 100) << "sign-ups stalled without Redis";
  EXPECT_TRUE(FailuresBetween(load, down, up).empty()) << Describe(FailuresBetween(load, down, up));
  EXPECT_EQ(load.unanswered(), 0);
  std::printf("redis stopped %lld s: %d sign-ups acknowledged meanwhile, slowest answer %lld ms\n",
              static_cast<long long>(kOutage.count()), whileDown,
              static_cast<long long>(load.slowest().count()));
  ExpectEveryAcknowledgedWriteKept(load);
  // The cluster found itself again: a new matchmaker, presence, the relay
  // registry, and two players on two nodes in one match.
  ExpectAMatchAcrossTheNodes();
}

}  // namespace
}  // namespace qv::test
