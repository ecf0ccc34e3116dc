// Two backend nodes' buses in one process, over a redis-server of the
// test's own: presence, routed messages, the matchmaker's lease and queue,
// and a Redis that goes away and comes back. Every wait has a deadline.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "e2e/redis_process.h"
#include "qv/server/cluster/cluster.h"
#include "qv/server/cluster/cluster_bus.h"
#include "qv/server/relay/relay_shards.h"

namespace qv::server::cluster {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The offer of a player's seat, from shards that need no question to a
// relay process elsewhere (the offer is made before OfferSeat returns).
std::optional<json> Offer(const MatchFactory& factory, const std::string& userId) {
  auto seat = factory.FindSeat(userId);
  if (!seat)
    return std::nullopt;
  std::optional<json> found;
  factory.OfferSeat(userId, std::move(*seat), [&](std::optional<json> f) { found = std::move(f); });
  return found;
}

// The match id of a match placed on a shard of this process, which answers
// before CreateMatch returns.
std::optional<std::string> CreateNow(MatchFactory& factory, const std::string& group,
                                     const std::vector<MatchParticipant>& players) {
  std::optional<std::string> id;
  factory.CreateMatch(group, players, [&](std::optional<std::string> match) { id = match; });
  return id;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a node's network thread would run: the bus posts, the test drains.
struct Inbox {
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
  std::vector<json> messages, calls;
  std::vector<bool> leases;

  ClusterBus::PostFn Post() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(fn));
    };
  }
  void Drain() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(posted);
    }
    for (auto& fn : now)
      fn();
  }
};

class ClusterBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_cluster_bus_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    redis_ = std::make_unique<test::RedisProcess>(dir_);
    ASSERT_TRUE(redis_->Start()) << "redis-server did not start";
  }
  void TearDown() override {
    nodes_.clear();
    redis_.reset();
    std::filesystem::remove_all(dir_);
  }

  ClusterBus& Node(const std::string& name, bool seekLease = true) {
    auto inbox = std::make_unique<Inbox>();
    ClusterBusOptions o;
    o.redis = *ParseRedisAddress(redis_->address());
    o.secret = "bus test secret";
    o.nodeId = NewNodeId(name);
    o.heartbeatMs = 100;
    o.nodeLifetimeMs = 1000;
    o.leaseMs = 600;
    o.seekLease = seekLease;
    auto bus = std::make_unique<ClusterBus>(o, inbox->Post(), NowMs);
    Inbox* in = inbox.get();
    bus->OnMessage([in](const json& m) { in->messages.push_back(m); });
    bus->OnCall([in](const json& c) { in->calls.push_back(c); });
    bus->OnLease([in](bool held) { in->leases.push_back(held); });
    bus->Start();
    nodes_.push_back({std::move(inbox), std::move(bus)});
    return *nodes_.back().bus;
  }
  Inbox& InboxOf(const ClusterBus& bus) {
    for (auto& n : nodes_)
      if (n.bus.get() == &bus)
        return *n.inbox;
    throw std::logic_error("no such node");
  }

  // Runs what the buses posted until done() holds or the deadline passes.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      for (auto& n : nodes_)
        n.inbox->Drain();
      if (done())
        return true;
      if (std::chrono::steady_clock::now() > until)
        return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // A raw command on the test's own connection.
  void Raw(const std::vector<std::string>& args) {
    redisContext* c = redisConnect("127.0.0.1", redis_->port());
    ASSERT_TRUE(c && !c->err);
    std::vector<const char*> argv;
    std::vector<size_t> len;
    for (auto& a : args) {
      argv.push_back(a.data());
      len.push_back(a.size());
    }
    auto* r = redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), len.data());
    if (r)
      freeReplyObject(r);
    redisFree(c);
  }

  struct NodeParts {
    std::unique_ptr<Inbox> inbox;
    std::unique_ptr<ClusterBus> bus;
  };
  std::filesystem::path dir_;
  std::unique_ptr<test::RedisProcess> redis_;
  std::vector<NodeParts> nodes_;
};

