// Random matchmaking and bot fill, stepped by hand: the backend with fake
// connections and a SQLite file, a real relay on loopback behind the match
// factory, and timers on a virtual clock the test moves.

#include "qv/server/matchmaking/matchmaker.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "qv/server/matchmaking/asio_schedule.h"
#include "server_backend/backend_harness.h"

namespace qv::test {
namespace {

using nlohmann::json;
using server::MatchmakingOptions;

// A signed-in client: its connection, whose sink keeps every message sent to it, and the user id
// the backend gave it.
struct Player {
  BackendHarness::Conn conn;
  std::string id;
  std::string name;
};

// Wires the matchmaker as a server would: requests enter through the harness, matches go through a
// real factory and relay, and notifications come back through the backend to each player's sink.
// The matchmaker's timers and the token clock both follow h_.nowMs, which only Advance moves here.
class MatchmakingTest : public ::testing::Test {
 protected:
  MatchmakingTest() {
    relay::RelayConfig rc;
    rc.tokenSecret = "test secret";
    relay_ = std::make_unique<relay::RelayServer>(rc);
    EXPECT_TRUE(relay_->Start());
    server::MatchFactoryOptions fo;
    fo.relayPort = relay_->Port();
    // The callbacks reach h_ through this, though it is declared after factory_: they are first
    // called once a match forms, when the whole fixture exists. The factory's clock is in seconds,
    // hence the division.
    factory_ = std::make_unique<server::MatchFactory>(
        *relay_, relay::MatchTokenSigner("test secret"), fo,
        [this](const std::string& u, const std::string& n, json d) {
          h_.core->Push(u, n, std::move(d));
        },
        [this](const std::string& u) { return h_.core->IsOnline(u); },
        [this] { return h_.nowMs / 1000; });
    mm_ = Install();
  }

  // Can be called again on the same backend to stand for a later start or to try other options.
  // Pump runs the work the installation queued, so BotsReady can be checked as soon as this
  // returns.
  std::shared_ptr<server::Matchmaker> Install(MatchmakingOptions options = {}) {
    auto m = server::InstallMatchmaking(
        *h_.core, *factory_,
        [this](int64_t delayMs, std::function<void()> fn) {
          // Stored with its absolute due time; the sequence number keeps timers of the same moment
          // in the order they were set.
          timers_.push_back({h_.nowMs + delayMs, nextTimer_++, std::move(fn)});
        },
        options);
    h_.Pump();
    return m;
  }

  // Moves the virtual clock, firing each timer at its own moment.
  void Advance(int64_t ms) {
    // Fixed before the loop, because h_.nowMs changes with each timer fired. A timer that sets
    // another 500 ms later at moment 1000 therefore sees it fire at 1500 within the same
    // Advance(2000).
    const int64_t end = h_.nowMs + ms;
    for (;;) {
      auto next = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
        return std::tie(a.due, a.seq) < std::tie(b.due, b.seq);
      });
      if (next == timers_.end() || next->due > end)
        break;
      h_.nowMs = next->due;
      // Moved out and erased before the call: fn may add timers, which would invalidate the
      // iterator.
      auto fn = std::move(next->fn);
      timers_.erase(next);
      fn();
      // Lets the timer's effects settle before the clock moves on, so what follows from it happens
      // at its own moment.
      h_.Pump();
    }
    // Needed when the last timer fell before the end, or when there was none.
    h_.nowMs = end;
  }

  // Secret and device are derived from the name alone, so different names give different accounts.
  Player SignIn(const std::string& name) {
    Player p{h_.Connect(), "", name};
    json a = h_.SignInDevice(p.conn, "device-" + name, "secret-0123456789", name);
    p.id = a["response"]["userId"].get<std::string>();
    return p;
  }

  // An empty action leaves the key out altogether, which is how a plain request to join looks.
  json Ask(const Player& p, const std::string& group, const std::string& action = "") {
    json args = {{"matchShortCode", "random_matchmaking"}, {"matchGroup", group}, {"skill", 0}};
    if (!action.empty())
      args["action"] = action;
    return h_.Request(p.conn, "requestMatchmaking", args);
  }

  // Returns a player already accepted into the group's queue. The clock does not move, so players
  // made in a row have windows that close at the same moment.
  Player Waiting(const std::string& name, const std::string& group) {
    Player p = SignIn(name);
    EXPECT_EQ(ErrorCode(Ask(p, group)), "");
    return p;
  }

