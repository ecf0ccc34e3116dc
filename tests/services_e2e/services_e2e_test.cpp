// Two clients on the real service layers (the WebSocket backend client and
// the ENet relay session) against a real quorvela-server on loopback.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/server_process.h"
#include "qv/net/enet_realtime_session.h"
#include "qv/net/websocket_backend.h"
#include "support/memory_stores.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// quorvela-server on free ports, with a data dir of its own, in test mode.
class Server {
 public:
  Server()
      : dir_(std::filesystem::temp_directory_path() /
             ("qv-services-e2e-" + std::to_string(::getpid()))),
        process_(QV_SERVER_BINARY, test::ServerArgs(dir_).Flag("--test-mode"),
                 std::chrono::seconds(60)) {}
  ~Server() { std::filesystem::remove_all(dir_); }
  bool ready() const { return process_.ready(); }
  // The port of a service from the line the server printed for it.
  int Port(const std::string& service) const {
    std::regex line(R"((\w+) \w+://[^:]+:(\d+).*)");
    for (auto& l : process_.lines()) {
      std::smatch m;
      if (std::regex_match(l, m, line) && m[1] == service)
        return std::stoi(m[2]);
    }
    return 0;
  }

 private:
  std::filesystem::path dir_;
  test::ServerProcess process_;
};

struct Client {
  explicit Client(int backendPort)
      : backend(
            WebSocketBackendOptions{"ws://127.0.0.1:" + std::to_string(backendPort) + "/backend"},
            secrets) {}

  void Poll() {
    backend.Poll();
    if (relay)
      relay->Poll();
  }

  test::MemoryProtectedStore secrets;
  WebSocketBackend backend;
  std::unique_ptr<RealtimeSession> relay;
  bool ready = false;
  std::vector<int> connected;
  std::vector<RTPacket> packets;
};

// Polls every client until pred holds; false when the deadline passes first.
bool PollUntil(std::vector<Client*> clients, const std::function<bool()>& pred,
               double seconds = 10) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > deadline)
      return false;
    for (auto* c : clients)
      c->Poll();
    ::usleep(1000);
  }
  return true;
}

BackendResponse Call(std::vector<Client*> all, std::function<void(BackendCallback)> send) {
  std::optional<BackendResponse> answer;
  send([&](const BackendResponse& r) { answer = r; });
  EXPECT_TRUE(PollUntil(all, [&] { return answer.has_value(); }));
  return answer.value_or(BackendResponse{true});
}

