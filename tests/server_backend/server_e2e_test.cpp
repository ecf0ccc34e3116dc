// The real quorvela-server binary as a child process on loopback, with
// ephemeral ports and a temporary data directory. Every wait has a deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qv/server/common/crypto.h"
#include "ws_client.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts the server binary as a child, learns its ports from the lines it prints, and tests it
// from outside over WebSocket, HTTP and HTTPS. ServerProcess owns the child and the pipe from its
// stdout; the ports are usable once ready() is true. The ServerE2E fixture gives each test its own
// server and data directory, and some tests stop that server and then restart it or open its
// database. Whichever method reaps the child sets exited_, so the destructor does not signal a
// process id that is no longer its own.
class ServerProcess {
 public:
  // Blocks for up to 20 seconds. Failures are not thrown: a failed pipe, fork or exec leaves
  // ready() false, which callers must check.
  explicit ServerProcess(const fs::path& dataDir) {
    int out[2];
    if (::pipe(out) != 0)
      return;
    pid_ = ::fork();
    // In the child, stdout becomes the write end of the pipe and both original descriptors are
    // closed. If exec fails, _exit ends the child without running the exit handlers or flushing
    // the buffers copied from the test process.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::string dir = dataDir.string();
      // Port 0 lets the system pick free ports, so servers running side by side do not collide.
      const char* argv[] = {QV_SERVER_BINARY,
                            "--data-dir",
                            dir.c_str(),
                            "--backend-port",
                            "0",
                            "--http-port",
                            "0",
                            "--words-port",
                            "0",
                            "--relay-port",
                            "0",
                            "--log-level",
                            "warn",
                            nullptr};
      ::execv(QV_SERVER_BINARY, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has just closed its copy of the write end; while it held one, reading would never
    // reach end of file after the child exits.
    out_ = out[0];
    ReadUntilReady(std::chrono::seconds(20));
  }

  ~ServerProcess() {
    // pid_ is -1 when the fork failed or was never reached, and kill with -1 would signal every
    // process the user may signal.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      ::close(out_);
  }

  bool ready() const { return ready_; }
  // The key is the first word of a printed address line. An unknown service gives 0, not an
  // exception.
  int Port(const std::string& service) const {
    auto it = ports_.find(service);
    return it == ports_.end() ? 0 : it->second;
  }

  // SIGKILL: the server gets no chance to finish anything.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the process id may be reused, so the destructor must not signal it again.
    exited_ = true;
  }