  // Names the company a host wants to play with. The tests send it after a match was not found,
  // then add bots with CreateBot.
  json RtMatch(const Player& p, const std::vector<std::string>& ids, const std::string& group) {
    return h_.Event(p.conn, "rt_match", {{"users_id", ids}, {"round_main", group}});
  }
  json CreateBot(const Player& p, int botNo, const std::string& group) {
    return h_.Event(p.conn, "createBot", {{"bot_no", botNo}, {"match_gp", group}});
  }

  // The data of every notification of one kind the player has had so far.
  static std::vector<json> Notes(const Player& p, const std::string& notify) {
    // Reads everything since the connection opened and removes nothing, so counts add up over a
    // test: a player's second match makes two onMatchFound notes.
    std::vector<json> out;
    for (auto& text : p.conn.sink->sent) {
      json j = json::parse(text);
      if (j.value("notify", "") == notify)
        out.push_back(j["data"]);
    }
    return out;
  }
  static size_t NoteCount(const Player& p) {
    // Counts notifications of any kind and skips the answers to requests. Comparing two counts
    // shows that a step told a player nothing.
    size_t n = 0;
    for (auto& text : p.conn.sink->sent)
      n += json::parse(text).contains("notify");
    return n;
  }
  // Takes both shapes of list: objects with an id, and bare id strings.
  static std::vector<std::string> Ids(const json& list) {
    std::vector<std::string> ids;
    for (auto& e : list)
      ids.push_back(e.is_object() ? e["id"].get<std::string>() : e.get<std::string>());
    return ids;
  }
  // Looks the account up in storage rather than asking the matchmaker, and fails the test if the
  // name is missing or belongs to a person.
  std::string BotId(const std::string& name) {
    auto a = h_.storage->FindAccountByName(name);
    EXPECT_TRUE(a && a->isBot) << name;
    return a ? a->userId : "";
  }

  struct Timer {
    int64_t due;
    uint64_t seq;
    std::function<void()> fn;
  };
  std::unique_ptr<relay::RelayServer> relay_;
  std::unique_ptr<server::MatchFactory> factory_;
  BackendHarness h_;  // destroyed first: its backend holds the matchmaker
  std::vector<Timer> timers_;
  uint64_t nextTimer_ = 0;
  std::shared_ptr<server::Matchmaker> mm_;
};

// The window is closed at exactly windowMs: nothing one millisecond earlier, one notice on the
// dot. After it the player is no longer waiting and would have to ask again.
TEST_F(MatchmakingTest, APlayerAloneIsToldNotFoundWhenTheWindowCloses) {
  Player a = Waiting("Ann", "A0");
  auto updates = Notes(a, "onMatchUpdated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(Ids(updates[0]["participants"]), std::vector<std::string>{a.id});
  // With nobody removed the field is an empty array, not left out.
  EXPECT_EQ(updates[0]["removedPlayers"], json::array());

  Advance(MatchmakingOptions{}.windowMs - 1);
  EXPECT_TRUE(Notes(a, "onMatchNotFound").empty());
  Advance(1);
  auto notFound = Notes(a, "onMatchNotFound");
  ASSERT_EQ(notFound.size(), 1u);
  EXPECT_EQ(notFound[0], json::object());
  EXPECT_FALSE(mm_->IsWaiting(a.id));
}

TEST_F(MatchmakingTest, PlayersOfAGroupMeetAndPlayersOfAnotherGroupNever) {
  Player a = Waiting("Ann", "A0");
  Player b = Waiting("Bob", "A1");
  Player c = Waiting("Cyd", "A0");

  for (const Player* p : {&a, &c}) {
    json last = Notes(*p, "onMatchUpdated").back();
    // Participants come in the order they joined, and both players see the same order.
    EXPECT_EQ(Ids(last["participants"]), (std::vector<std::string>{a.id, c.id})) << p->name;
    EXPECT_EQ(last["participants"][1]["displayName"], "Cyd");
    EXPECT_EQ(last["participants"][1]["online"], true);
    EXPECT_TRUE(last["participants"][1]["externalIds"].is_object());
  }
  // Looks at every update Bob ever had, not just the last, so even a brief mix of the two groups
  // would show.
  for (auto& u : Notes(b, "onMatchUpdated"))
    EXPECT_EQ(Ids(u["participants"]), std::vector<std::string>{b.id});

  Advance(MatchmakingOptions{}.windowMs);
  for (const Player* p : {&a, &b, &c})
    EXPECT_EQ(Notes(*p, "onMatchNotFound").size(), 1u) << p->name;
}

// The sixth player completes the match at once, without the window closing. The seventh must start
// a new company of one rather than join the full one.
TEST_F(MatchmakingTest, SixPlayersBecomeOneMatchAndTheSeventhWaitsAnew) {
  std::vector<Player> six;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    six.push_back(Waiting("P" + std::to_string(i), "B0"));
    ids.push_back(six.back().id);
  }
  Player seventh = Waiting("P6", "B0");

  std::string matchId;
  for (auto& p : six) {
    auto found = Notes(p, "onMatchFound");
    ASSERT_EQ(found.size(), 1u) << p.name;
    EXPECT_EQ(Ids(found[0]["participants"]), ids);
    if (matchId.empty())
      matchId = found[0]["matchId"].get<std::string>();
    // The first player's id sets the measure for the other five: one match, not several with the
    // same people.
    EXPECT_EQ(found[0]["matchId"], matchId);
    EXPECT_TRUE(mm_->InRunningMatch(p.id));
  }
  EXPECT_EQ(Ids(Notes(seventh, "onMatchUpdated").back()["participants"]),
            std::vector<std::string>{seventh.id});

  // The window the six had opened passes too; having been matched, they must not hear that nothing
  // was found.
  Advance(MatchmakingOptions{}.windowMs);
  for (auto& p : six)
    EXPECT_TRUE(Notes(p, "onMatchNotFound").empty()) << p.name;
  EXPECT_EQ(Notes(seventh, "onMatchNotFound").size(), 1u);
  EXPECT_EQ(mm_->MatchesFormed(), 1u);
}

