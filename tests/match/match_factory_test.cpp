/*
 * Runs MatchFactory::CreateMatch through two kinds of shard: relay servers started inside the test
 * process, and hand-made remote shards whose answers the test holds back. Calls to the push
 * callback are collected in a vector, so a test can compare who was told what with the match id
 * the creation callback received. Tokens are checked by a second signer built on the same secret,
 * with the clock fixed at one moment. Relay session counts are read only after a Poll, because
 * sessions open on the relay's next turn. The remote tests drive the open timeout with a clock
 * that moves only in Advance.
 */
#include "qv/server/match/match_factory.h"

#include <gtest/gtest.h>

#include <tuple>

namespace qv::server {
namespace {

// The match id of a match the factory placed on a shard of this process,
// which answers before CreateMatch returns.
std::optional<std::string> CreateNow(MatchFactory& factory, const std::string& group,
                                     const std::vector<MatchParticipant>& players) {
  // The callback writes into this frame by reference, so the helper fits only factories that
  // answer before CreateMatch returns. An empty id means the match was refused; answered tells
  // that apart from a callback that did not run.
  std::optional<std::string> id;
  bool answered = false;
  factory.CreateMatch(group, players, [&](std::optional<std::string> match) {
    id = std::move(match);
    answered = true;
  });
  EXPECT_TRUE(answered) << "a shard of this process answers at once";
  return id;
}

// One call of the factory's push callback, kept as it came: who is told, the notification's name
// and its data.
struct Pushed {
  std::string userId, notify;
  nlohmann::json data;
};

// One relay in this process and a factory built on it. factory_ is declared after relay_ and so is
// destroyed first, while the relay it was given still exists.
class MatchFactoryTest : public ::testing::Test {
 protected:
  MatchFactoryTest() {
    relay::RelayConfig config;
    config.tokenSecret = "test secret";
    relay_ = std::make_unique<relay::RelayServer>(config);
    EXPECT_TRUE(relay_->Start());
    MatchFactoryOptions options;
    options.relayHost = "127.0.0.1";
    // Read after Start because the config above names no port: the relay is asked which one it
    // has.
    options.relayPort = relay_->Port();
    // u1 alone counts as online, which lets a test tell online from offline people. The clock
    // stands still at 1'800'000'000 seconds, the same moment the tests pass to Verify, so a
    // token's lifetime plays no part.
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
  auto match = CreateNow(*factory_, "A0", players);
  ASSERT_TRUE(match);
  ASSERT_EQ(pushed_.size(), 2u) << "bots are not told";
  // Built apart from the factory's signer but on the same secret, as a relay would have it.
  relay::MatchTokenSigner signer("test secret");
  for (size_t i = 0; i < pushed_.size(); ++i) {
    auto& p = pushed_[i];
    EXPECT_EQ(p.notify, "onMatchFound");
    EXPECT_EQ(p.data["matchId"], *match);
    EXPECT_EQ(p.data["host"], "127.0.0.1");
    EXPECT_EQ(p.data["port"], relay_->Port());
    auto claims = signer.Verify(p.data["accessToken"].get<std::string>(), 1'800'000'000);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->shardId, relay_->ShardId());
    EXPECT_EQ(claims->userId, p.userId);
    EXPECT_EQ(claims->matchId, *match);
    // A peer id is the place in the participant list counted from 1, bots included: u1 is 1, b1 is
    // 2 and u2 is 3. The two people told therefore hold 1 and 3, not 1 and 2.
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
    // u2 came with no external ids; the field must still be an object, not null or missing.
    EXPECT_TRUE(parts[2]["externalIds"].is_object());
  }
  relay_->Poll(0);  // sessions made on another thread open on the relay's next turn
  EXPECT_EQ(relay_->Stats().liveSessions, 1u);
}

// The first four cases pair a valid player with a bad group; the last four pair the valid group A0
// with a bad list: nobody, the same user twice, bots alone, and seven where six is the most.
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
    EXPECT_FALSE(CreateNow(*factory_, c.group, c.players)) << c.group;
  EXPECT_TRUE(pushed_.empty());
  // Without this turn a session made by mistake might not be counted yet, and the zero below would
  // prove nothing.
  relay_->Poll(0);
  EXPECT_EQ(relay_->Stats().liveSessions, 0u);
}

// Two shards with room for 4 and 6 people: each match goes to the emptier
// one that can seat its people (bots take no seat), is told that shard's
// address and carries a token only that shard accepts.
TEST(MatchFactoryShards, PlacesEachMatchOnTheLeastLoadedShardWithRoom) {
  // Declared before the factory so that the relays outlive it: the shards carry plain pointers to
  // them.
  std::vector<std::unique_ptr<relay::RelayServer>> relays;
  std::vector<MatchShard> shards;
  // The seat count doubles as the shard's name and the end of its address: 4 gives shard-4 at
  // 10.0.0.4. That lets the checks below get from one to the other.
  for (size_t seats : {4u, 6u}) {
    relay::RelayConfig config;
    config.tokenSecret = "test secret";
    config.shardId = "shard-" + std::to_string(seats);
    config.maxJoinedPeers = seats;
    relays.push_back(std::make_unique<relay::RelayServer>(config));
    ASSERT_TRUE(relays.back()->Start());
    shards.push_back(
        {relays.back().get(), "10.0.0." + std::to_string(seats), relays.back()->Port()});
  }
  std::vector<Pushed> pushed;
  MatchFactory factory(
      shards, relay::MatchTokenSigner("test secret"), {},
      [&](const std::string& u, const std::string& n, nlohmann::json d) {
        pushed.push_back({u, n, d});
      },
      nullptr, [] { return int64_t{1'800'000'000}; });

  // Runs on across matches, so no user id comes back and a placement depends on load alone.
  int next = 0;
  // Creates one match and returns the host its people were sent to. "refused but told" is a value
  // no step expects, so a push for a refused match fails the comparison.
  auto match = [&](int people, int bots) {
    std::vector<MatchParticipant> players;
    for (int i = 0; i < people; ++i)
      players.push_back({"u" + std::to_string(next++), "p", false, {}});
    for (int i = 0; i < bots; ++i)
      players.push_back({"b" + std::to_string(next++), "bot", true, {}});
    pushed.clear();
    auto id = CreateNow(factory, "A0", players);
    if (!id)
      return std::string(pushed.empty() ? "refused" : "refused but told");
    std::string host;
    for (auto& p : pushed) {
      auto claims = relay::MatchTokenSigner("test secret")
                        .Verify(p.data["accessToken"].get<std::string>(), 1'800'000'000);
      EXPECT_TRUE(claims);
      std::string shard = claims ? claims->shardId : "";
      EXPECT_EQ("shard-" + p.data["host"].get<std::string>().substr(7), shard);
      EXPECT_EQ(p.data["port"], shard == "shard-4" ? relays[0]->Port() : relays[1]->Port());
      host = p.data["host"];
    }
    return host;
  };
  // Seats taken after each step, as shard-4 and shard-6: 2 and 0, 2 and 2, 2 and 5, 4 and 5, 4 and
  // 6. The relays are not polled in between, so a match must count against its shard as soon as it
  // is placed, not when its session opens. The bots in steps two and five would overfill a shard
  // if they took seats.
  const std::vector<std::tuple<int, int, std::string>> steps = {
      {2, 0, "10.0.0.4"},  // both idle: the first
      {2, 4, "10.0.0.6"},  // 2 of 4 against 0 of 6
      {3, 0, "10.0.0.6"},  // 3 more do not fit in 2 of 4
      {2, 0, "10.0.0.4"},  // 5 of 6 has no room for 2
      {1, 5, "10.0.0.6"},  // the last seat anywhere
      {1, 0, "refused"},   // every shard full
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto [people, bots, where] = steps[i];
    EXPECT_EQ(match(people, bots), where) << "match " << i + 1;
  }
  for (auto& r : relays)
    r->Poll(0);
  // Five of the six steps placed a match; the refused one must leave no session behind.
  EXPECT_EQ(relays[0]->Stats().liveSessions + relays[1]->Stats().liveSessions, 5u);
}

}  // namespace
}  // namespace qv::server

namespace qv::server {
namespace {

// Relay processes elsewhere as the factory sees them: every question is kept
// for the test to answer when it likes, and the open timeout runs on a
// virtual clock. far-0 and far-1 are shards of one process, near-0 of
// another; in order of load: far-0, far-1, near-0.
class RemoteOpenTest : public ::testing::Test {
 protected:
  // One open request as a shard received it. The test keeps done and may call it in time, after
  // the timeout or not at all.
  struct Question {
    std::string shard, matchId;
    MatchShard::OpenDone done;
  };
  static constexpr int64_t kTimeoutMs = 1000;

  RemoteOpenTest() {
    MatchFactoryOptions options;
    options.remoteOpenTimeoutMs = kTimeoutMs;
    // No shard of this process, so a match has nowhere to go but the remote ones added below.
    factory_ = std::make_unique<MatchFactory>(
        std::vector<MatchShard>{}, relay::MatchTokenSigner("test secret"), options,
        [this](const std::string& u, const std::string& n, nlohmann::json d) {
          pushed_.push_back({u, n, d});
        },
        nullptr, [] { return int64_t{1'800'000'000}; });
    factory_->ScheduleWith([this](int64_t delayMs, std::function<void()> fn) {
      timers_.emplace_back(nowMs_ + delayMs, std::move(fn));
    });
    // Each call builds the list afresh with the same figures, so matches made during a test do not
    // change the order of load.
    factory_->AddRemoteShards([this] {
      std::vector<MatchShard> shards;
      for (auto [id, process, sessions] :
           {std::tuple{"far-0", "far", 0u}, std::tuple{"far-1", "far", 1u},
            std::tuple{"near-0", "near", 2u}}) {
        MatchShard s;
        s.id = id;
        s.process = process;
        s.host = process;
        // Gives 5000, 5001 and 5002. far-0 and far-1 share a host, so the port is what tells them
        // apart in a notification.
        s.port = static_cast<uint16_t>(5000 + sessions);
        s.load = {};
        s.load.sessions = sessions;
        s.load.maxSessions = 10;
        s.load.maxSeats = 60;
        s.open = [this, id = std::string(id)](const std::string& matchId, const std::string&,
                                              const std::vector<round::RoundSeat>&,
                                              MatchShard::OpenDone done) {
          questions_.push_back({id, matchId, std::move(done)});
        };
        s.abandon = [this, id = std::string(id)](const std::string& matchId) {
          abandoned_.push_back(id + " " + matchId);
        };
        // Records the process and not the shard, since silence is held against the whole process.
        s.timedOut = [this, process = std::string(process)] { silent_.push_back(process); };
        shards.push_back(std::move(s));
      }
      return shards;
    });
  }

  // One person and one bot, so a successful match makes exactly one push. Each answer is appended
  // to created_, whose size thus shows how often the caller heard.
  void Create() {
    factory_->CreateMatch("A0", {{"u1", "Guest 1", false, {}}, {"b1", "botA01", true, {}}},
                          [this](std::optional<std::string> match) { created_.push_back(match); });
  }
  // The clock jumps to the end before any timer runs, so a timer set by one that fires counts from
  // there: after Advance(1000) the next relay's timeout is due at 2000, not at once.
  void Advance(int64_t ms) {
    nowMs_ += ms;
    // Goes by index because fn may schedule another timer and make the vector reallocate. The slot
    // is emptied before the call, so a timer cannot fire twice.
    for (size_t i = 0; i < timers_.size(); ++i)
      if (timers_[i].first <= nowMs_ && timers_[i].second) {
        auto fn = std::move(timers_[i].second);
        timers_[i].second = nullptr;
        fn();
      }
  }
  // The shards asked, in order.
  std::vector<std::string> Asked() const {
    std::vector<std::string> ids;
    for (auto& q : questions_)
      ids.push_back(q.shard);
    return ids;
  }
  std::string Figures() const {
    MetricsText out;
    factory_->CollectMetrics(out);
    return out.Take();
  }

  std::unique_ptr<MatchFactory> factory_;
  std::vector<Pushed> pushed_;
  int64_t nowMs_ = 0;
  std::vector<std::pair<int64_t, std::function<void()>>> timers_;
  std::vector<Question> questions_;
  // abandoned_ holds "shard matchId" pairs as one string; silent_ holds process names.
  std::vector<std::string> abandoned_, silent_;
  std::vector<std::optional<std::string>> created_;
};

TEST_F(RemoteOpenTest, ASilentRelayHandsTheMatchOnAndASessionItOpensLateIsEnded) {
  Create();
  EXPECT_EQ(Asked(), std::vector<std::string>{"far-0"});
  EXPECT_TRUE(created_.empty()) << "nobody waits for the answer";
  // At 999 ms the first relay still has its chance; the timeout falls on exactly 1000.
  Advance(kTimeoutMs - 1);
  EXPECT_EQ(Asked().size(), 1u);
  Advance(1);
  // far's other shard is not asked: its process is silent.
  EXPECT_EQ(Asked(), (std::vector<std::string>{"far-0", "near-0"}));
  EXPECT_EQ(silent_, std::vector<std::string>{"far"});
  EXPECT_TRUE(pushed_.empty());

  questions_[1].done(true);
  ASSERT_EQ(created_.size(), 1u);
  ASSERT_TRUE(created_[0]);
  ASSERT_EQ(pushed_.size(), 1u);
  EXPECT_EQ(pushed_[0].data["host"], "near");
  EXPECT_EQ(pushed_[0].data["matchId"], *created_[0]);

  // far wakes up and opens the match after all: it is ended there, and
  // nobody hears of it.
  questions_[0].done(true);
  // The match kept its id when it moved from far-0 to near-0, so the session to end carries the id
  // the caller was given.
  EXPECT_EQ(abandoned_, std::vector<std::string>{"far-0 " + *created_[0]});
  EXPECT_EQ(created_.size(), 1u);
  EXPECT_EQ(pushed_.size(), 1u);
  // Passes the moment near-0's own timeout would have fallen, to show that its answer disarmed it.
  Advance(kTimeoutMs);
  EXPECT_EQ(silent_.size(), 1u) << "near answered in time";
  const std::string figures = Figures();
  EXPECT_NE(figures.find("qv_match_remote_opens_total{outcome=\"timed_out\"} 1"), std::string::npos)
      << figures;
  EXPECT_NE(figures.find("qv_match_remote_opens_total{outcome=\"opened_late\"} 1"),
            std::string::npos);
  EXPECT_NE(figures.find("qv_match_remote_opens_waiting 0"), std::string::npos);
}

// A refusal and silence are treated differently: after far-0 refuses, far-1 of the same process is
// asked next, whereas a timeout would have skipped it.
TEST_F(RemoteOpenTest, ARefusalMovesOnAtOnceAndAnAnswerInTimeStopsTheClock) {
  Create();
  questions_[0].done(false);  // full meanwhile: its process still answers
  EXPECT_EQ(Asked(), (std::vector<std::string>{"far-0", "far-1"}));
  Advance(kTimeoutMs / 2);
  questions_[1].done(true);
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_TRUE(created_[0]);
  EXPECT_EQ(pushed_.at(0).data["port"], 5001);
  // The clock goes from 500 to 2500, past the 1000 at which both questions would have timed out;
  // neither may count as silent now.
  Advance(2 * kTimeoutMs);
  EXPECT_TRUE(silent_.empty());
  EXPECT_EQ(Asked().size(), 2u);
  EXPECT_TRUE(abandoned_.empty());
}

// The first timeout rules out far and leads to near-0; the second leaves no one to ask, so the
// caller gets an empty answer at 2000 ms and not before.
TEST_F(RemoteOpenTest, WhenNoRelayAnswersTheCallerHearsOnceAndNobodyIsTold) {
  Create();
  Advance(kTimeoutMs);
  EXPECT_TRUE(created_.empty());
  Advance(kTimeoutMs);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"far-0", "near-0"}));
  EXPECT_EQ(silent_, (std::vector<std::string>{"far", "near"}));
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_FALSE(created_[0]);
  // Late refusals change nothing.
  for (auto& q : questions_)
    q.done(false);
  EXPECT_EQ(created_.size(), 1u);
  EXPECT_TRUE(pushed_.empty());
  EXPECT_TRUE(abandoned_.empty());
}

}  // namespace
}  // namespace qv::server
