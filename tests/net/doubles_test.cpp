// The doubles stand in for the relay, the backend and the web in every
// controller test, so their rules must be the real ones: a wrong double would
// let a wrong controller pass.

#include <gtest/gtest.h>

#include "support/fake_backend.h"
#include "support/fake_device.h"
#include "support/fake_relay.h"
#include "support/fake_web.h"
#include "support/memory_stores.h"

namespace qv::test {
namespace {

struct Peer {
  std::unique_ptr<FakeRealtimeSession> session;
  std::vector<RTPacket> packets;
  std::vector<int> connects, disconnects;
  bool ready = false;
};

class RelayTest : public ::testing::Test {
 protected:
  void Join(std::initializer_list<int> ids) {
    for (int id : ids) {
      auto& p = peers[id];
      p.session = hub.MakeSession(id);
      p.session->configure(
          "relay", 4012, "token", [&p](int i) { p.connects.push_back(i); },
          [&p](int i) { p.disconnects.push_back(i); }, [&p](bool r) { p.ready = r; },
          [&p](const RTPacket& pk) { p.packets.push_back(pk); });
      p.session->connect();
    }
    PollAll();
  }
  void PollAll() {
    for (auto& [id, p] : peers)
      p.session->Poll();
  }
  std::vector<int> SendersSeenBy(int id) {
    std::vector<int> s;
    for (auto& pk : peers[id].packets)
      s.push_back(pk.sender);
    return s;
  }
  FakeRelayHub hub;
  std::map<int, Peer> peers;
};

TEST_F(RelayTest, TargetsFollowTheRelayRules) {
  Join({1, 2, 3});
  struct Case {
    const char* what;
    int from;
    std::vector<int> targets;
    std::vector<int> reached;  // peers that get it
    bool script;
  };
  const std::vector<Case> cases = {
      {"empty list: every other peer and the script", 1, {}, {2, 3}, true},
      {"{0}: the script alone", 2, {0}, {}, true},
      {"listed peers only; the sender skipped even when listed", 3, {1, 3}, {1}, false},
      {"listed peers and the script", 1, {0, 2}, {2}, true},
  };
  for (auto& c : cases) {
    for (auto& [id, p] : peers)
      p.packets.clear();
    hub.ClearReceived();
    // The payload claims another sender: the hub's stamp must win.
    peers[c.from].session->sendData(42, DeliveryIntent::RELIABLE, PacketData().SetInt(1, 99),
                                    c.targets);
    // Nothing arrives before the receivers poll.
    for (auto& [id, p] : peers)
      EXPECT_TRUE(p.packets.empty()) << c.what;
    PollAll();
    for (auto& [id, p] : peers) {
      const bool expected = std::count(c.reached.begin(), c.reached.end(), id) != 0;
      ASSERT_EQ(p.packets.size(), expected ? 1u : 0u) << c.what << " peer " << id;
      if (expected) {
        EXPECT_EQ(p.packets[0].sender, c.from);
        EXPECT_EQ(p.packets[0].opCode, 42);
        EXPECT_EQ(p.packets[0].data.GetInt(1), 99);
      }
    }
    ASSERT_EQ(hub.Received().size(), c.script ? 1u : 0u) << c.what;
    if (c.script) {
      EXPECT_EQ(hub.Received()[0].sender, c.from);
    }
  }
}

TEST_F(RelayTest, ScriptSendsAsPeerZeroAndPresenceIsReported) {
  Join({1, 2});
  EXPECT_TRUE(peers[1].ready);
  EXPECT_EQ(peers[1].connects, std::vector<int>{2});  // told of the later joiner
  EXPECT_EQ(peers[2].connects, std::vector<int>{1});  // told of who was there

  hub.Send(100, PacketData().SetString(1, "go"));
  hub.Send(101, PacketData(), {2});
  PollAll();
  EXPECT_EQ(SendersSeenBy(1), std::vector<int>{0});
  EXPECT_EQ(SendersSeenBy(2), (std::vector<int>{0, 0}));

  peers[2].session->disconnect();
  PollAll();
  EXPECT_EQ(peers[1].disconnects, std::vector<int>{2});
  EXPECT_EQ(hub.ConnectedPeers(), std::vector<int>{1});
  // A peer that left sends nowhere and receives nothing.
  peers[2].packets.clear();
  peers[2].session->sendData(5, DeliveryIntent::RELIABLE, {}, {});
  hub.Send(6, {});
  PollAll();
  EXPECT_TRUE(peers[2].packets.empty());
  ASSERT_EQ(peers[1].packets.size(), 2u);
  EXPECT_EQ(peers[1].packets[1].opCode, 6);
}

TEST_F(RelayTest, UnreliablePacketsMayBeLost) {
  Join({1, 2});
  hub.dropUnreliable = true;
  peers[1].session->sendData(12, DeliveryIntent::UNRELIABLE, {}, {});
  peers[1].session->sendData(13, DeliveryIntent::RELIABLE, {}, {});
  PollAll();
  ASSERT_EQ(peers[2].packets.size(), 1u);
  EXPECT_EQ(peers[2].packets[0].opCode, 13);
}

TEST(FakeBackendTest, AnswersAndPushesArriveOnlyAtPoll) {
  FakeBackend backend(false);
  std::vector<std::string> seen;
  backend.isAvailable.Add("t", [&](bool a) { seen.push_back(a ? "up" : "down"); });
  backend.onMatchFound.Add(
      "t", [&](const nlohmann::json& d) { seen.push_back("match " + d["id"].get<std::string>()); });
  backend.AutoAnswer("logEvent", [](const nlohmann::json& args) {
    return FakeBackend::Ok({{"scriptData", {{"echo", args["eventKey"]}}}});
  });

  backend.SetAvailable(true);
  backend.logEvent("loadPlayerStats", {}, [&](const BackendResponse& r) {
    seen.push_back("auto " + r.data["scriptData"]["echo"].get<std::string>());
  });
  backend.authenticateDevice("Guest 1", [&](const BackendResponse& r) {
    seen.push_back(r.hasErrors ? "auth failed" : "auth ok");
  });
  backend.Push("onMatchFound", {{"id", "m1"}});
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(backend.IsAvailable());

  backend.Poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"up", "auto loadPlayerStats", "match m1"}));
  EXPECT_EQ(backend.PendingCount(), 1u);
  EXPECT_EQ(backend.ArgsOf("authenticateDevice").at(0)["displayName"], "Guest 1");

  EXPECT_FALSE(backend.Answer("endSession", FakeBackend::Ok()));
  EXPECT_TRUE(backend.AnswerError("authenticateDevice"));
  backend.Poll();
  EXPECT_EQ(seen.back(), "auth failed");
}