TEST_F(MatchmakingTest, CancelAndDisconnectTakeAPlayerOutAndTheOthersAreTold) {
  Player a = Waiting("Ann", "C1");
  Player b = Waiting("Bob", "C1");
  Player c = Waiting("Cyd", "C1");

  EXPECT_EQ(ErrorCode(Ask(b, "C1", "cancel")), "");
  for (const Player* p : {&a, &c}) {
    json last = Notes(*p, "onMatchUpdated").back();
    EXPECT_EQ(Ids(last["participants"]), (std::vector<std::string>{a.id, c.id}));
    EXPECT_EQ(Ids(last["removedPlayers"]), std::vector<std::string>{b.id});
  }
  // Cancelling when not waiting is answered and tells nobody anything.
  size_t before = NoteCount(a);
  EXPECT_EQ(ErrorCode(Ask(b, "C1", "cancel")), "");
  Player stranger = SignIn("Dee");
  EXPECT_EQ(ErrorCode(Ask(stranger, "C1", "cancel")), "");
  EXPECT_EQ(NoteCount(a), before);

  // A lost connection has the same effect as a cancel: the one left gets an update naming the
  // player who went.
  h_.core->Disconnect(c.conn.id);
  h_.Pump();
  json last = Notes(a, "onMatchUpdated").back();
  EXPECT_EQ(Ids(last["participants"]), std::vector<std::string>{a.id});
  EXPECT_EQ(Ids(last["removedPlayers"]), std::vector<std::string>{c.id});

  // A cancel that overtakes its own request (still looking the player up)
  // withdraws it: nobody ever sees the player.
  Player e = SignIn("Eve");
  // Hands the message to the backend without pumping. Going through Ask would let the first
  // request finish before the cancel was sent, and the two could not overlap.
  auto send = [&](int id, const char* action) {
    json args = {{"matchShortCode", "random_matchmaking"}, {"matchGroup", "C1"}, {"skill", 0}};
    if (*action)
      args["action"] = action;
    h_.core->Receive(e.conn.id,
                     json{{"id", id}, {"op", "requestMatchmaking"}, {"args", args}}.dump());
  };
  send(100, "");
  send(101, "cancel");
  h_.Pump();
  for (auto& u : Notes(a, "onMatchUpdated")) {
    auto ids = Ids(u["participants"]);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), e.id), 0);
  }
  EXPECT_FALSE(mm_->IsWaiting(e.id));

  // Closes the window for whoever is left. Ann alone is still waiting, so Bob, who cancelled, and
  // Eve, who never got in, must hear nothing.
  Advance(MatchmakingOptions{}.windowMs);
  EXPECT_EQ(Notes(a, "onMatchNotFound").size(), 1u);
  EXPECT_TRUE(Notes(b, "onMatchNotFound").empty());
  EXPECT_TRUE(Notes(e, "onMatchNotFound").empty());
}