  // SIGTERM, then the exit status (or -1 when it did not exit in time).
  int Terminate(std::chrono::milliseconds deadline) {
    ::kill(pid_, SIGTERM);
    // The steady clock keeps the deadline right even if the system time is changed meanwhile.
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137, so it
        // cannot pass for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Wait for the child's pipe to close (it does at exit) instead of spinning.
      pollfd p{out_, POLLIN, 0};
      char buf[256];
      // Output is read and dropped, which also keeps the child from blocking on a full pipe during
      // shutdown. A closed pipe wakes the poll too, and the read then returns 0.
      if (::poll(&p, 1, 50) > 0 && ::read(out_, buf, sizeof buf) <= 0) {
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    // exited_ stays false here, so the destructor still kills and reaps the child.
    return -1;
  }

 private:
  // Returns without a word on timeout, end of file or a read error; ready_ is the only sign of
  // success.
  void ReadUntilReady(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    std::string pending;
    static const std::regex line(R"((\w+) \w+://127\.0\.0\.1:(\d+)/.*)");
    while (!ready_) {
      // The time left is worked out anew on each pass, so output arriving in small pieces cannot
      // stretch the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0)
        return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may carry several lines or end in the middle of one. Complete lines are cut off
      // the front, and the rest waits for the next read.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::smatch m;
        if (std::regex_match(l, m, line))
          ports_[m[1]] = std::stoi(m[2]);
        // This ends the outer loop after the lines already buffered, so address lines have to
        // arrive no later than the read that brings "ready".
        if (l == "ready")
          ready_ = true;
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  // True once waitpid has collected the child.
  bool exited_ = false;
  std::map<std::string, int> ports_;
};

// One server per test, on a directory named after the process and the test. A test may replace
// server_ with a new process on the same dir_.
class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so that accounts and
    // certificates start fresh.
    fs::remove_all(dir_);
    server_ = std::make_unique<ServerProcess>(dir_);
    // A fatal failure here makes GoogleTest skip the test body, though TearDown still runs.
    ASSERT_TRUE(server_->ready());
  }
  void TearDown() override {
    // The server has to be gone before its directory is removed, or it could still be writing
    // there.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Opens a new connection on each call and looks the port up at that moment, so it also works
  // after a restart has changed the ports.
  std::unique_ptr<WsClient> Connect() {
    return WsClient::Connect("127.0.0.1", server_->Port("backend"));
  }

  fs::path dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerE2E, StatsSurviveReconnectAndRestartThroughTheSessionToken) {
  auto client = Connect();
  ASSERT_TRUE(client);
  json auth = client->Request("authenticateDevice", {{"displayName", "Guest 40000"},
                                                     {"deviceId", "e2e-device"},
                                                     {"deviceSecret", "e2e-secret-0123456789"}});
  ASSERT_FALSE(auth["error"].get<bool>()) << auth;
  // The token is all that the second connection uses to find the player again.
  std::string token = auth["response"]["sessionToken"];
  // The values differ enough to expose mixed-up fields: 60 stars against 55 temporary stars.
  json stats = {{"gamePlayed", 1}, {"gameWon", 0},       {"level", 2},
                {"highScore", 40}, {"bestWinStreak", 0}, {"achivementUnlocked", 0},
                {"coins", 20},     {"stars", 60},        {"tempStars", 55},
                {"divisor", 50}};
  json save = client->Request("logEvent", {{"eventKey", "savePlayerStats"}, {"attributes", stats}});
  ASSERT_FALSE(save["error"].get<bool>()) << save;
  client.reset();

  // A clean stop on SIGTERM, then the same data directory again.
  ASSERT_EQ(server_->Terminate(std::chrono::seconds(10)), 0);
  // The new process starts before the old object is destroyed. That works because Terminate has
  // already reaped the old child, so two servers never share the directory.
  server_ = std::make_unique<ServerProcess>(dir_);
  ASSERT_TRUE(server_->ready());

  auto again = Connect();
  ASSERT_TRUE(again);
  // A new connection has no identity until it resumes a session, even though the account exists on
  // disk.
  EXPECT_EQ(again->Request("getAccountDetails")["errors"]["code"], "NOTAUTHORIZED");
  json resumed = again->Request("resumeSession", {{"sessionToken", token}});
  ASSERT_FALSE(resumed["error"].get<bool>()) << resumed;
  EXPECT_EQ(resumed["response"]["userId"], auth["response"]["userId"]);
  json load = again->Request("logEvent", {{"eventKey", "loadPlayerStats"}});
  // The names differ between directions: "tempStars" is saved, and "playerTempStars" comes back.
  // The reference points into load, which must stay alive.
  const json& data = load["response"]["scriptData"]["player_Data"];
  EXPECT_EQ(data["playerTempStars"], 55);
  EXPECT_EQ(data["playerStars"], 60);
  EXPECT_EQ(data["playerLevel"], 2);
}

// One number from the database the killed server left behind.
int64_t CountRows(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // A query that does not compile fails the test with its text, and the -1 cannot match an
  // expected count of 0.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return -1;
  }
  int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return n;
}

TEST_F(ServerE2E, KilledDuringASignUpBurstKeepsEveryAnsweredAccountWholeAndNoneHalfMade) {
  struct Answered {
    std::string device, userId, token;
  };
  constexpr int kClients = 24;
  // Spread over 24 clients this is about 17 sign-ups each, so the kill lands while many requests
  // are under way.
  constexpr int kAnsweredBeforeKill = 400;
  // Guards answered while the clients run. count is atomic so that the main thread can watch
  // progress without taking the lock.
  std::mutex mutex;
  std::vector<Answered> answered;
  std::atomic<int> count{0};
  std::vector<std::thread> clients;
  // Read once before the threads start, so they need no access to server_, which the main thread
  // kills.
  const int port = server_->Port("backend");
  for (int t = 0; t < kClients; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference, which
    // holds because all threads are joined before those locals go away.
    clients.emplace_back([&, t] {
      auto client = WsClient::Connect("127.0.0.1", port);
      if (!client)
        return;
      // The loop has no end of its own; a client stops when a request fails, normally because of
      // the kill.
      for (int i = 0;; ++i) {
        // Thread and round make each id unique, such as "burst-3-17", so each request signs up a
        // new device.
        std::string device = "burst-" + std::to_string(t) + "-" + std::to_string(i);
        json r = client->Request("authenticateDevice", {{"displayName", "Guest " + device},
                                                        {"deviceId", device},
                                                        {"deviceSecret", "burst-secret-0123"}});
        // A reply without an "error" field counts as failed, so only clear successes are recorded.
        if (!r.is_object() || r.value("error", true))
          return;  // the server is gone (or refused: the rate limit)
        std::lock_guard lock(mutex);
        // Recorded only after the answer arrived. A sign-up stored but not yet answered at the
        // kill is missing here, and the two row counts at the end cover it.
        answered.push_back({device, r["response"]["userId"], r["response"]["sessionToken"]});
        ++count;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // If the clients stop early, the deadline ends this wait and the size check below fails.
  while (count.load() < kAnsweredBeforeKill && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  server_->Kill();
  // After the joins nobody else touches answered, so it can be read without the lock.
  for (auto& c : clients)
    c.join();
  ASSERT_GE(answered.size(), static_cast<size_t>(kAnsweredBeforeKill));

  sqlite3* db = nullptr;
  // Kill has already reaped the server, so this opens exactly what was on disk when it died.
  ASSERT_EQ(sqlite3_open((dir_ / "quorvela.db").c_str(), &db), SQLITE_OK);
  // Every sign-up that was answered is there whole: account, device, session.
  sqlite3_stmt* q = nullptr;
  // The left join still returns a row when the session is missing, with a null user_id. That is
  // why the loop tests that column as well as the row.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT a.display_name, s.user_id FROM devices d"
                               " JOIN accounts a ON a.user_id = d.user_id"
                               " LEFT JOIN sessions s ON s.token_hash = ?2"
                               " WHERE d.device_id = ?1 AND d.user_id = ?3",
                               -1, &q, nullptr),
            SQLITE_OK);
  int whole = 0;
  for (const Answered& a : answered) {
    // The sessions table is keyed by a hash of the token, so the token must be hashed the same way
    // before the lookup.
    std::string hash = server::SessionTokenHash(a.token);
    sqlite3_bind_text(q, 1, a.device.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 3, a.userId.c_str(), -1, SQLITE_TRANSIENT);
    // Parameters count from 1 but result columns from 0, so column 1 is the session's user_id.
    bool found = sqlite3_step(q) == SQLITE_ROW && sqlite3_column_text(q, 1) != nullptr;
    EXPECT_TRUE(found) << a.device << " was answered but is not whole";
    whole += found ? 1 : 0;
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  EXPECT_EQ(whole, static_cast<int>(answered.size()));
  // Nothing half-made: no account without its device and session, no device
  // without its account.
  EXPECT_EQ(CountRows(db,
                      "SELECT count(*) FROM accounts a WHERE is_bot = 0 AND"
                      " (NOT EXISTS (SELECT 1 FROM devices d WHERE d.user_id = a.user_id) OR"
                      "  NOT EXISTS (SELECT 1 FROM sessions s WHERE s.user_id = a.user_id))"),
            0);
  EXPECT_EQ(CountRows(db,
                      "SELECT count(*) FROM devices d WHERE NOT EXISTS"
                      " (SELECT 1 FROM accounts a WHERE a.user_id = d.user_id)"),
            0);
  sqlite3_close(db);
}

TEST_F(ServerE2E, OversizedMessageEndsTheConnection) {
  auto client = Connect();
  ASSERT_TRUE(client);
  // Well-formed JSON whose padding alone is 65536 bytes, so its size is what ends the connection,
  // not its syntax.
  std::string big = R"({"id":1,"op":"endSession","pad":")" + std::string(64 * 1024, 'x') + "\"}";
  ASSERT_TRUE(client->SendText(big));
  EXPECT_TRUE(client->WaitClosed());
  // The server itself carries on.
  auto other = Connect();
  ASSERT_TRUE(other);
  // An error reply to an unknown operation is enough to show that the server still reads and
  // answers.
  EXPECT_EQ(other->Request("nope")["errors"]["code"], "UNKNOWNOP");
}

TEST_F(ServerE2E, VersionOverHttpsTrustingExactlyTheGeneratedCertificate) {
  // The server writes this certificate into its data directory, and the client gets it as its
  // trust file.
  std::string cert = (dir_ / "words_cert.pem").string();
  HttpResult r = HttpsGet("127.0.0.1", server_->Port("words"), "/v1/npat/version", cert);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body),
            (json{{"data", {{"android", "1.0.0"}, {"android_force_update", "0"}}}}));
  EXPECT_EQ(HttpsGet("127.0.0.1", server_->Port("words"), "/v1/npat/nothing", cert).status, 404);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "words_key.pem").c_str(), &st), 0);
  // The private key may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another certificate as the only trust: the handshake must fail.
  fs::path otherDir = dir_ / "other";
  {
    // This server runs only to generate a certificate of its own. The block's end kills it, but
    // the file stays for the next request, which goes to the first server.
    ServerProcess other(otherDir);
    ASSERT_TRUE(other.ready());
  }
  HttpResult wrong = HttpsGet("127.0.0.1", server_->Port("words"), "/v1/npat/version",
                              (otherDir / "words_cert.pem").string());
  EXPECT_FALSE(wrong.ok);
}

