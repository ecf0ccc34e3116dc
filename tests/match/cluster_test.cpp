// Relay processes and backends trust each other only through the cluster
// secret: a registration, a session request or a seat question that is not
// signed, is stale or is played again is refused, only registered, live
// relays get matches, and a backend takes a relay's word on a seat only when
// it is signed and answers its own question.
#include "qv/server/cluster/cluster.h"

#include "qv/server/cluster/signed_calls.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

namespace qv::server::cluster {
namespace {

using nlohmann::json;

// A fixed start for the clocks the tests move by hand, so ages come out the same on any machine.
// The loopback test at the end uses the real clock instead.
constexpr int64_t kNow = 1'800'000'000'000;

// The body is serialized once and the signature is made over exactly that string. A test that
// changes the body afterwards therefore holds a signature that no longer fits.
HttpRequest Signed(const std::string& secret, const json& body) {
  HttpRequest r;
  r.method = "POST";
  r.body = body.dump();
  r.headers[kSignatureHeader] = Sign(secret, r.body);
  return r;
}

// A report of one shard whose id begins with the relay's name, as the registry demands. With 1 of
// 10 sessions and 3 of 6 seats in use it has room, so it should be listed as open.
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
  // The registry reads the time through a reference to the test's variable, so adding to it ages
  // the reports. A report keeps its relay listed for 3000 ms.
  RelayRegistry registry(
      "cluster secret", [&] { return now; }, 3000);
  EXPECT_TRUE(registry.Shards().empty()) << "no relay, no shard";

  HttpRequest unsigned_ = Signed("cluster secret", Registration(kNow));
  unsigned_.headers.clear();
  // Keeps the signature made for r1 while the body now names r2.
  HttpRequest tampered = Signed("cluster secret", Registration(kNow));
  tampered.body = Registration(kNow, "r2").dump();
  json foreignShard = Registration(kNow);
  foreignShard["shards"][0]["id"] = "other-0";
  // A bad signature or a send time too far off gives 403, and content that cannot be used gives
  // 400. The last two entries are signed correctly and fresh, so they get past the first checks
  // and fail on what they say. Times 11 s off are refused in both directions.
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
  // A refusal must leave nothing behind, whichever check it failed.
  EXPECT_TRUE(registry.Shards().empty());

  // This has the same relay and send time as some refused reports and is still taken, so a refused
  // report does not count as the last one seen. Once taken, the same send time is no longer newer,
  // and the repeat gets 403.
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

  // The limit is exact: at 2999 ms the relay is still listed, at 3000 ms it is gone. A new report
  // with a later send time brings it back.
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
  // The callback gets the relay's name and the report as one string: the signature, a space, then
  // the signed body. The forged strings below copy that form.
  taker.ShareWith([&](const std::string& relay, const std::string& wire) {
    EXPECT_EQ(relay, "r1");
    shared.push_back(wire);
  });
  EXPECT_EQ(taker.Register(Signed("not the secret", Registration(kNow))).status, 403);
  EXPECT_TRUE(shared.empty()) << "only what was taken is shared";
  ASSERT_EQ(taker.Register(Signed("cluster secret", Registration(kNow))).status, 204);
  ASSERT_EQ(shared.size(), 1u);

  // The forgeries name r2 and a later time, so none could be turned away as an old report of r1.
  // Learn returns no status, so the shard list has to show the outcome.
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
  // The learner counts the same 3000 ms. Reading a report it already knows must not start that
  // time again, or a dead relay would stay listed for as long as its report lay in the store.
  EXPECT_TRUE(learner.Shards().empty());
  learner.Learn(shared[0]);
  EXPECT_TRUE(learner.Shards().empty()) << "an old report revived a relay that went";
}

// The last argument, 10'000 ms, is how long a relay stays out of the choice after a timeout. Being
// registered and being chosen are separate here: r1 goes on reporting and counts as live at the
// end, but its shard is left out until the wait is over.
TEST(RelayRegistry, ARelayThatDidNotAnswerInTimeGetsNoMatchUntilItsRetryTime) {
  int64_t now = kNow;
  RelayRegistry registry(
      "cluster secret", [&] { return now; }, 3000, 1000, 10'000);
  // Both relays report with the current time, so each round of reports is newer than the one
  // before and is accepted.
  auto report = [&] {
    for (const char* name : {"r1", "r2"})
      ASSERT_EQ(registry.Register(Signed("cluster secret", Registration(now, name))).status, 204);
  };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const MatchShard& s : registry.Shards())
      out.push_back(s.id);
    return out;
  };
  auto figures = [&] {
    MetricsText out;
    registry.CollectMetrics(out);
    return out.Take();
  };
  report();
  std::vector<MatchShard> shards = registry.Shards();
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[0].process, "r1");
  // The shard carries a callback that tells the registry a call to its relay got no answer. One
  // timeout is enough to take r1 out of the list, and it is counted under the open call.
  shards[0].timedOut();
  EXPECT_EQ(ids(), std::vector<std::string>{"r2-0"});
  EXPECT_NE(figures().find("qv_cluster_relays_unhealthy 1"), std::string::npos) << figures();
  EXPECT_NE(figures().find("qv_cluster_relay_calls_timed_out_total{call=\"open\"} 1"),
            std::string::npos);
  // Its reports keep it registered, not chosen.
  for (int i = 0; i < 4; ++i) {
    // Steps of 2000 ms stay below the 3000 ms lifetime, so neither relay expires. The loop covers
    // 2, 4, 6 and 8 s after the timeout, and r1 is missing each time.
    now += 2000;
    report();
    EXPECT_EQ(ids(), std::vector<std::string>{"r2-0"}) << i;
  }
  // This step reaches 10 s, the retry time, so r1 is listed again and the unhealthy figure falls
  // back to 0.
  now += 2000;
  report();
  EXPECT_EQ(ids(), (std::vector<std::string>{"r1-0", "r2-0"}));
  EXPECT_NE(figures().find("qv_cluster_relays_unhealthy 0"), std::string::npos);
  EXPECT_EQ(registry.LiveRelays(), 2u);
}