TEST_F(MatchmakingTest, TheHostFillsItsPendingMatchWithFiveBots) {
  Player a = Waiting("Ann", "A1");
  Advance(MatchmakingOptions{}.windowMs);
  ASSERT_EQ(Notes(a, "onMatchNotFound").size(), 1u);

  // The host's routine: one seat a second, an "rt_match" then a "createBot".
  for (int seat = 1; seat <= 5; ++seat) {
    // Sent again before every bot. A repeat must be accepted and keep the seats already filled, or
    // the match would never get past one bot.
    EXPECT_EQ(ErrorCode(RtMatch(a, {a.id}, "A1")), "") << seat;
    EXPECT_EQ(ErrorCode(CreateBot(a, seat, "A1")), "") << seat;
    Advance(1000);
  }
  auto found = Notes(a, "onMatchFound");
  ASSERT_EQ(found.size(), 1u);
  // One person and five bots make six, so the fifth createBot forms the match. The host comes
  // first, then the bots by seat number.
  EXPECT_EQ(Ids(found[0]["participants"]),
            (std::vector<std::string>{a.id, BotId("botA11"), BotId("botA12"), BotId("botA13"),
                                      BotId("botA14"), BotId("botA15")}));
  EXPECT_EQ(found[0]["participants"][1]["displayName"], "botA11");
  EXPECT_EQ(found[0]["participants"][1]["online"], false);
  EXPECT_EQ(mm_->PendingMatches(), 0u);
}

// The match is recognised by its people whatever the order of the roster, and a seat asked for
// twice is filled once. Two people and four bots make six: Ann's fourth createBot completes the
// match, and Bob's for the same seat arrives after it and still gets no error.
TEST_F(MatchmakingTest, EveryHostOfACompanySendingTheSameFillMakesOneMatch) {
  Player a = Waiting("Ann", "C0");
  Player b = Waiting("Bob", "C0");
  Advance(MatchmakingOptions{}.windowMs);

  // Both clients are hosts, with their rosters in their own order.
  EXPECT_EQ(ErrorCode(RtMatch(a, {a.id, b.id}, "C0")), "");
  EXPECT_EQ(ErrorCode(RtMatch(b, {b.id, a.id}, "C0")), "");
  for (int seat = 1; seat <= 4; ++seat) {
    EXPECT_EQ(ErrorCode(CreateBot(a, seat, "C0")), "") << seat;
    EXPECT_EQ(ErrorCode(CreateBot(b, seat, "C0")), "") << seat;  // the last one comes late
  }
  EXPECT_EQ(mm_->MatchesFormed(), 1u);
  for (const Player* p : {&a, &b}) {
    auto found = Notes(*p, "onMatchFound");
    ASSERT_EQ(found.size(), 1u) << p->name;
    // Both see one order, with Ann first, although Bob's roster began with himself.
    EXPECT_EQ(Ids(found[0]["participants"]),
              (std::vector<std::string>{a.id, b.id, BotId("botC01"), BotId("botC02"),
                                        BotId("botC03"), BotId("botC04")}));
  }
}