TEST(FakeWebTest, AnswersByPatternOrOrderAtPoll) {
  FakeWeb web;
  std::vector<std::string> seen;
  auto record = [&](const char* tag) {
    return [&seen, tag](const WebResponse& r) { seen.push_back(std::string(tag) + ":" + r.text); };
  };
  web.AutoAnswer("/version", FakeWeb::Ok(R"({"data":{"android":"2"}})"));
  web.Get("https://w/v1/npat/version", {}, record("version"));
  web.Post("https://w/v1/npat/main", {{"Content-Type", "application/json"}}, "{}", record("main"));
  web.Get("https://w/v1/npat/hints/get", {}, record("hints"));
  web.DownloadPicture("https://s/1/picture",
                      [&](const WebResponse&, Picture p) { seen.push_back(p ? "pic" : "nopic"); });
  EXPECT_TRUE(seen.empty());

  EXPECT_TRUE(web.Answer("hints", FakeWeb::Ok("h")));
  EXPECT_TRUE(web.AnswerNext(FakeWeb::Ok("m")));
  EXPECT_TRUE(
      web.AnswerNext(FakeWeb::NetworkError(), AssetPicture("x.png")));  // a failure has no picture
  web.Poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"version:{\"data\":{\"android\":\"2\"}}", "hints:h",
                                            "main:m", "nopic"}));
  EXPECT_EQ(web.Requests().at(1).body, "{}");

  web.SetSyncAnswer("connectivity", {200, "0123456789"});
  EXPECT_EQ(web.GetSync("http://c/connectivity", 2, 4).body, "0123");
  EXPECT_EQ(web.GetSync("http://elsewhere", 2, 4).status, 0);

  auto flag = web.Ping("127.0.0.1");
  EXPECT_FALSE(*flag);
  web.Poll();
  EXPECT_TRUE(*flag);
}

TEST(FixedRandomTest, ScriptedThenMinimumAndAlwaysInRange) {
  FixedRandom r({50000, 5, 200});
  EXPECT_EQ(r.Range(12345, 54321), 50000);
  EXPECT_EQ(r.Range(10, 20), 10);  // a scripted 5 is clamped into the range
  EXPECT_EQ(r.Range(0, 100), 99);
  EXPECT_EQ(r.Range(7, 9), 7);  // script exhausted
  EXPECT_EQ(r.RangeCalls().at(0).maxExclusive, 54321);
}

}  // namespace
}  // namespace qv::test