TEST_F(ClusterBusTest, RoutesToTheNodesThePlayerIsConnectedToAndNowhereElse) {
  ClusterBus& a = Node("a");
  ClusterBus& b = Node("b");
  ClusterBus& c = Node("c");
  a.SignedIn("u1");
  ASSERT_TRUE(WaitFor([&] { return b.OnlineElsewhere("u1"); }));
  EXPECT_FALSE(a.OnlineElsewhere("u1")) << "only this node has the player";

  b.Route("u1", {{"t", "push"}, {"n", "hello"}});
  b.Route("nobody", {{"t", "push"}, {"n", "lost"}});
  ASSERT_TRUE(WaitFor([&] { return !InboxOf(a).messages.empty(); }));
  EXPECT_EQ(InboxOf(a).messages[0]["n"], "hello");
  // c has nobody: by the time a second message to u1 arrives, nothing went to c.
  b.Route("u1", {{"t", "push"}, {"n", "again"}});
  ASSERT_TRUE(WaitFor([&] { return InboxOf(a).messages.size() == 2; }));
  EXPECT_TRUE(InboxOf(c).messages.empty());
  EXPECT_TRUE(InboxOf(b).messages.empty()) << "a node does not route to itself";

  a.SignedOut("u1");
  EXPECT_TRUE(WaitFor([&] { return !b.OnlineElsewhere("u1"); }));
}

TEST_F(ClusterBusTest, AStoppedNodeLeavesNoPresenceBehind) {
  ClusterBus& a = Node("a");
  ClusterBus& b = Node("b");
  a.SignedIn("u1");
  ASSERT_TRUE(WaitFor([&] { return b.OnlineElsewhere("u1"); }));
  a.Stop();
  EXPECT_TRUE(WaitFor([&] { return !b.OnlineElsewhere("u1"); }));
}

TEST_F(ClusterBusTest, MessagesNotSealedWithTheClusterSecretAreRefused) {
  ClusterBus& a = Node("a");
  ASSERT_TRUE(WaitFor([&] { return a.RedisUp(); }));
  const std::string channel = "qv:node:" + a.NodeId();
  const json forged = {{"t", "push"}, {"u", "u1"}, {"n", "forged"}};
  const std::string good = ClusterBus::Seal("bus test secret", forged);
  std::string altered = good;
  altered.replace(altered.find("forged"), 6, "FORGED");
  const std::vector<std::string> bad = {
      forged.dump(),                               // unsigned
      ClusterBus::Seal("another secret", forged),  // another cluster's secret
      altered,                                     // changed after sealing
      Sign("bus test secret", "not json") + " not json",
      "",
  };
  // The subscriber may still be joining its channel: go on until the good
  // message, published after each round of bad ones, arrives.
  ASSERT_TRUE(WaitFor([&] {
    if (!InboxOf(a).messages.empty())
      return true;
    for (const auto& wire : bad)
      Raw({"PUBLISH", channel, wire});
    Raw({"PUBLISH", channel, ClusterBus::Seal("bus test secret", {{"t", "ok"}})});
    return false;
  }));
  WaitFor([] { return false; }, 100ms);
  for (const json& m : InboxOf(a).messages)
    EXPECT_EQ(m["t"], "ok") << m.dump();
}