// One relay process, r1, with two started shards, r1-0 and r1-1, and a clock that stands still.
// Requests go directly to its routes without a network, so a test sees the status as soon as the
// call returns.
class RelayNodeTest : public ::testing::Test {
 protected:
  RelayNodeTest() {
    relay::RelayConfig rc;
    // The secret for players' tokens differs from the one that signs calls between servers; the
    // requests below have to use the latter.
    rc.tokenSecret = "server secret";
    shards_ = std::make_unique<relay::RelayShards>(rc, 2, "r1-");
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(shards_->Start());
    node_ = std::make_unique<RelayNode>(
        "cluster secret", "r1", "http://127.0.0.1:1", std::vector<std::string>{}, "10.0.0.9",
        *shards_, round::RoundConfig{}, [](auto) {}, [this] { return now_; });
    node_->InstallRoutes(routes_);
  }

  int Post(const HttpRequest& request, const char* path = kSessionsPath) {
    return Answer(request, path).status;
  }
  // The answer is written to a local through a reference, so the handlers have to answer before
  // Dispatch returns. A handler that answered later would write to a dead variable, and the test
  // would see an empty response.
  HttpResponse Answer(const HttpRequest& request, const char* path) {
    HttpResponse out;
    HttpRequest r = request;
    r.method = "POST";
    r.path = path;
    r.target = path;
    routes_.Dispatch(r, [&](HttpResponse answer) { out = std::move(answer); });
    return out;
  }
  // The nonce is a fixed text that the answer has to repeat, which ties an answer to its question.
  static json Question(const std::string& matchId, int peerId, int64_t sentAt,
                       const std::string& shard = "r1-1") {
    return {{"shard", shard},
            {"matchId", matchId},
            {"peerId", peerId},
            {"nonce", "n1"},
            {"sentAtMs", sentAt}};
  }

  // One person and one bot, so an opened session shows two participants but just one seat in use.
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
  // The node works on the shards, so it is declared after them and is destroyed first.
  std::unique_ptr<relay::RelayShards> shards_;
  std::unique_ptr<RelayNode> node_;
  HttpRoutes routes_;
};

// The refusals run first and must open nothing: 403 for signature or age, 404 for a shard this
// process does not run, 400 for a peer id given as text. The same match id then opens normally, so
// a refused request does not use it up.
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
  // The copy is correctly signed and still fresh, so those checks cannot stop it. It is refused as
  // a conflict, 409, and not with the 403 of a repeated registration.
  EXPECT_EQ(Post(good), 409) << "played again";

  // The report lists both shards, the idle one too, with the host given to the node and the load
  // as it is now. It is the same text a registry takes as a registration.
  json report = json::parse(node_->Report());
  EXPECT_EQ(report["relay"], "r1");
  ASSERT_EQ(report["shards"].size(), 2u);
  EXPECT_EQ(report["shards"][1]["id"], "r1-1");
  EXPECT_EQ(report["shards"][1]["host"], "10.0.0.9");
  EXPECT_EQ(report["shards"][1]["sessions"], 1);
}

}  // namespace
}  // namespace qv::server::cluster

