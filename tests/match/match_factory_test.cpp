#include "qv/server/match/match_factory.h"

#include <gtest/gtest.h>

namespace qv::server {
namespace {

struct Pushed {
  std::string userId, notify;
  nlohmann::json data;
};

class MatchFactoryTest : public ::testing::Test {
 protected:
  MatchFactoryTest() {
    relay::RelayConfig config;
    config.tokenSecret = "test secret";
    relay_ = std::make_unique<relay::RelayServer>(config);
    EXPECT_TRUE(relay_->Start());
    MatchFactoryOptions options;
    options.relayHost = "127.0.0.1";
    options.relayPort = relay_->Port();
    factory_ = std::make_unique<MatchFactory>(
        *relay_, relay::MatchTokenSigner("test secret"), options,
        [this](const std::string& u, const std::string& n, nlohmann::json d) {
          pushed_.push_back({u, n, d});
        },
        [](const std::string& u) { return u == "u1"; }, [] { return int64_t{1'800'000'000}; });
  }

  std::unique_ptr<relay::RelayServer> relay_;
  std::unique_ptr<MatchFactory> factory_;
  std::vector<Pushed> pushed_;
};

TEST_F(MatchFactoryTest, EveryPersonGetsTheMatchWithATokenOfTheirOwn) {
  std::vector<MatchParticipant> players = {
      {"u1", "Guest 12345", false, {{"FB", "1001"}}},
      {"b1", "botA01", true, {}},
      {"u2", "Guest 54321", false, {}},
  };
  auto match = factory_->CreateMatch("A0", players);
  ASSERT_TRUE(match);
  ASSERT_EQ(pushed_.size(), 2u) << "bots are not told";
  relay::MatchTokenSigner signer("test secret");
  for (size_t i = 0; i < pushed_.size(); ++i) {
    auto& p = pushed_[i];
    EXPECT_EQ(p.notify, "onMatchFound");
    EXPECT_EQ(p.data["matchId"], *match);
    EXPECT_EQ(p.data["host"], "127.0.0.1");
    EXPECT_EQ(p.data["port"], relay_->Port());
    auto claims = signer.Verify(p.data["accessToken"].get<std::string>(), 1'800'000'000);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->userId, p.userId);
    EXPECT_EQ(claims->matchId, *match);
    EXPECT_EQ(claims->peerId, p.userId == "u1" ? 1 : 3);
    auto& parts = p.data["participants"];
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]["id"], "u1");
    EXPECT_EQ(parts[0]["displayName"], "Guest 12345");
    EXPECT_EQ(parts[0]["peerId"], 1);
    EXPECT_EQ(parts[0]["online"], true);
    EXPECT_EQ(parts[0]["externalIds"]["FB"], "1001");
    EXPECT_EQ(parts[1]["peerId"], 2);
    EXPECT_EQ(parts[1]["online"], false);
    EXPECT_TRUE(parts[2]["externalIds"].is_object());
  }
  relay_->Poll(0);  // sessions made on another thread open on the relay's next turn
  EXPECT_EQ(relay_->Stats().liveSessions, 1u);
}

TEST_F(MatchFactoryTest, InvalidMatchesAreRefusedAndNobodyIsTold) {
  std::vector<MatchParticipant> one = {{"u1", "a", false, {}}};
  std::vector<MatchParticipant> twice = {{"u1", "a", false, {}}, {"u1", "a", false, {}}};
  std::vector<MatchParticipant> bots = {{"b1", "botA01", true, {}}};
  std::vector<MatchParticipant> seven;
  for (int i = 0; i < 7; ++i)
    seven.push_back({"u" + std::to_string(i), "p", false, {}});
  struct Case {
    std::string group;
    std::vector<MatchParticipant> players;
  } cases[] = {{"D0", one}, {"A2", one},   {"A", one},   {"", one},
               {"A0", {}},  {"A0", twice}, {"A0", bots}, {"A0", seven}};
  for (auto& c : cases)
    EXPECT_FALSE(factory_->CreateMatch(c.group, c.players)) << c.group;
  EXPECT_TRUE(pushed_.empty());
  relay_->Poll(0);
  EXPECT_EQ(relay_->Stats().liveSessions, 0u);
}

}  // namespace
}  // namespace qv::server
