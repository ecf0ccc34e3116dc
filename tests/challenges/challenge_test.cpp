// Friend challenges on the backend: fake connections, a SQLite file, a real
// relay behind the match factory (for the match the challenge becomes) and
// timers on a virtual clock the test moves.

#include "qv/server/challenges/challenge_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "server_backend/backend_harness.h"

namespace qv::test {
namespace {

using nlohmann::json;

// The two ids have different uses: requests name a player by id, which the server assigned, while
// the friend lists in friends_ hold socialId, stored as the account's "FB" external id.
struct Player {
  BackendHarness::Conn conn;
  std::string id;
  std::string name;
  std::string socialId;
};

// Records what would have gone to devices.
struct RecordingPush : server::PushService {
  // Send appends to sent under this lock. The test reads sent once the dispatcher's WaitIdle has
  // returned, when no delivery is pending.
  std::mutex mutex;
  std::vector<server::PushMessage> sent;
  // Reports delivery each time, so the dispatcher has no failed outcome to deal with and one
  // message leaves one entry in sent.
  server::PushOutcome Send(const server::PushMessage& m) override {
    std::lock_guard lock(mutex);
    sent.push_back(m);
    return server::PushOutcome::kDelivered;
  }
  std::string Name() const override { return "recording"; }
};

// The fixture wires the challenge service, the matchmaker and the push dispatcher to one backend
// harness. Requests go in through a player's connection, and what the server sends back piles up
// in that connection's sink, where Notes finds it. Time stands still at h_.nowMs until Advance
// moves it and runs the timers collected by Schedule.
class ChallengeTest : public ::testing::Test {
 protected:
  // The order matters: the relay has to run before its port is read for the factory, the
  // matchmaker needs the factory, and StartChallenges uses both mm_ and dispatcher_. The players
  // sign in last, and friends_ is keyed by the ids they get then; the service looks friends up at
  // call time, so filling the map afterwards is early enough.
  ChallengeTest() {
    relay::RelayConfig rc;
    // Must equal the secret given to the MatchTokenSigner below, or the relay could not verify the
    // tokens the factory signs.
    rc.tokenSecret = "test secret";
    relay_ = std::make_unique<relay::RelayServer>(rc);
    EXPECT_TRUE(relay_->Start());
    server::MatchFactoryOptions fo;
    fo.relayPort = relay_->Port();
    factory_ = std::make_unique<server::MatchFactory>(
        *relay_, relay::MatchTokenSigner("test secret"), fo,
        [this](const std::string& u, const std::string& n, json d) {
          h_.core->Push(u, n, std::move(d));
        },
        [this](const std::string& u) { return h_.core->IsOnline(u); },
        [this] { return h_.nowMs / 1000; });
    // The matchmaker gets the same Schedule as the challenge service, so Advance drives the timers
    // of both in one common order.
    mm_ = server::InstallMatchmaking(*h_.core, *factory_, Schedule(), {});
    pushService_ = std::make_shared<RecordingPush>();
    dispatcher_ = std::make_shared<server::PushDispatcher>(
        pushService_, server::PushDispatcherOptions{}, nullptr);
    StartChallenges();
    host_ = SignIn("Hana", "s-hana");
    amir_ = SignIn("Amir", "s-amir");
    bea_ = SignIn("Bea", "s-bea");
    stranger_ = SignIn("Sami", "s-sami");
    // Values are social ids, not user ids. "s-none" belongs to no account here, Sami is on
    // nobody's list, and Bea has no entry at all, so her own lookup gives an empty list.
    friends_[host_.id] = {"s-amir", "s-bea", "s-none"};
    friends_[amir_.id] = {"s-hana", "s-bea"};
  }

  // Nothing runs when a timer is scheduled; it is only noted with its due time on the virtual
  // clock. With nowMs at 1000 and a delay of 500 it is due at 1500, and it waits there until an
  // Advance reaches that time.
  server::ScheduleFn Schedule() {
    return [this](int64_t delayMs, std::function<void()> fn) {
      timers_.push_back({h_.nowMs + delayMs, nextTimer_++, std::move(fn)});
    };
  }