namespace qv::server::cluster {
namespace {

TEST_F(RelayNodeTest, AnswersSignedQuestionsAboutSeatsWithASignedAnswer) {
  ASSERT_EQ(Post(Signed("cluster secret", Session("m1", kNow, "r1-1"))), 204);
  const std::vector<std::pair<const char*, std::pair<HttpRequest, int>>> refused = {
      {"other secret", {Signed("nope", Question("m1", 1, kNow)), 403}},
      {"stale", {Signed("cluster secret", Question("m1", 1, kNow - 20'000)), 403}},
      {"no such shard", {Signed("cluster secret", Question("m1", 1, kNow, "r2-0")), 404}},
      {"no peer id", {Signed("cluster secret", json{{"shard", "r1-1"}, {"sentAtMs", kNow}}), 400}},
  };
  for (const auto& [name, c] : refused)
    EXPECT_EQ(Post(c.first, kSeatsPath), c.second) << name;

  // All three are valid questions and get 200. An unknown match or seat is an answer of "not open"
  // and no error, so the backend can tell a clear no from a failed call.
  const std::vector<std::tuple<const char*, std::string, int, bool>> seats = {
      {"a seat of an open session", "m1", 1, true},
      {"a match the shard does not have", "m9", 1, false},
      {"a peer id past the seats", "m1", 7, false},
  };
  for (const auto& [name, match, peer, open] : seats) {
    HttpResponse a = Answer(Signed("cluster secret", Question(match, peer, kNow)), kSeatsPath);
    ASSERT_EQ(a.status, 200) << name;
    std::string signature;
    for (const auto& [k, v] : a.headers)
      if (k == kSignatureHeader)
        signature = v;
    // The answer is signed over its body with the cluster secret, and the body repeats match, peer
    // and nonce. Without these, a signed answer to one question could be passed off as the answer
    // to another.
    EXPECT_TRUE(Verify("cluster secret", a.body, signature)) << name;
    json body = json::parse(a.body);
    EXPECT_EQ(body["open"], open) << name;
    EXPECT_EQ(body["matchId"], match) << name;
    EXPECT_EQ(body["peerId"], peer) << name;
    EXPECT_EQ(body["nonce"], "n1") << name;
  }
}

TEST_F(RelayNodeTest, EndsASessionOnlyWhenTheBackendSignedAFreshRequest) {
  ASSERT_EQ(Post(Signed("cluster secret", Session("m1", kNow, "r1-1"))), 204);
  auto end = [](const std::string& shard, int64_t sentAt) {
    return json{{"shard", shard}, {"matchId", "m1"}, {"sentAtMs", sentAt}};
  };
  // Each request fails one check, and the seat must still be open after all of them.
  const std::vector<std::pair<const char*, std::pair<HttpRequest, int>>> cases = {
      {"other secret", {Signed("nope", end("r1-1", kNow)), 403}},
      {"stale", {Signed("cluster secret", end("r1-1", kNow - 20'000)), 403}},
      {"no match id", {Signed("cluster secret", json{{"shard", "r1-1"}, {"sentAtMs", kNow}}), 400}},
      {"no such shard", {Signed("cluster secret", end("r2-0", kNow)), 404}},
  };
  for (const auto& [name, c] : cases)
    EXPECT_EQ(Post(c.first, kEndSessionPath), c.second) << name;
  EXPECT_TRUE(shards_->Shard(1).SeatOpen("m1", 1));
  // 204 means the request was taken, not that the session is gone, so the seat is polled
  // afterwards.
  EXPECT_EQ(Post(Signed("cluster secret", end("r1-1", kNow)), kEndSessionPath), 204);
  // The shard's own thread ends it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The limit of 10 s turns a session that never ends into a failed check instead of a test that
  // hangs.
  while (shards_->Shard(1).SeatOpen("m1", 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_FALSE(shards_->Shard(1).SeatOpen("m1", 1));
}

// A backend and a relay process over real HTTP on loopback: the backend
// offers the match of a player who comes back while the relay holds the
// seat, and no longer once the relay has let the match go.
TEST(RemoteSeats, TheBackendAsksTheRelayProcessWhetherTheSeatIsStillHeld) {
  relay::RelayConfig rc;
  rc.tokenSecret = "server secret";
  relay::RelayShards shards(rc, 1, "r1-");
  ASSERT_TRUE(shards.Start());
  // Both sides read the real clock, since the calls between them are signed with a send time that
  // has to be fresh on arrival.
  auto wallMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto routes = std::make_shared<HttpRoutes>();
  // The control address is left empty because the port is known only after the HTTP server has
  // started; the test puts it into the report later.
  RelayNode node(
      "cluster secret", "r1", "", {}, "127.0.0.1", shards, round::RoundConfig{}, [](auto) {},
      wallMs);
  node.InstallRoutes(*routes);
  boost::asio::io_context io;
  HttpServer http(io, HttpServerOptions{}, routes);
  http.Start();
  // Keeps run() from returning while no request is pending. It has to be released at the end, or
  // the join would wait forever.
  auto work = boost::asio::make_work_guard(io);
  std::thread net([&] { io.run(); });
  const std::string control = "http://127.0.0.1:" + std::to_string(http.Port());

  RelayRegistry registry("cluster secret", wallMs);
  json report = json::parse(node.Report());
  // Filled in before signing, as the signature covers the whole body.
  report["control"] = control;
  ASSERT_EQ(registry.Register(Signed("cluster secret", report)).status, 204);

  // The factory starts with no shard of its own and asks the registry for the current list through
  // the callback below. Its clock counts seconds, so the milliseconds are divided by 1000.
  MatchFactory factory(
      std::vector<MatchShard>{}, relay::MatchTokenSigner("server secret"), MatchFactoryOptions{},
      [](auto&&...) {}, [](auto&) { return false; }, [&] { return wallMs() / 1000; });
  factory.AddRemoteShards([&] { return registry.Shards(); });
  // The backend's thread: the relay process's answers come back to it.
  boost::asio::io_context backend;
  // Without this guard the context would stop when it ran out of work, and later run_one_for calls
  // would return at once without handling an answer.
  auto backendWork = boost::asio::make_work_guard(backend);
  // Results are posted to the backend's context, which runs only inside runUntil on the test's own
  // thread. The flags set by the callbacks therefore need no lock.
  SignedCalls calls([&](std::function<void()> fn) { boost::asio::post(backend, std::move(fn)); });
  registry.SendThrough(&calls);
  // Handles one answer at a time and checks the condition after each, waiting at most 50 ms per
  // turn and about 10 s in all.
  auto runUntil = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      backend.run_one_for(std::chrono::milliseconds(50));
    return done();
  };
  std::optional<std::string> match;
  bool answered = false;
  factory.CreateMatch("A0", {{"u1", "Guest 1", false, {}}, {"b1", "botA01", true, {}}},
                      [&](std::optional<std::string> m) {
                        match = m;
                        answered = true;
                      });
  EXPECT_FALSE(answered) << "the backend went on while the relay process was asked";
  ASSERT_TRUE(runUntil([&] { return answered; })) << "no answer from the relay process";
  ASSERT_TRUE(match) << "the relay process opened no session";
  EXPECT_EQ(shards.Shard(0).Load().sessions, 1u);
  // A returning player's seat: the relay process is asked, the backend's
  // thread goes on meanwhile.
  auto offer = [&](const std::string& user) {
    std::optional<json> found;
    bool done = false;
    // No seat known for this user means there is nothing to ask the relay, so the result is empty
    // at once. Otherwise OfferSeat answers later, and an empty result then means the relay no
    // longer holds the seat.
    auto seat = factory.FindSeat(user);
    if (!seat)
      return found;
    factory.OfferSeat(user, std::move(*seat), [&](std::optional<json> f) {
      found = std::move(f);
      done = true;
    });
    EXPECT_TRUE(runUntil([&] { return done; })) << "no offer";
    return found;
  };
  auto offered = offer("u1");
  ASSERT_TRUE(offered) << "the seat is held";
  EXPECT_EQ((*offered)["matchId"], *match);

  auto shard = registry.Shards().at(0);
  // Asks about peer 1 and waits for the answer: true or false is the relay's word, empty means
  // there was none. The second registry has no relay registered and so no shard with a callback,
  // which is why relay, address and shard are named directly.
  auto ask = [&](RelayRegistry& r, MatchShard& s, const std::string& matchId) {
    std::optional<bool> open;
    bool done = false;
    if (&r == &registry) {
      s.seatOpen(matchId, 1, [&](std::optional<bool> o) {
        open = o;
        done = true;
      });
    } else {
      r.SeatOpen("r1", control, "r1-0", matchId, 1, [&](std::optional<bool> o) {
        open = o;
        done = true;
      });
    }
    EXPECT_TRUE(runUntil([&] { return done; }));
    return open;
  };
  EXPECT_EQ(ask(registry, shard, *match), true);
  EXPECT_EQ(ask(registry, shard, "m-unknown"), false);
  RelayRegistry otherSecret("not the cluster secret", wallMs);
  otherSecret.SendThrough(&calls);
  // Empty and not false: a refused question says nothing about the seat, which is in fact still
  // held.
  EXPECT_EQ(ask(otherSecret, shard, *match), std::nullopt)
      << "a question under another secret gets no answer";

  // A session the backend gave up on is ended by a signed request.
  shard.abandon(*match);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (offer("u1") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_FALSE(offer("u1")) << "the relay let the match go: nothing to offer";

  // The order matters: calls stop first, then the guard goes and the server is stopped on its own
  // thread, so that run() can return and the join can finish. The shards stop last because the
  // routes use them while the server is running.
  calls.Stop();
  work.reset();
  boost::asio::post(io, [&] { http.Stop(); });
  net.join();
  shards.Stop();
}

}  // namespace
}  // namespace qv::server::cluster