// A relay process elsewhere, emptier than this process's relay, that does not
// answer: the match waits for it no longer than the open timeout and then
// plays here. The other host's requests for the same match meanwhile make
// no second one, and the session the far relay opens late is ended.
TEST_F(MatchmakingTest, AMatchARelayProcessDoesNotOpenInTimeGoesToTheNextRelayOnce) {
  // One person on this process's relay is enough to make the idle far shard the emptier one, so
  // that it is asked first.
  std::vector<relay::SeatAssignment> busy = {{"someone", 1, false}};
  ASSERT_TRUE(relay_->CreateSession("busy", busy, std::make_unique<relay::EchoScript>()));
  std::vector<server::MatchShard::OpenDone> asked;
  std::vector<std::string> abandoned;
  // Shares timers_ with the matchmaker, so Advance moves the open timeout and the matchmaking
  // window on the same clock.
  factory_->ScheduleWith([this](int64_t delayMs, std::function<void()> fn) {
    timers_.push_back({h_.nowMs + delayMs, nextTimer_++, std::move(fn)});
  });
  factory_->AddRemoteShards([&] {
    server::MatchShard far;
    far.id = "far-0";
    far.process = "far";
    far.host = "far.example";
    far.port = 5000;
    far.load.maxSessions = 100;
    far.load.maxSeats = 600;
    far.open = [&](const std::string&, const std::string&, const std::vector<round::RoundSeat>&,
                   server::MatchShard::OpenDone done) { asked.push_back(std::move(done)); };
    far.abandon = [&](const std::string& matchId) { abandoned.push_back(matchId); };
    return std::vector<server::MatchShard>{far};
  });

  Player a = Waiting("Ann", "C0");
  Player b = Waiting("Bob", "C0");
  Advance(MatchmakingOptions{}.windowMs);
  EXPECT_EQ(ErrorCode(RtMatch(a, {a.id, b.id}, "C0")), "");
  for (int seat = 1; seat <= 4; ++seat)
    EXPECT_EQ(ErrorCode(CreateBot(a, seat, "C0")), "") << seat;
  // The fourth bot completed the company, and the far shard has the question but has not answered.
  ASSERT_EQ(asked.size(), 1u);
  // Bob's host routine runs on while the far relay is asked.
  EXPECT_EQ(ErrorCode(RtMatch(b, {b.id, a.id}, "C0")), "");
  for (int seat = 1; seat <= 4; ++seat)
    EXPECT_EQ(ErrorCode(CreateBot(b, seat, "C0")), "") << seat;
  EXPECT_EQ(asked.size(), 1u) << "a second match was formed";
  // A match counts as formed once a relay has opened it, not while one is being asked.
  EXPECT_EQ(mm_->MatchesFormed(), 0u);
  EXPECT_TRUE(Notes(a, "onMatchFound").empty());

  // The far relay's time runs out and the factory moves on to the relay here, which answers at
  // once; no request from either host is needed.
  Advance(server::MatchFactoryOptions{}.remoteOpenTimeoutMs);
  EXPECT_EQ(mm_->MatchesFormed(), 1u);
  std::string matchId;
  for (const Player* p : {&a, &b}) {
    auto found = Notes(*p, "onMatchFound");
    ASSERT_EQ(found.size(), 1u) << p->name;
    EXPECT_EQ(found[0]["port"], relay_->Port()) << p->name;
    matchId = found[0]["matchId"];
    EXPECT_TRUE(mm_->InRunningMatch(p->id));
  }
  // The answer comes when both players are already in the match here. The far session is abandoned
  // under that same match id, and Ann gets no second notice.
  asked[0](true);
  h_.Pump();
  EXPECT_EQ(abandoned, std::vector<std::string>{matchId});
  EXPECT_EQ(Notes(a, "onMatchFound").size(), 1u);
}

// No relay takes a full company's match (this process's relay is full, the
// relay process elsewhere refuses): its six are told the match was not found
// and keep their company, so that a host can name it again, and then it opens.
TEST_F(MatchmakingTest, AFullCompanyNoRelayTookIsKeptForItsHostToNameAgain) {
  // Opens sessions until the relay takes no more. Each has its own match id and user, so a
  // duplicate cannot be what ends the loop.
  for (int i = 0;; ++i) {
    std::vector<relay::SeatAssignment> seat = {{"someone" + std::to_string(i), 1, false}};
    if (!relay_->CreateSession("busy" + std::to_string(i), seat,
                               std::make_unique<relay::EchoScript>()))
      break;
  }
  std::vector<server::MatchShard::OpenDone> asked;
  factory_->AddRemoteShards([&] {
    server::MatchShard far;
    far.id = "far-0";
    far.process = "far";
    far.host = "far.example";
    far.port = 5000;
    far.load.maxSessions = 100;
    far.load.maxSeats = 600;
    far.open = [&](const std::string&, const std::string&, const std::vector<round::RoundSeat>&,
                   server::MatchShard::OpenDone done) { asked.push_back(std::move(done)); };
    return std::vector<server::MatchShard>{far};
  });

  // Six people fill the company without bots, so the match goes to the factory by itself when the
  // last one joins.
  std::vector<Player> six;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    six.push_back(Waiting("P" + std::to_string(i), "A0"));
    ids.push_back(six.back().id);
  }
  ASSERT_EQ(asked.size(), 1u);
  // The far relay was the last one left to ask, so its refusal settles the matter without any
  // timeout.
  asked[0](false);
  h_.Pump();
  for (const Player& p : six) {
    EXPECT_EQ(Notes(p, "onMatchNotFound").size(), 1u) << p.name;
    EXPECT_TRUE(Notes(p, "onMatchFound").empty()) << p.name;
    EXPECT_FALSE(mm_->InRunningMatch(p.id));
  }

  // Any of the six may name the company, here the third. It needs no bots, so this one request
  // goes straight to the far relay as a second question.
  EXPECT_EQ(ErrorCode(RtMatch(six[2], ids, "A0")), "") << "the company is still there";
  ASSERT_EQ(asked.size(), 2u);
  asked[1](true);
  h_.Pump();
  EXPECT_EQ(mm_->MatchesFormed(), 1u);
  for (const Player& p : six) {
    auto found = Notes(p, "onMatchFound");
    ASSERT_EQ(found.size(), 1u) << p.name;
    EXPECT_EQ(found[0]["host"], "far.example");
    EXPECT_TRUE(mm_->InRunningMatch(p.id));
  }
}