  // A new challenge service on the same storage, as after a restart.
  void StartChallenges() {
    options_.fixedLifetimeMs = 0;
    challenges_ = std::make_shared<server::ChallengeService>(
        *h_.core, Schedule(),
        [this](const std::string& user) {
          // A user without an entry gets an empty list, which means no friends rather than an
          // error.
          auto it = friends_.find(user);
          return it == friends_.end() ? std::vector<std::string>{} : it->second;
        },
        dispatcher_, options_);
    challenges_->Install();
    // Lets the start-up work finish, so that challenges still running in storage are counted by
    // LiveChallenges as soon as this returns.
    h_.Pump();
    // The links given to the matchmaker must not keep a service alive, or resetting challenges_
    // would not take it down. While no service exists, the first link answers that the players
    // have not agreed and the second does nothing; the next StartChallenges replaces both.
    std::weak_ptr<server::ChallengeService> weak = challenges_;
    mm_->SetChallengeLinks(
        [weak](const std::string& c, const std::string& u) {
          auto s = weak.lock();
          return s && s->Agreed(c, u);
        },
        [weak](const std::string& c, const std::vector<std::string>& u) {
          if (auto s = weak.lock())
            s->MatchRegistered(c, u);
        });
  }

  // Moves the virtual clock by ms and runs what falls due on the way, in order of due time. Each
  // timer sees the clock at its own due time, not at the end of the step. The list is searched
  // afresh on each pass because a timer that runs may schedule another one inside the same span.
  void Advance(int64_t ms) {
    const int64_t end = h_.nowMs + ms;
    for (;;) {
      auto next = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
        // Timers due at the same millisecond run in the order they were scheduled.
        return std::tie(a.due, a.seq) < std::tie(b.due, b.seq);
      });
      // A timer due exactly at the end still runs. The expiry test relies on this when it advances
      // to one millisecond before the end and then by 1.
      if (next == timers_.end() || next->due > end)
        break;
      // A timer that is already overdue runs at the current time; the clock is not turned back for
      // it.
      h_.nowMs = std::max(h_.nowMs, next->due);
      // The function is moved out and its entry erased before the call, since the call may push to
      // timers_ and so invalidate the iterator.
      auto fn = std::move(next->fn);
      timers_.erase(next);
      fn();
      // Work the timer queued is finished before the next one is chosen, so its effects and new
      // timers are in place.
      h_.Pump();
    }
    // The clock reaches the end also when the last timer was due earlier or there was none.
    h_.nowMs = end;
  }

  // Signs in a new device and keeps the user id from the answer. The device id is built from the
  // name, so two players in a test need different names.
  Player SignIn(const std::string& name, const std::string& socialId) {
    Player p{h_.Connect(), "", name, socialId};
    json a = h_.SignInDevice(p.conn, "device-" + name, "secret-0123456789", name);
    p.id = a["response"]["userId"].get<std::string>();
    // Written straight to storage, in place of a social login. It is how a friend list of social
    // ids can be matched to this account.
    h_.storage->SetExternalId(p.id, "FB", socialId);
    return p;
  }