TEST_F(ClusterBusTest, OneMatchmakerAtATimeAndAnotherTakesOverWhenItGoes) {
  ClusterBus& a = Node("a");
  ClusterBus& b = Node("b");
  ASSERT_TRUE(WaitFor([&] { return a.LeaseHeld() || b.LeaseHeld(); }));
  WaitFor([] { return false; }, 700ms);  // longer than a lease
  ASSERT_NE(a.LeaseHeld(), b.LeaseHeld()) << "exactly one holder, renewed";
  ClusterBus& holder = a.LeaseHeld() ? a : b;
  ClusterBus& other = a.LeaseHeld() ? b : a;
  EXPECT_EQ(InboxOf(holder).leases, std::vector<bool>{true});

  // Calls queued by any node reach the holder; one too old is dropped.
  json stale = {{"k", "op"}, {"name", "stale"}, {"at", NowMs() - 60'000}};
  Raw({"RPUSH", "qv:mm:calls", ClusterBus::Seal("bus test secret", stale)});
  other.Enqueue({{"k", "op"}, {"name", "fresh"}}, [] {});
  ASSERT_TRUE(WaitFor([&] { return !InboxOf(holder).calls.empty(); }));
  ASSERT_EQ(InboxOf(holder).calls.size(), 1u);
  EXPECT_EQ(InboxOf(holder).calls[0]["name"], "fresh");
  EXPECT_TRUE(InboxOf(other).calls.empty());

  // Someone else holds the key now: the holder notices and steps down.
  Raw({"SET", "qv:matchmaker", "intruder", "PX", "400"});
  // The flag turns before the news is posted: wait for the news.
  ASSERT_TRUE(WaitFor([&] { return InboxOf(holder).leases.size() >= 2; }));
  EXPECT_FALSE(holder.LeaseHeld());
  EXPECT_EQ(InboxOf(holder).leases, (std::vector<bool>{true, false}));
  // Once that lapses, a node takes the lease again; when its holder stops,
  // the other has it within a lease.
  ASSERT_TRUE(WaitFor([&] { return a.LeaseHeld() || b.LeaseHeld(); }));
  ClusterBus& next = a.LeaseHeld() ? a : b;
  ClusterBus& rest = a.LeaseHeld() ? b : a;
  next.Stop();
  EXPECT_TRUE(WaitFor([&] { return rest.LeaseHeld(); }, 2s));
}

// A node's network thread asks where players are many times a match: it is
// answered from what the bus last learned, never by waiting for Redis.
TEST_F(ClusterBusTest, PresenceIsAnsweredFromWhatWasLearnedAndALookUpMakesItRight) {
  ClusterBus& a = Node("a");
  ClusterBus& b = Node("b");
  ClusterBus& c = Node("c");
  a.SignedIn("u1");
  ASSERT_TRUE(WaitFor([&] { return b.OnlineElsewhere("u1") && c.LiveNodes().size() == 3; }));
  // c never asked: a look-up first makes its very first answer right.
  bool looked = false;
  c.LookUp({"u1", "nobody"}, [&] { looked = true; });
  ASSERT_TRUE(WaitFor([&] { return looked; }));
  EXPECT_TRUE(c.OnlineElsewhere("u1"));
  EXPECT_FALSE(c.OnlineElsewhere("nobody"));
  // A call that came from a's node shows the player is there.
  c.NoteOnline("u2", a.NodeId());
  EXPECT_TRUE(c.OnlineElsewhere("u2"));

  // Redis away: the last answers stand, and a look-up still ends.
  redis_->Stop();
  EXPECT_TRUE(c.OnlineElsewhere("u1"));
  bool lookedWhileDown = false;
  c.LookUp({"u1"}, [&] { lookedWhileDown = true; });
  EXPECT_TRUE(WaitFor([&] { return lookedWhileDown; }));
  EXPECT_TRUE(c.OnlineElsewhere("u1"));
}

// Pub/sub keeps nothing for a subscriber that is away: the numbers on the
// messages show the receiver how many it missed, and the sender counts
// those that reached nobody.
TEST_F(ClusterBusTest, MessagesMissedWhileASubscriberIsAwayAreCounted) {
  ClusterBus& a = Node("a");
  ClusterBus& b = Node("b");
  ASSERT_TRUE(WaitFor([&] {
    if (!InboxOf(a).messages.empty())
      return true;
    b.SendTo(a.NodeId(), {{"t", "hello"}});  // a may still be joining its channel
    return false;
  }));
  EXPECT_FALSE(InboxOf(a).messages[0].contains("_seq")) << "the numbering stays in the bus";
  EXPECT_EQ(a.MessagesLost(), 0u);
  const uint64_t before = b.MessagesUndelivered();

  // Redis drops a's subscription at once; a listens again after its retry.
  Raw({"CLIENT", "KILL", "TYPE", "pubsub"});
  b.SendTo(a.NodeId(), {{"t", "missed"}});
  auto arrived = [&](const char* what) {
    for (const json& m : InboxOf(a).messages)
      if (m["t"] == what)
        return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] {
    if (arrived("back"))
      return true;
    b.SendTo(a.NodeId(), {{"t", "back"}});
    return false;
  }));
  EXPECT_FALSE(arrived("missed"));
  EXPECT_GE(b.MessagesUndelivered() - before, 1u);
  EXPECT_EQ(a.MessagesLost(), b.MessagesUndelivered() - before)
      << "the receiver counts exactly what reached nobody";
}