// Runs a table of requests that must each fail with a given code, then checks that nobody was
// notified, that no pending match came into being and that the company can still be played.
TEST_F(MatchmakingTest, BadRequestsGetErrorsAndChangeNothing) {
  // a and b: a company that was not found; s waits in another group; r plays.
  Player a = Waiting("Ann", "A0");
  Player b = Waiting("Bob", "A0");
  Player s = Waiting("Sam", "A1");
  // Closes the window for the first three only. The six who follow fill a company at once and are
  // in a running match when the table starts.
  Advance(MatchmakingOptions{}.windowMs);
  std::vector<Player> six;
  for (int i = 0; i < 6; ++i)
    six.push_back(Waiting("R" + std::to_string(i), "B1"));
  const Player& r = six[0];
  ASSERT_TRUE(mm_->InRunningMatch(r.id));

  auto ask = [&](const Player& p, json args) {
    return h_.Request(p.conn, "requestMatchmaking", std::move(args));
  };
  auto mk = [](const char* code, const char* group) {
    return json{{"matchShortCode", code}, {"matchGroup", group}, {"skill", 0}};
  };
  // send is a function so that each request goes out inside the loop below, after the notification
  // counts have been taken.
  struct Case {
    const char* what;
    std::function<json()> send;
    const char* code;
  };
  // BADARGS is for input that is malformed whoever sends it, DENIED for a well-formed rt_match
  // this caller may not make, and NOTFOUND for a createBot with no pending match of the caller's.
  // Form is judged first: the right company with group Z9 gives BADARGS, not DENIED.
  const Case cases[] = {
      {"unknown short code", [&] { return ask(a, mk("quick_match", "A0")); }, "BADARGS"},
      {"empty group", [&] { return ask(a, mk("random_matchmaking", "")); }, "BADARGS"},
      {"letter only", [&] { return ask(a, mk("random_matchmaking", "A")); }, "BADARGS"},
      {"no such round", [&] { return ask(a, mk("random_matchmaking", "D0")); }, "BADARGS"},
      {"no such language", [&] { return ask(a, mk("random_matchmaking", "A2")); }, "BADARGS"},
      {"lower case", [&] { return ask(a, mk("random_matchmaking", "a0")); }, "BADARGS"},
      {"too long", [&] { return ask(a, mk("random_matchmaking", "A00")); }, "BADARGS"},
      {"unknown action",
       [&] {
         json j = mk("random_matchmaking", "A0");
         j["action"] = "join";
         return ask(a, j);
       },
       "BADARGS"},
      {"rt_match naming a stranger",
       [&] {
         return RtMatch(a, {a.id, s.id}, "A0");
       },
       "DENIED"},
      {"rt_match without the caller", [&] { return RtMatch(a, {b.id}, "A0"); }, "DENIED"},
      {"rt_match of another group",
       [&] {
         return RtMatch(a, {a.id, b.id}, "A1");
       },
       "DENIED"},
      {"rt_match of a bad group",
       [&] {
         return RtMatch(a, {a.id, b.id}, "Z9");
       },
       "BADARGS"},
      {"rt_match of a player in a match", [&] { return RtMatch(r, {r.id}, "B1"); }, "DENIED"},
      {"rt_match naming a player in a match",
       [&] {
         return RtMatch(a, {a.id, r.id}, "A0");
       },
       "DENIED"},
      {"rt_match with nobody", [&] { return RtMatch(a, {}, "A0"); }, "BADARGS"},
      {"rt_match with seven",
       [&] {
         return RtMatch(a, {a.id, "1", "2", "3", "4", "5", "6"}, "A0");
       },
       "BADARGS"},
      {"rt_match with a number",
       [&] {
         return h_.Event(a.conn, "rt_match", {{"users_id", {a.id, 7}}, {"round_main", "A0"}});
       },
       "BADARGS"},
      {"bot 0", [&] { return CreateBot(a, 0, "A0"); }, "BADARGS"},
      {"bot 6", [&] { return CreateBot(a, 6, "A0"); }, "BADARGS"},
      {"bot as text",
       [&] {
         return h_.Event(a.conn, "createBot", {{"bot_no", "1"}, {"match_gp", "A0"}});
       },
       "BADARGS"},
      {"bot of a bad group", [&] { return CreateBot(a, 1, "D0"); }, "BADARGS"},
      {"bot before rt_match", [&] { return CreateBot(a, 1, "A0"); }, "NOTFOUND"},
      {"bot for a match the caller is not in", [&] { return CreateBot(s, 1, "A0"); }, "NOTFOUND"},
  };
  std::vector<const Player*> everyone = {&a, &b, &s};
  for (auto& p : six)
    everyone.push_back(&p);
  // Taken after the set-up, whose own notifications must not count against the table.
  std::map<std::string, size_t> notes;
  for (auto* p : everyone)
    notes[p->id] = NoteCount(*p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json answer = c.send();
    EXPECT_EQ(ErrorCode(answer), c.code);
  }
  for (auto* p : everyone)
    EXPECT_EQ(NoteCount(*p), notes[p->id]) << p->name;
  EXPECT_EQ(mm_->PendingMatches(), 0u);

  // The company can still be filled, with exactly its own bots.
  EXPECT_EQ(ErrorCode(RtMatch(a, {a.id, b.id}, "A0")), "");
  // Two people and four bots make six. Had a refused createBot above left a seat behind, the match
  // would form early or with other bots.
  for (int seat = 1; seat <= 4; ++seat)
    EXPECT_EQ(ErrorCode(CreateBot(a, seat, "A0")), "");
  auto found = Notes(b, "onMatchFound");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Ids(found[0]["participants"]),
            (std::vector<std::string>{a.id, b.id, BotId("botA01"), BotId("botA02"), BotId("botA03"),
                                      BotId("botA04")}));
}