  // Asks for a challenge that ends 60 seconds from now on the virtual clock. The match language
  // travels as challengeMessage, so passing another language tests how that field is checked.
  json Create(const Player& p, const std::vector<std::string>& users,
              const std::string& language = "English") {
    return h_.Request(p.conn, "createChallenge",
                      {{"challengeShortCode", "RT_Challenge"},
                       {"usersToChallenge", users},
                       {"minPlayers", 6},
                       {"maxPlayers", 6},
                       {"startTime", server::FormatUtcInstant(h_.nowMs + 15'000)},
                       {"endTime", server::FormatUtcInstant(h_.nowMs + 60'000)},
                       {"challengeMessage", language}});
  }
  std::string CreateId(const Player& p, const std::vector<std::string>& users) {
    json a = Create(p, users);
    EXPECT_EQ(ErrorCode(a), "") << a.dump();
    return a["response"].value("challengeInstanceId", "");
  }
  // Accept, decline and withdraw take the same arguments, so one helper serves the three.
  json Op(const Player& p, const std::string& op, const std::string& id) {
    return h_.Request(p.conn, op, {{"challengeInstanceId", id}, {"message", "m"}});
  }
  json Notify(const Player& p, const std::vector<std::string>& to, const std::string& message,
              json extra = json::object()) {
    // Keys in extra replace those set here and can add others, such as a forged "sender".
    json attributes = {{"players", to}, {"message", message}};
    attributes.update(extra);
    return h_.Event(p.conn, "Notification", attributes);
  }

  // Returns the data of each notification of one kind the player has received since connecting,
  // oldest first. Nothing is consumed, so counts grow over a test. Answers to requests have no
  // matching "notify" value and are passed over.
  static std::vector<json> Notes(const Player& p, const std::string& notify) {
    std::vector<json> out;
    for (auto& text : p.conn.sink->sent) {
      json j = json::parse(text);
      if (j.value("notify", "") == notify)
        out.push_back(j["data"]);
    }
    return out;
  }
  static std::vector<std::string> Ids(const json& list) {
    std::vector<std::string> ids;
    for (auto& e : list)
      ids.push_back(e["id"].get<std::string>());
    return ids;
  }

  struct Timer {
    int64_t due;
    // Taken from nextTimer_, which only counts up, so it records the order of scheduling.
    uint64_t seq;
    std::function<void()> fn;
  };
  // Members are destroyed in reverse order: the fixture lets go of the challenge service and the
  // matchmaker before h_, whose core they were given, and relay_ goes after factory_, which was
  // given a reference to it.
  std::unique_ptr<relay::RelayServer> relay_;
  std::unique_ptr<server::MatchFactory> factory_;
  BackendHarness h_;
  std::vector<Timer> timers_;
  uint64_t nextTimer_ = 0;
  std::shared_ptr<server::Matchmaker> mm_;
  std::shared_ptr<RecordingPush> pushService_;
  std::shared_ptr<server::PushDispatcher> dispatcher_;
  // Kept in the fixture so that a service started later in a test runs with the same options as
  // the one it replaces.
  server::ChallengeOptions options_;
  std::shared_ptr<server::ChallengeService> challenges_;
  std::map<std::string, std::vector<std::string>> friends_;
  Player host_, amir_, bea_, stranger_;
};

// Follows one challenge from the invitation to a full match: both friends are told, one accepts
// and one declines, the host withdraws it to start, registers the two players and fills the other
// seats with bots.
TEST_F(ChallengeTest, FriendsAnswerAndTheAcceptedOnesBecomeAMatchWithBots) {
  // Bea's phone is registered for push; Amir has none.
  ASSERT_EQ(ErrorCode(h_.Request(bea_.conn, "registerPush",
                                 {{"pushId", "bea-phone"}, {"deviceOS", "FCM"}})),
            "");
  const std::string id = CreateId(host_, {amir_.id, bea_.id});

  for (const Player* p : {&amir_, &bea_}) {
    auto issued = Notes(*p, "onChallengeIssued");
    ASSERT_EQ(issued.size(), 1u) << p->name;
    EXPECT_EQ(issued[0]["challenge"]["challengeId"], id);
    EXPECT_EQ(issued[0]["challenge"]["challenger"]["id"], host_.id);
    EXPECT_EQ(issued[0]["challenge"]["challenger"]["name"], "Hana");
    EXPECT_EQ(issued[0]["challenge"]["challenger"]["externalIds"]["FB"], "s-hana");
    EXPECT_EQ(issued[0]["message"], "English");
  }
  EXPECT_TRUE(Notes(stranger_, "onChallengeIssued").empty());
  // Pushes go out through the dispatcher apart from the request, so the test waits for it before
  // it counts them.
  ASSERT_TRUE(dispatcher_->WaitIdle(std::chrono::seconds(5)));
  ASSERT_EQ(pushService_->sent.size(), 1u);
  EXPECT_EQ(pushService_->sent[0].pushId, "bea-phone");
  EXPECT_EQ(pushService_->sent[0].data.at("challengeId"), id);

  // Bea's listing shows the challenge until she answers.
  json listed = h_.Request(bea_.conn, "listChallenges",
                           {{"shortCode", "RT_Challenge"}, {"state", "RECEIVED"}});
  ASSERT_EQ(listed["response"]["challengeInstances"].size(), 1u);
  EXPECT_EQ(listed["response"]["challengeInstances"][0]["challengeMessage"], "English");
  EXPECT_EQ(listed["response"]["challengeInstances"][0]["challenger"]["name"], "Hana");
  // An empty listing leaves the challengeInstances key out, so the test looks for the key and not
  // for an empty array.
  EXPECT_FALSE(h_.Request(host_.conn, "listChallenges",
                          {{"shortCode", "RT_Challenge"}, {"state", "RECEIVED"}})["response"]
                   .contains("challengeInstances"));

  json accepted = Op(amir_, "acceptChallenge", id);
  EXPECT_EQ(accepted["response"]["challengeInstanceId"], id);
  // The first answer is final: neither repeating it nor, as Bea tries below, changing it is
  // accepted.
  EXPECT_EQ(ErrorCode(Op(amir_, "acceptChallenge", id)), "ANSWERED");
  EXPECT_EQ(ErrorCode(Op(bea_, "declineChallenge", id)), "");
  EXPECT_EQ(ErrorCode(Op(bea_, "acceptChallenge", id)), "ANSWERED");

  auto acc = Notes(host_, "onChallengeAccepted");
  ASSERT_EQ(acc.size(), 1u);
  // The challenger counts as accepted from the start and comes first in the list.
  EXPECT_EQ(Ids(acc[0]["challenge"]["accepted"]), (std::vector<std::string>{host_.id, amir_.id}));
  EXPECT_EQ(acc[0]["challenge"]["accepted"][1]["externalIds"]["FB"], "s-amir");
  auto dec = Notes(host_, "onChallengeDeclined");
  ASSERT_EQ(dec.size(), 1u);
  EXPECT_EQ(dec[0]["challenge"]["declined"].size(), 1u);
  EXPECT_FALSE(h_.Request(bea_.conn, "listChallenges",
                          {{"shortCode", "RT_Challenge"}, {"state", "RECEIVED"}})["response"]
                   .contains("challengeInstances"));

  // The start: the withdrawal tells Amir (Bea declined and hears nothing),
  // then the host registers its company, the host included.
  EXPECT_EQ(ErrorCode(Op(host_, "withdrawChallenge", id)), "");
  EXPECT_EQ(Notes(amir_, "onChallengeWithdrawn").size(), 1u);
  EXPECT_TRUE(Notes(bea_, "onChallengeWithdrawn").empty());
  json rt =
      h_.Event(host_.conn, "rt_match", {{"users_id", {host_.id, amir_.id}}, {"round_main", "A0"}});
  ASSERT_EQ(ErrorCode(rt), "") << rt.dump();
  EXPECT_EQ(Notes(amir_, "onChallengeStarted").size(), 1u);
  // Nobody else can join them: one window, then the host fills the seats.
  Advance(server::MatchmakingOptions{}.windowMs);
  // The matchmaker was installed with default options, so the default window is the one that has
  // just run out.
  EXPECT_EQ(Notes(host_, "onMatchNotFound").size(), 1u);
  EXPECT_EQ(Notes(amir_, "onMatchNotFound").size(), 1u);
  ASSERT_TRUE(mm_->BotsReady());
  // Two players and four bots make the six seats. Before each bot the host registers the same
  // company again, and match_gp names the same "A0" as round_main.
  for (int bot = 1; bot <= 4; ++bot) {
    EXPECT_EQ(ErrorCode(h_.Event(host_.conn, "rt_match",
                                 {{"users_id", {host_.id, amir_.id}}, {"round_main", "A0"}})),
              "");
    EXPECT_EQ(ErrorCode(h_.Event(host_.conn, "createBot", {{"bot_no", bot}, {"match_gp", "A0"}})),
              "");
  }
  for (const Player* p : {&host_, &amir_}) {
    auto found = Notes(*p, "onMatchFound");
    ASSERT_EQ(found.size(), 1u) << p->name;
    auto ids = Ids(found[0]["participants"]);
    ASSERT_EQ(ids.size(), 6u);
    // The two players hold the first seats in the order the host registered them; the bots follow.
    EXPECT_EQ(ids[0], host_.id);
    EXPECT_EQ(ids[1], amir_.id);
  }
  EXPECT_TRUE(Notes(bea_, "onMatchFound").empty());
}

// Challenge operations from many players share the storage's commits: the
// ones waiting together are written in one transaction, and none is answered
// (nor its notifications sent) before that commit.
TEST_F(ChallengeTest, OperationsWaitingTogetherShareOneCommitAndAnswerAfterIt) {
  const std::string id = CreateId(host_, {amir_.id, bea_.id});
  const std::string other = CreateId(host_, {amir_.id});
  struct Queued {
    const Player* p;
    std::string op;
    json args;
  };
  const std::vector<Queued> queued = {
      {&amir_, "acceptChallenge", {{"challengeInstanceId", id}}},
      {&bea_, "declineChallenge", {{"challengeInstanceId", id}}},
      {&host_, "withdrawChallenge", {{"challengeInstanceId", other}}},
      {&amir_,
       "createChallenge",
       {{"challengeShortCode", "RT_Challenge"}, {"usersToChallenge", {bea_.id}}}},
  };
  std::vector<std::size_t> before;
  int64_t reqId = 9000;
  for (const auto& q : queued) {
    // Remembers how much each sender had received, so that later only what came after its own
    // operation is looked at.
    before.push_back(q.p->conn.sink->sent.size());
    // Receive hands the message in without a Pump, so the four operations are still waiting
    // together when the loop ends.
    h_.core->Receive(q.p->conn.id, json{{"id", ++reqId}, {"op", q.op}, {"args", q.args}}.dump());
  }
  const std::size_t commits = h_.worker->Commits();
  for (std::size_t i = 0; i < queued.size(); ++i)
    EXPECT_EQ(queued[i].p->conn.sink->sent.size(), before[i]) << queued[i].op << " answered early";

  h_.Pump();
  // Four operations from three players cost a single commit.
  EXPECT_EQ(h_.worker->Commits(), commits + 1);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const auto& sent = queued[i].p->conn.sink->sent;
    bool answered = false;
    // Amir has two operations queued and notifications arrive in between, so the answer is
    // searched for by its request id rather than expected at a fixed place.
    for (std::size_t k = before[i]; k < sent.size(); ++k) {
      json j = json::parse(sent[k]);
      // Request ids were counted up from 9000 before use, so operation 0 has 9001 and operation 3
      // has 9004. A notification without an id compares as null and does not match.
      if (j.value("id", json()) == 9001 + static_cast<int64_t>(i)) {
        EXPECT_EQ(ErrorCode(j), "") << queued[i].op << ": " << j.dump();
        answered = true;
      }
    }
    EXPECT_TRUE(answered) << queued[i].op;
  }
  // All of it is stored.
  auto stored = h_.storage->FindChallenge(id);
  ASSERT_TRUE(stored.has_value());
  // Stored players are the invited ones in the order they were named: Amir, then Bea. The host is
  // not among them.
  EXPECT_EQ(stored->players[0].state, "ACCEPTED");
  EXPECT_EQ(stored->players[1].state, "DECLINED");
  EXPECT_EQ(h_.storage->FindChallenge(other)->state, "WITHDRAWN");
  EXPECT_EQ(Notes(amir_, "onChallengeWithdrawn").size(), 1u);
  // One is from Hana's first challenge and one from Amir's; Hana's second invited Amir alone.
  EXPECT_EQ(Notes(bea_, "onChallengeIssued").size(), 2u);
}

// The challenge lives 60,000 ms from its creation, and the restart in the middle must not lengthen
// that: 30,000 before it, then 29,999 and 1 after it.
TEST_F(ChallengeTest, ExpiresOnTheServersClockAlsoAfterARestart) {
  const std::string id = CreateId(host_, {amir_.id, bea_.id});
  ASSERT_EQ(ErrorCode(Op(amir_, "acceptChallenge", id)), "");
  Advance(30'000);
  // The server goes down and comes back: the challenge is taken up again.
  challenges_.reset();
  // Drops the timers of the service that went down, so the expiry seen below can only come from
  // one the new service set from storage.
  timers_.clear();
  StartChallenges();
  ASSERT_EQ(challenges_->LiveChallenges(), 1u);
  // The clock now stands 59,999 ms after the creation, one short of the end.
  Advance(29'999);
  EXPECT_TRUE(Notes(host_, "onChallengeExpired").empty());
  Advance(1);
  EXPECT_EQ(Notes(host_, "onChallengeExpired").size(), 1u);
  EXPECT_EQ(Notes(amir_, "onChallengeExpired").size(), 1u);
  EXPECT_EQ(h_.storage->FindChallenge(id)->state, "EXPIRED");
  // Bea had not answered yet, so the refusal is for the closed challenge and not for a second
  // answer.
  EXPECT_EQ(ErrorCode(Op(bea_, "acceptChallenge", id)), "CLOSED");
  EXPECT_EQ(ErrorCode(Op(host_, "withdrawChallenge", id)), "CLOSED");

  // After the end the host still starts with the friend who accepted: the
  // message reaches Amir with the host as its sender, whatever was written.
  json n = Notify(host_, {amir_.id}, "Game Starded", {{"sender", amir_.id}});
  ASSERT_EQ(ErrorCode(n), "") << n.dump();
  auto script = Notes(amir_, "onScriptMessage");
  ASSERT_EQ(script.size(), 1u);
  EXPECT_EQ(script[0]["data"]["Alert"], "Game Starded");
  EXPECT_EQ(script[0]["data"]["sender"], host_.id);
  // An expired challenge still lets the host register a match with those who accepted it.
  EXPECT_EQ(ErrorCode(h_.Event(host_.conn, "rt_match",
                               {{"users_id", {host_.id, amir_.id}}, {"round_main", "A1"}})),
            "");
  // Bea, who never accepted, is no part of it.
  EXPECT_EQ(ErrorCode(Notify(host_, {bea_.id}, "Game Starded")), "DENIED");
  EXPECT_EQ(ErrorCode(h_.Event(host_.conn, "rt_match",
                               {{"users_id", {host_.id, bea_.id}}, {"round_main", "B1"}})),
            "DENIED");
}

TEST_F(ChallengeTest, TheServerDecidesTheEndFromUtcInstants) {
  struct Case {
    const char* what;
    int64_t askedEndFromNowMs;
    int64_t expectedLifetimeMs;
  };
  // The last two cases keep the asked length and lose the whole hours: 3,660,000 ms is one hour
  // and 60,000, and -3,540,000 ms is 60,000 less one hour. Both give a lifetime of one minute.
  const Case cases[] = {
      {"a minute, as asked", 60'000, 60'000},
      {"three minutes, as asked", 180'000, 180'000},
      {"a device clock an hour ahead", 3'660'000, 60'000},
      {"a device clock an hour behind", -3'540'000, 60'000},
  };
  for (const Case& c : cases) {
    json a = h_.Request(host_.conn, "createChallenge",
                        {{"challengeShortCode", "RT_Challenge"},
                         {"usersToChallenge", {amir_.id}},
                         {"endTime", server::FormatUtcInstant(h_.nowMs + c.askedEndFromNowMs)},
                         {"challengeMessage", "Arabic"}});
    ASSERT_EQ(ErrorCode(a), "") << c.what;
    auto stored = h_.storage->FindChallenge(a["response"]["challengeInstanceId"]);
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->endAtMs - h_.nowMs, c.expectedLifetimeMs) << c.what;
    // Withdrawn so that no case leaves a running challenge behind for the next.
    Op(host_, "withdrawChallenge", stored->challengeId);
  }
  EXPECT_EQ(server::ParseUtcInstant("2026-12-24T20:15:00Z"), 1798143300000);
  // 23:15 at +03:00 is 20:15 UTC, the same instant as above, and the fraction adds 250 ms.
  EXPECT_EQ(server::ParseUtcInstant("2026-12-24T23:15:00.250+03:00"), 1798143300250);
  EXPECT_FALSE(server::ParseUtcInstant("2026-12-24T20:15:00"));  // local time: whose?
  EXPECT_FALSE(server::ParseUtcInstant("24/12/2026 20:15:00"));
}

TEST_F(ChallengeTest, EveryRefusalHasItsCodeAndChangesNothing) {
  const std::string id = CreateId(host_, {amir_.id, bea_.id});
  const std::string bad(10 * 1024, 'x');
  struct Case {
    const char* what;
    // A function and not a ready answer, so each request is sent in the loop below, where its code
    // is compared with the expected one.
    std::function<json()> send;
    const char* code;
  };
  const Case cases[] = {
      {"challenging oneself", [&] { return Create(host_, {host_.id}); }, "BADARGS"},
      {"six players",
       [&] {
         // Four of these ids do not exist, yet the code is BADARGS and not NOTFOUND: too many
         // names are refused before the unknown ones are reported.
         return Create(host_, {amir_.id, bea_.id, "u3", "u4", "u5", "u6"});
       },
       "BADARGS"},
      {"nobody", [&] { return Create(host_, {}); }, "BADARGS"},
      {"an unknown user id",
       [&] {
         // One unknown id refuses the whole request; no challenge is made for Amir alone.
         return Create(host_, {amir_.id, "no-such-id"});
       },
       "NOTFOUND"},
      {"a player who is not a game friend", [&] { return Create(host_, {stranger_.id}); },
       "DENIED"},
      {"a language that is not one", [&] { return Create(host_, {amir_.id}, "Klingon"); },
       "BADARGS"},
      {"another short code",
       [&] {
         return h_.Request(host_.conn, "createChallenge",
                           {{"challengeShortCode", "other"}, {"usersToChallenge", {amir_.id}}});
       },
       "BADARGS"},
      {"an end time in local time",
       [&] {
         return h_.Request(host_.conn, "createChallenge",
                           {{"challengeShortCode", "RT_Challenge"},
                            {"usersToChallenge", {amir_.id}},
                            {"endTime", "2026-12-24T20:15:00"}});
       },
       "BADARGS"},
      {"accepting a challenge not issued to you",
       [&] { return Op(stranger_, "acceptChallenge", id); }, "DENIED"},
      {"declining a challenge not issued to you", [&] { return Op(host_, "declineChallenge", id); },
       "DENIED"},
      {"an unknown challenge", [&] { return Op(amir_, "acceptChallenge", "nope"); }, "NOTFOUND"},
      {"withdrawing someone else's challenge", [&] { return Op(amir_, "withdrawChallenge", id); },
       "DENIED"},
      {"listing in another state",
       [&] {
         return h_.Request(amir_.conn, "listChallenges",
                           {{"shortCode", "RT_Challenge"}, {"state", "ISSUED"}});
       },
       "BADARGS"},
      {"a Notification to players outside the sender's challenge",
       [&] { return Notify(host_, {stranger_.id}, "Game Stoped"); }, "DENIED"},
      {"a Notification from an invitee who has not accepted",
       [&] { return Notify(bea_, {host_.id}, "Game Stoped"); }, "DENIED"},
      {"a Notification of another text", [&] { return Notify(host_, {amir_.id}, "Hello"); },
       "BADARGS"},
      {"a push id of 10 kB",
       [&] {
         return h_.Request(amir_.conn, "registerPush", {{"pushId", bad}, {"deviceOS", "FCM"}});
       },
       "BADARGS"},
      {"a push id with control characters",
       [&] {
         return h_.Request(amir_.conn, "registerPush",
                           {{"pushId", "tok\n\x1b[31m"}, {"deviceOS", "FCM"}});
       },
       "BADARGS"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ErrorCode(c.send()), c.code) << c.what;

  // Nothing changed: one challenge, both friends still invited, no message
  // and no push id reached anyone.
  EXPECT_EQ(challenges_->LiveChallenges(), 1u);
  auto stored = h_.storage->FindChallenge(id);
  for (const auto& p : stored->players)
    EXPECT_EQ(p.state, "INVITED");
  EXPECT_TRUE(Notes(stranger_, "onScriptMessage").empty());
  EXPECT_TRUE(Notes(host_, "onScriptMessage").empty());
  EXPECT_TRUE(h_.storage->PushDevicesOf(amir_.id).empty());

  // Withdrawn: no answer is taken any more.
  ASSERT_EQ(ErrorCode(Op(host_, "withdrawChallenge", id)), "");
  // Amir and Bea were both still invited, so it is the withdrawal that closes the challenge to
  // their answers.
  EXPECT_EQ(ErrorCode(Op(amir_, "acceptChallenge", id)), "CLOSED");
  EXPECT_EQ(ErrorCode(Op(bea_, "declineChallenge", id)), "CLOSED");
}

// Amir accepts before he sends, because a Notification from an invitee who has not accepted is
// denied.
TEST_F(ChallengeTest, GameStopedFromALeavingFriendReachesTheOthersOfTheChallenge) {
  const std::string id = CreateId(host_, {amir_.id, bea_.id});
  ASSERT_EQ(ErrorCode(Op(amir_, "acceptChallenge", id)), "");
  ASSERT_EQ(ErrorCode(Op(bea_, "acceptChallenge", id)), "");
  // Amir leaves: his list lacks his own id; a copy of it is skipped.
  ASSERT_EQ(ErrorCode(Notify(amir_, {host_.id, bea_.id, amir_.id}, "Game Stoped")), "");
  for (const Player* p : {&host_, &bea_}) {
    auto m = Notes(*p, "onScriptMessage");
    ASSERT_EQ(m.size(), 1u) << p->name;
    EXPECT_EQ(m[0]["data"]["Alert"], "Game Stoped");
    EXPECT_EQ(m[0]["data"]["sender"], amir_.id);
  }
  EXPECT_TRUE(Notes(amir_, "onScriptMessage").empty());
  // Bea saw Amir's acceptance as a member of the challenge too.
  EXPECT_EQ(Notes(bea_, "onChallengeAccepted").size(), 1u);
}

// With several backend nodes, one runs the challenges for all: ops come in
// forwarded (with the host's friends as the host's node knows them), and a
// node that takes over later picks up the running challenges from storage.
TEST_F(ChallengeTest, ANodeTakingOverAnswersTheChallengesMadeBeforeIt) {
  // Makes a service that has no friend lookup of its own and is started without Install. The
  // fixture's service stays installed but gets none of these operations, since run calls the given
  // node directly.
  auto node = [this] {
    auto s = std::make_shared<server::ChallengeService>(*h_.core, Schedule(), nullptr, dispatcher_,
                                                        options_);
    s->Start();
    h_.Pump();
    return s;
  };
  // Runs one operation on a node as a forwarded call. The answer comes through a callback,
  // possibly only once the work is pumped, so it is kept in out until then. Leaving friends out
  // passes no list at all, which differs from passing an empty one.
  auto run = [this](server::ChallengeService& s, const Player& p, const std::string& op, json args,
                    std::optional<std::vector<std::string>> friends = std::nullopt) {
    std::optional<server::Result> out;
    s.RunOp(
        op, {p.conn.id, p.id, std::move(args)}, [&](server::Result r) { out = std::move(r); },
        std::move(friends));
    h_.Pump();
    EXPECT_TRUE(out) << op << " was not answered";
    // An operation left unanswered gives a failed result with a code of its own, so the caller's
    // checks fail instead of reading an empty optional.
    return out.value_or(server::Result::Fail("NONE", ""));
  };
  const json create = {{"challengeShortCode", "RT_Challenge"}, {"usersToChallenge", {amir_.id}}};
  auto first = node();
  // The friends that came with the call decide, not this node's own list.
  EXPECT_EQ(run(*first, host_, "createChallenge", create, std::vector<std::string>{}).code,
            server::errc::kDenied);
  server::Result made =
      run(*first, host_, "createChallenge", create, std::vector<std::string>{"s-amir"});
  ASSERT_TRUE(made.ok) << made.message;
  const std::string id = made.response["challengeInstanceId"];
  EXPECT_EQ(Notes(amir_, "onChallengeIssued").size(), 1u);

  first.reset();  // its node lost the lease
  auto second = node();
  // The second node did not create this challenge, so listing it shows that it was read from
  // storage.
  EXPECT_EQ(
      run(*second, amir_, "listChallenges", {{"shortCode", "RT_Challenge"}, {"state", "RECEIVED"}})
          .response["challengeInstances"][0]["challengeId"],
      id);
  EXPECT_TRUE(run(*second, amir_, "acceptChallenge", {{"challengeInstanceId", id}}).ok);
  // Agreed holds between the host and a friend who accepted; the matchmaker asks the same question
  // through its link.
  EXPECT_TRUE(second->Agreed(host_.id, amir_.id));
  EXPECT_EQ(run(*second, amir_, "acceptChallenge", {{"challengeInstanceId", id}}).code,
            server::errc::kAnswered);
}

}  // namespace
}  // namespace qv::test