TEST_F(ClusterBusTest, ARedisThatGoesAwayAndComesBackIsRecoveredFrom) {
  ClusterBus& a = Node("a", /*seekLease=*/false);
  ClusterBus& b = Node("b");
  a.SignedIn("u1");
  ASSERT_TRUE(WaitFor([&] { return b.OnlineElsewhere("u1") && b.LeaseHeld(); }));

  redis_->Stop();
  bool failed = false;
  a.Enqueue({{"k", "op"}}, [&] { failed = true; });
  EXPECT_TRUE(WaitFor([&] { return failed; })) << "a call Redis did not take is told so";
  EXPECT_TRUE(WaitFor([&] { return !a.RedisUp() && !b.LeaseHeld(); }))
      << "a lease that cannot be renewed is given up";

  // A fresh Redis on the same port, empty: the nodes write what they hold again.
  ASSERT_TRUE(redis_->Start());
  ASSERT_TRUE(WaitFor([&] { return b.LeaseHeld(); }, 8s));
  // b's own answer may be the one it kept: routing reads Redis, so a message
  // reaches a only once a has written its player's presence again.
  int tries = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (!InboxOf(a).messages.empty())
          return true;
        if (tries++ % 20 == 0)
          b.Route("u1", {{"t", "push"}, {"n", "back"}});
        return false;
      },
      8s));
  EXPECT_EQ(InboxOf(a).messages.back()["n"], "back");
  bool looked = false;
  b.LookUp({"u1"}, [&] { looked = true; });
  ASSERT_TRUE(WaitFor([&] { return looked; }));
  EXPECT_TRUE(b.OnlineElsewhere("u1")) << "as Redis has it now";
}

// A player who comes back through another node than the matchmaker's is
// offered its match from the seat the matchmaker shared, with a token for
// its own seat; a record not sealed with the cluster secret is not believed,
// and a seat the relay gave up is offered by nobody.
TEST_F(ClusterBusTest, AnyNodeOffersTheMatchOfAPlayerComingBack) {
  relay::RelayConfig rc;
  rc.tokenSecret = "server secret";
  relay::RelayShards shards(rc, 1, "s-");
  ASSERT_TRUE(shards.Start());
  auto factoryOf = [&](ClusterBus& bus, std::vector<MatchShard> own) {
    auto f = std::make_unique<MatchFactory>(
        std::move(own), relay::MatchTokenSigner("server secret"), MatchFactoryOptions{},
        [](auto&&...) {}, [](auto&) { return false; }, [] { return NowMs() / 1000; });
    f->ShareSeatsWith({[&bus](const std::string& user, const json& seat, int64_t ttl) {
                         bus.ShareSeat(user, seat, ttl);
                       },
                       [&bus](const std::string& user) { return bus.SharedSeat(user); }});
    return f;
  };
  // The matchmaker's node runs the shard; the other is a backend only.
  auto matchmaker = factoryOf(Node("m"), {{&shards.Shard(0), "127.0.0.1", shards.Shard(0).Port()}});
  auto other = factoryOf(Node("a"), {});
  auto match = CreateNow(*matchmaker, "B1",
                         {{"u1", "Guest 1", false, {}},
                          {"u2", "Guest 2", false, {{"FB", "f2"}}},
                          {"b1", "botB01", true, {}}});
  ASSERT_TRUE(match);

  std::optional<json> offered;
  ASSERT_TRUE(WaitFor([&] { return (offered = Offer(*other, "u2")).has_value(); }))
      << "the other node never offered the match";
  EXPECT_EQ((*offered)["matchId"], *match);
  EXPECT_EQ((*offered)["group"], "B1");
  EXPECT_EQ((*offered)["port"], shards.Shard(0).Port());
  ASSERT_EQ((*offered)["participants"].size(), 3u);
  EXPECT_EQ((*offered)["participants"][1]["externalIds"]["FB"], "f2");
  auto claims = relay::MatchTokenSigner("server secret")
                    .Verify((*offered)["accessToken"].get<std::string>(), NowMs() / 1000);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->userId, "u2");
  EXPECT_EQ(claims->peerId, 2);
  EXPECT_EQ(claims->shardId, "s-0");
  EXPECT_FALSE(Offer(*other, "b1")) << "bots are never offered a seat";

  // A forged record: the other node has nothing to offer, the matchmaker's
  // node falls back on its own.
  Raw({"SET", "qv:seat:u1", "0000 {\"matchId\":\"mforged\"}"});
  EXPECT_FALSE(Offer(*other, "u1"));
  auto own = Offer(*matchmaker, "u1");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["matchId"], *match);

  shards.Shard(0).EndSession(*match);
  ASSERT_TRUE(WaitFor([&] { return !Offer(*matchmaker, "u2"); }))
      << "the relay let the match go: nothing to offer";
  shards.Stop();
}

}  // namespace
}  // namespace qv::server::cluster