TEST_F(MatchmakingTest, TheBestThreeOfARoundCanBeFilledWithBotsInTheNextRound) {
  std::vector<Player> six;
  for (int i = 0; i < 6; ++i)
    six.push_back(Waiting("P" + std::to_string(i), "A1"));
  ASSERT_EQ(mm_->MatchesFormed(), 1u);

  // The round's relay session may still run while the best three ask again.
  std::vector<std::string> best;
  // Asks while these three still belong to the first match. They must be let into the next group's
  // queue all the same, since the match is not reported as over here.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ErrorCode(Ask(six[static_cast<size_t>(i)], "B1")), "");
    best.push_back(six[static_cast<size_t>(i)].id);
  }
  // With three people the company is not full, so the window has to close before bots can be
  // added; three bots then make six.
  Advance(MatchmakingOptions{}.windowMs);
  for (int seat = 1; seat <= 3; ++seat) {
    EXPECT_EQ(ErrorCode(RtMatch(six[0], best, "B1")), "") << seat;
    EXPECT_EQ(ErrorCode(CreateBot(six[0], seat, "B1")), "") << seat;
  }
  EXPECT_EQ(mm_->MatchesFormed(), 2u);
  EXPECT_EQ(Notes(six[2], "onMatchFound").size(), 2u);
  // The fourth player did not ask again and knows of the first match alone.
  EXPECT_EQ(Notes(six[3], "onMatchFound").size(), 1u);
}

// Ann's company and Bob's pending match both date from the moment the window closed, so both reach
// the end of pendingLifetimeMs together.
TEST_F(MatchmakingTest, ACompanyNotFoundAndItsPendingMatchAreKeptOnlyForAWhile) {
  const MatchmakingOptions o;
  Player a = Waiting("Ann", "A0");
  Player b = Waiting("Bob", "A1");
  Advance(o.windowMs);
  EXPECT_EQ(ErrorCode(RtMatch(b, {b.id}, "A1")), "");
  Advance(o.pendingLifetimeMs - 1);
  // One millisecond before the end this still works, but it must not extend the lifetime: the next
  // bot, a millisecond later, finds nothing.
  EXPECT_EQ(ErrorCode(CreateBot(b, 1, "A1")), "");
  Advance(1);
  EXPECT_EQ(ErrorCode(RtMatch(a, {a.id}, "A0")), "DENIED") << "the company is forgotten";
  EXPECT_EQ(ErrorCode(CreateBot(b, 2, "A1")), "NOTFOUND") << "and so is the pending match";
  EXPECT_EQ(mm_->PendingMatches(), 0u);
}

