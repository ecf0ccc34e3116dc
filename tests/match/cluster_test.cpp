// Relay processes and backends trust each other only through the cluster
// secret: a registration or a session request that is not signed, is stale
// or is played again is refused, and only registered, live relays get matches.
#include "qv/server/cluster/cluster.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::server::cluster {
namespace {

using nlohmann::json;

constexpr int64_t kNow = 1'800'000'000'000;

HttpRequest Signed(const std::string& secret, const json& body) {
  HttpRequest r;
  r.method = "POST";
  r.body = body.dump();
  r.headers[kSignatureHeader] = Sign(secret, r.body);
  return r;
}

json Registration(int64_t sentAt, const std::string& name = "r1") {
  return {{"relay", name},
          {"control", "http://127.0.0.1:1"},
          {"sentAtMs", sentAt},
          {"shards",
           {{{"id", name + "-0"},
             {"host", "10.0.0.9"},
             {"port", 5000},
             {"sessions", 1},
             {"seats", 3},
             {"maxSessions", 10},
             {"maxSeats", 6}}}}};
}

TEST(RelayRegistry, OnlySignedFreshNewerReportsRegisterAndRelaysExpire) {
  int64_t now = kNow;
  RelayRegistry registry(
      "cluster secret", [&] { return now; }, 3000);
  EXPECT_TRUE(registry.Shards().empty()) << "no relay, no shard";

  HttpRequest unsigned_ = Signed("cluster secret", Registration(kNow));
  unsigned_.headers.clear();
  HttpRequest tampered = Signed("cluster secret", Registration(kNow));
  tampered.body = Registration(kNow, "r2").dump();
  json foreignShard = Registration(kNow);
  foreignShard["shards"][0]["id"] = "other-0";
  const std::vector<std::pair<const char*, std::pair<HttpRequest, int>>> refused = {
      {"unsigned", {unsigned_, 403}},
      {"other secret", {Signed("not the secret", Registration(kNow)), 403}},
      {"body changed after signing", {tampered, 403}},
      {"too old", {Signed("cluster secret", Registration(kNow - 11'000)), 403}},
      {"from the future", {Signed("cluster secret", Registration(kNow + 11'000)), 403}},
      {"not json", {Signed("cluster secret", json("x")), 400}},
      {"a shard of another relay", {Signed("cluster secret", foreignShard), 400}},
  };
  for (const auto& [name, c] : refused)
    EXPECT_EQ(registry.Register(c.first).status, c.second) << name;
  EXPECT_TRUE(registry.Shards().empty());

  HttpRequest good = Signed("cluster secret", Registration(kNow));
  EXPECT_EQ(registry.Register(good).status, 204);
  EXPECT_EQ(registry.Register(good).status, 403) << "the same report played again";
  auto shards = registry.Shards();
  ASSERT_EQ(shards.size(), 1u);
  EXPECT_EQ(shards[0].Id(), "r1-0");
  EXPECT_EQ(shards[0].host, "10.0.0.9");
  EXPECT_EQ(shards[0].port, 5000);
  EXPECT_EQ(shards[0].load.seats, 3u);
  EXPECT_TRUE(shards[0].open);

  now += 2999;
  EXPECT_EQ(registry.Shards().size(), 1u);
  now += 1;
  EXPECT_TRUE(registry.Shards().empty()) << "a relay that stopped reporting gets no matches";
  EXPECT_EQ(registry.Register(Signed("cluster secret", Registration(now))).status, 204);
  EXPECT_EQ(registry.LiveRelays(), 1u);
}

// Backend nodes share registrations as the relay signed them: one node's
// registry hands each it took on, another learns it with the same checks.
TEST(RelayRegistry, RegistrationsSharedBetweenNodesAreCheckedAndNeverBringAGoneRelayBack) {
  int64_t now = kNow;
  RelayRegistry taker(
      "cluster secret", [&] { return now; }, 3000);
  RelayRegistry learner(
      "cluster secret", [&] { return now; }, 3000);
  std::vector<std::string> shared;
  taker.ShareWith([&](const std::string& relay, const std::string& wire) {
    EXPECT_EQ(relay, "r1");
    shared.push_back(wire);
  });
  EXPECT_EQ(taker.Register(Signed("not the secret", Registration(kNow))).status, 403);
  EXPECT_TRUE(shared.empty()) << "only what was taken is shared";
  ASSERT_EQ(taker.Register(Signed("cluster secret", Registration(kNow))).status, 204);
  ASSERT_EQ(shared.size(), 1u);

  const std::string body = Registration(kNow + 1, "r2").dump();
  for (const std::string& forged :
       {std::string("no signature"), "00 " + body, Sign("not the secret", body) + " " + body})
    learner.Learn(forged);
  EXPECT_TRUE(learner.Shards().empty());

  learner.Learn(shared[0]);
  ASSERT_EQ(learner.Shards().size(), 1u);
  EXPECT_EQ(learner.Shards()[0].Id(), "r1-0");
  EXPECT_TRUE(learner.Shards()[0].open);

  // The relay stops reporting: its last report, read again and again from
  // the shared store, does not bring it back.
  now += 3000;
  EXPECT_TRUE(learner.Shards().empty());
  learner.Learn(shared[0]);
  EXPECT_TRUE(learner.Shards().empty()) << "an old report revived a relay that went";
}

class RelayNodeTest : public ::testing::Test {
 protected:
  RelayNodeTest() {
    relay::RelayConfig rc;
    rc.tokenSecret = "server secret";
    shards_ = std::make_unique<relay::RelayShards>(rc, 2, "r1-");
    EXPECT_TRUE(shards_->Start());
    node_ = std::make_unique<RelayNode>(
        "cluster secret", "r1", "http://127.0.0.1:1", std::vector<std::string>{}, "10.0.0.9",
        *shards_, round::RoundConfig{}, [](auto) {}, [this] { return now_; });
    node_->InstallRoutes(routes_);
  }

  int Post(const HttpRequest& request) {
    int status = 0;
    HttpRequest r = request;
    r.method = "POST";
    r.path = kSessionsPath;
    r.target = kSessionsPath;
    routes_.Dispatch(r, [&](HttpResponse answer) { status = answer.status; });
    return status;
  }

  static json Session(const std::string& matchId, int64_t sentAt, const std::string& shard) {
    return {{"shard", shard},
            {"matchId", matchId},
            {"group", "A0"},
            {"sentAtMs", sentAt},
            {"seats",
             {{{"userId", "u1"}, {"name", "Guest 1"}, {"peerId", 1}, {"isBot", false}},
              {{"userId", "b1"}, {"name", "botA01"}, {"peerId", 2}, {"isBot", true}}}}};
  }

  int64_t now_ = kNow;
  std::unique_ptr<relay::RelayShards> shards_;
  std::unique_ptr<RelayNode> node_;
  HttpRoutes routes_;
};

TEST_F(RelayNodeTest, OpensSignedSessionsOnTheNamedShardOnce) {
  json badSeat = Session("m2", kNow, "r1-1");
  badSeat["seats"][0]["peerId"] = "one";
  const std::vector<std::pair<const char*, std::pair<HttpRequest, int>>> refused = {
      {"other secret", {Signed("nope", Session("m1", kNow, "r1-1")), 403}},
      {"stale", {Signed("cluster secret", Session("m1", kNow - 20'000, "r1-1")), 403}},
      {"no such shard", {Signed("cluster secret", Session("m1", kNow, "r2-0")), 404}},
      {"bad seat", {Signed("cluster secret", badSeat), 400}},
  };
  for (const auto& [name, c] : refused)
    EXPECT_EQ(Post(c.first), c.second) << name;
  EXPECT_EQ(shards_->Shard(1).Load().sessions, 0u);

  HttpRequest good = Signed("cluster secret", Session("m1", kNow, "r1-1"));
  EXPECT_EQ(Post(good), 204);
  EXPECT_EQ(shards_->Shard(1).Load().sessions, 1u);
  EXPECT_EQ(shards_->Shard(1).Load().seats, 1u) << "the bot takes no seat";
  EXPECT_EQ(shards_->Shard(0).Load().sessions, 0u);
  EXPECT_EQ(Post(good), 409) << "played again";

  json report = json::parse(node_->Report());
  EXPECT_EQ(report["relay"], "r1");
  ASSERT_EQ(report["shards"].size(), 2u);
  EXPECT_EQ(report["shards"][1]["id"], "r1-1");
  EXPECT_EQ(report["shards"][1]["host"], "10.0.0.9");
  EXPECT_EQ(report["shards"][1]["sessions"], 1);
}

}  // namespace
}  // namespace qv::server::cluster