TEST_F(ServerE2E, ConnectivityPageCarriesTheMarkerEarly) {
  int port = server_->Port("http");
  HttpResult page = HttpRequest("127.0.0.1", port, "GET", "/connectivity");
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_EQ(page.status, 200);
  // The marker must lie wholly within the first 80 characters; the second check also pins the
  // attribute and its quotes.
  EXPECT_NE(page.body.substr(0, 80).find("schema.org/WebPage"), std::string::npos);
  EXPECT_NE(page.body.substr(0, 80).find("itemtype=\"http://schema.org/WebPage\""),
            std::string::npos);

  EXPECT_EQ(HttpRequest("127.0.0.1", port, "GET", "/elsewhere").status, 404);
  // A known path with the wrong method gives 405, unlike the 404 for an unknown path.
  EXPECT_EQ(HttpRequest("127.0.0.1", port, "DELETE", "/connectivity").status, 405);
  EXPECT_EQ(
      HttpRequest("127.0.0.1", port, "POST", "/connectivity", std::string(64 * 1024, 'x')).status,
      413);
}

// What an operator's monitoring reads: liveness, readiness and the figures,
// in the Prometheus text format, with no secret among them.
TEST_F(ServerE2E, OperationsPagesServeHealthReadinessAndFiguresWithoutSecrets) {
  int port = server_->Port("http");
  HttpResult health = HttpRequest("127.0.0.1", port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  HttpResult ready = HttpRequest("127.0.0.1", port, "GET", "/ready");
  EXPECT_EQ(ready.status, 200) << ready.body;

  // This connection stays open while the metrics are fetched, which is why one player counts as
  // online.
  auto client = Connect();
  ASSERT_TRUE(client);
  json auth =
      client->Request("authenticateDevice", {{"displayName", "Guest 40001"},
                                             {"deviceId", "metrics-device"},
                                             {"deviceSecret", "metrics-secret-0123456789"}});
  ASSERT_FALSE(auth["error"].get<bool>()) << auth;
  EXPECT_EQ(client->Request("noSuchOp")["errors"]["code"], "UNKNOWNOP");
  // A number where the event name should be text makes the BADARGS error counted below.
  json bad = client->Request("logEvent", {{"eventKey", 7}});
  ASSERT_TRUE(bad["error"].get<bool>());

  HttpResult m = HttpRequest("127.0.0.1", port, "GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  const std::string& text = m.body;
  // The exact counts hold because the server is fresh for this test. The zero entries show that a
  // series is listed before its first event.
  for (const char* expected : {
           "# TYPE qv_backend_requests_total counter\n",
           "qv_backend_requests_total{op=\"authenticateDevice\"} 1\n",
           "qv_backend_errors_total{op=\"logEvent\",code=\"BADARGS\"} 1\n",
           "qv_backend_refused_total{kind=\"unknown_op\"} 1\n",
           "qv_backend_players_online 1\n",
           "# TYPE qv_backend_request_seconds histogram\n",
           "qv_backend_request_seconds_count{op=\"authenticateDevice\"} 1\n",
           "qv_backend_request_seconds_bucket{op=\"authenticateDevice\",le=\"+Inf\"} 1\n",
           "qv_relay_peers{shard=\"local-0\"} 0\n",
           "qv_relay_drops_total{shard=\"local-0\",kind=\"malformed\"} 0\n",
           "qv_relay_disconnects_total{shard=\"local-0\",kind=\"too_far_behind\"} 0\n",
           "qv_relay_queued_bytes{shard=\"local-0\"} 0\n",
           "qv_relay_overloaded{shard=\"local-0\"} 0\n",
           "qv_matchmaking_waiting_players{group=\"A0\"} 0\n",
           "# TYPE qv_storage_job_seconds histogram\n",
           "# TYPE qv_process_resident_bytes gauge\n",
       }) {
    // The newline closing each expected entry pins the whole value: "1\n" does not match a count
    // of 12.
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // Unknown op names never become labels: a client cannot grow the page.
  EXPECT_EQ(text.find("noSuchOp"), std::string::npos);
  EXPECT_EQ(text.find("metrics-secret"), std::string::npos);
  EXPECT_EQ(text.find(auth["response"]["sessionToken"].get<std::string>()), std::string::npos);
  // Every line is a comment or "name{labels} value".
  static const std::regex sample(R"(^(# (HELP|TYPE) .*|[a-z_]+(\{[^}]*\})? [-+0-9.eInfNa]+)$)");
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline fails here, so the page has to end with one.
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
    start = nl + 1;
  }
}

}  // namespace
}  // namespace qv::test