TEST_F(MatchmakingTest, BotAccountsAreMadeOnceAndFoundAgainOnTheNextStart) {
  ASSERT_TRUE(mm_->BotsReady());
  // A second matchmaker on the same storage stands for a restart. It must find the accounts by
  // name and report the same user ids, not create new ones.
  auto again = Install();
  ASSERT_TRUE(again->BotsReady());
  for (const char* g : {"A0", "A1", "B0", "B1", "C0", "C1"})
    for (int n = 1; n <= 5; ++n) {
      std::string name = server::BotAccountName(g, n);
      EXPECT_EQ(again->BotUserId(name), mm_->BotUserId(name)) << name;
      EXPECT_EQ(BotId(name), mm_->BotUserId(name)) << name;
    }
  // The name is "bot", the group and the number written together.
  EXPECT_EQ(server::BotAccountName("C0", 3), "botC03");
}

TEST_F(MatchmakingTest, EveryMatchDrawsWhichBotsTakeItsSeats) {
  // A match of one player and five bots that the player's device formed:
  // the bots' account numbers in it.
  auto seatsOf = [&](const std::string& name) {
    Player p = Waiting(name, "A1");
    // Must outlast the window, so that the player's company of one is ready to be named by
    // rt_match.
    Advance(20'000);
    EXPECT_EQ(ErrorCode(RtMatch(p, {p.id}, "A1")), "");
    for (int seat = 1; seat <= server::kBotsPerGroup; ++seat)
      EXPECT_EQ(ErrorCode(CreateBot(p, seat, "A1")), "") << seat;
    auto found = Notes(p, "onMatchFound");
    EXPECT_EQ(found.size(), 1u) << name;
    std::vector<int> accounts;
    if (found.empty())
      return accounts;
    // Translates participants back to account numbers in seat order. The player matches no bot
    // account and drops out, so a full match yields five numbers.
    for (const json& who : found.back()["participants"]) {
      const std::string id = who["id"];
      // Searches all accounts of the group, not just the first five, because a drawn match may
      // seat any of them.
      for (int a = 1; a <= bots::kAccountsPerGroup; ++a)
        if (id == BotId(server::BotAccountName("A1", a)))
          accounts.push_back(a);
    }
    return accounts;
  };
  EXPECT_EQ(seatsOf("nour"), (std::vector<int>{1, 2, 3, 4, 5})) << "no seed: accounts 1 to 5";
  EXPECT_EQ(seatsOf("rami"), (std::vector<int>{1, 2, 3, 4, 5}));

  MatchmakingOptions o;
  o.botDrawSeed = 11;
  // Requests go to the newly installed matchmaker from here on; the players above were served by
  // the one without a seed.
  mm_ = Install(o);
  ASSERT_TRUE(mm_->BotsReady());
  // Whole seat lists are compared, so the same five accounts in another order count as another
  // draw.
  std::set<std::vector<int>> draws;
  for (const char* name : {"tariq", "lina", "omar", "sara"}) {
    auto accounts = seatsOf(name);
    // A set drops duplicates, so a size of five shows that no account sits in two seats.
    EXPECT_EQ(std::set<int>(accounts.begin(), accounts.end()).size(), 5u) << "five bots";
    draws.insert(accounts);
  }
  // Asks for two different results among four matches, not four, since a draw may repeat by
  // chance.
  EXPECT_GT(draws.size(), 1u) << "matches of one start differ";
}

TEST(MatchmakingAsioSchedule, TimersFireOnTheThreadThatRunsTheContextAndNotAfterItStops) {
  boost::asio::io_context io;
  auto schedule = server::AsioSchedule(io);
  std::vector<int> fired;
  schedule(0, [&] { fired.push_back(1); });
  // A negative delay counts as no delay: it is accepted, and it does not overtake the timer set
  // before it.
  schedule(-5, [&] { fired.push_back(2); });
  EXPECT_TRUE(fired.empty()) << "nothing runs before the context does";
  // Returns by itself once both timers have fired, as the context then has no work left.
  io.run();
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));

  boost::asio::io_context stopped;
  server::AsioSchedule(stopped)(0, [&] { fired.push_back(3); });
  stopped.stop();
  // On a stopped context run returns without calling handlers, so the third timer stays silent
  // although its delay was zero, and the count remains two.
  stopped.run();
  EXPECT_EQ(fired.size(), 2u);
}

}  // namespace
}  // namespace qv::test