TEST(ServicesE2E, TwoGuestsSaveTheirStatisticsAndMeetOnTheRelay) {
  Server server;
  ASSERT_TRUE(server.ready());
  Client a(server.Port("backend")), b(server.Port("backend"));
  std::vector<Client*> all = {&a, &b};

  // Guests: each device gets an account of its own.
  auto authA =
      Call(all, [&](BackendCallback cb) { a.backend.authenticateDevice("Guest 20001", cb); });
  auto authB =
      Call(all, [&](BackendCallback cb) { b.backend.authenticateDevice("Guest 20002", cb); });
  ASSERT_FALSE(authA.hasErrors) << authA.errors.dump();
  ASSERT_FALSE(authB.hasErrors) << authB.errors.dump();
  std::string idA = authA.data["userId"], idB = authB.data["userId"];
  EXPECT_NE(idA, idB);
  EXPECT_TRUE(a.backend.IsAvailable());

  // Statistics: saved by one event, read back by the next.
  nlohmann::json stats = {{"gamePlayed", 3}, {"gameWon", 1},       {"level", 2},
                          {"highScore", 40}, {"bestWinStreak", 1}, {"achivementUnlocked", 0},
                          {"coins", 17},     {"stars", 61},        {"tempStars", 50},
                          {"divisor", 50}};
  auto saved =
      Call(all, [&](BackendCallback cb) { a.backend.logEvent("savePlayerStats", stats, cb); });
  ASSERT_FALSE(saved.hasErrors) << saved.errors.dump();
  auto loaded =
      Call(all, [&](BackendCallback cb) { a.backend.logEvent("loadPlayerStats", {}, cb); });
  ASSERT_FALSE(loaded.hasErrors);
  auto& data = loaded.data["scriptData"]["player_Data"];
  EXPECT_EQ(data["playerID"], idA);
  EXPECT_EQ(data["playerCoins"], 17);
  EXPECT_EQ(data["playerTempStars"], 50);
  auto other = Call(all, [&](BackendCallback cb) {
    b.backend.logEvent("loadOtherPlayerStats", {{"playerID", idA}}, cb);
  });
  EXPECT_EQ(other.data["scriptData"]["otherPlayer_Data"]["playerLevel"], 2);

  // One relay session for both, whose script echoes.
  std::map<Client*, nlohmann::json> found;
  for (auto* c : all)
    c->backend.onMatchFound.Add("test", [c, &found](const nlohmann::json& m) { found[c] = m; });
  auto match = Call(all, [&](BackendCallback cb) {
    a.backend.Request("testCreateMatch",
                      {{"group", "A0"}, {"users", {idA, idB}}, {"script", "echo"}}, cb);
  });
  ASSERT_FALSE(match.hasErrors) << match.errors.dump();
  ASSERT_TRUE(PollUntil(all, [&] { return found.size() == 2; }));

  auto factory = net::MakeEnetRealtimeFactory();
  for (auto* c : all) {
    auto& m = found[c];
    c->relay = factory();
    c->relay->configure(
        m["host"], m["port"], m["accessToken"], [c](int peer) { c->connected.push_back(peer); },
        [](int) {}, [c](bool ready) { c->ready = ready; },
        [c](const RTPacket& p) { c->packets.push_back(p); });
    c->relay->connect();
  }
  ASSERT_TRUE(PollUntil(all, [&] { return a.ready && b.ready; }));
  ASSERT_TRUE(PollUntil(all, [&] { return !a.connected.empty() && !b.connected.empty(); }));
  EXPECT_EQ(a.connected, std::vector<int>{2});
  EXPECT_EQ(b.connected, std::vector<int>{1});

  // To everybody: the other player gets it once from peer 1, the script
  // echoes it back to its sender from peer 0.
  a.relay->sendData(10, DeliveryIntent::RELIABLE, PacketData().SetString(1, "Apple"), {});
  ASSERT_TRUE(PollUntil(all, [&] { return !b.packets.empty() && !a.packets.empty(); }));
  // To the script alone: only the echo comes back.
  b.relay->sendData(101, DeliveryIntent::RELIABLE, PacketData().SetLong(1, 42), {0});
  ASSERT_TRUE(PollUntil(all, [&] { return b.packets.size() == 2; }));
  // Give stray copies a chance to show up before counting.
  a.relay->sendData(10, DeliveryIntent::RELIABLE, PacketData().SetString(1, "marker"), {0});
  ASSERT_TRUE(PollUntil(all, [&] { return a.packets.size() == 2; }));

  ASSERT_EQ(b.packets.size(), 2u) << "a reliable packet arrives exactly once";
  EXPECT_EQ(b.packets[0].opCode, 10);
  EXPECT_EQ(b.packets[0].sender, 1) << "the relay sets the sender";
  EXPECT_EQ(b.packets[0].data.GetString(1), "Apple");
  EXPECT_EQ(b.packets[1].sender, 0);
  EXPECT_EQ(b.packets[1].data.GetLong(1), 42);
  ASSERT_EQ(a.packets.size(), 2u) << "nothing of b's script-only packet reaches a";
  EXPECT_EQ(a.packets[0].sender, 0);
  EXPECT_EQ(a.packets[0].data.GetString(1), "Apple");
  EXPECT_EQ(a.packets[1].data.GetString(1), "marker");

  // A forged token is refused: the relay never reports ready.
  Client c(server.Port("backend"));
  bool refused = false;
  c.relay = factory();
  std::string token = found[&a]["accessToken"];
  token.back() = token.back() == 'A' ? 'B' : 'A';
  c.relay->configure(
      found[&a]["host"], found[&a]["port"], token, [](int) {}, [](int) {},
      [&](bool ready) { refused = !ready; }, [](const RTPacket&) {});
  c.relay->connect();
  all.push_back(&c);
  EXPECT_TRUE(PollUntil(all, [&] { return refused; }));
}

}  // namespace
}  // namespace qv
