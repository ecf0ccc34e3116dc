// The backend's rules, stepped by hand: message checks, device sign-in,
// sessions, the statistics events with their group commit, rate limiting and
// pushed notifications.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "backend_harness.h"
#include "qv/server/common/crypto.h"

namespace qv::test {
namespace {

using nlohmann::json;

// The cases follow the order of the checks: readable JSON object, integer id, known op, argument
// types, then sign-in. So authenticateDevice with a numeric displayName gets BADARGS, while a
// well-formed getAccountDetails gets as far as NOTAUTHORIZED. Each bad message must get exactly
// one answer.
TEST(BackendMessages, BadMessagesGetErrorAnswersWithTheirIdWhenReadable) {
  struct Case {
    const char* text;
    json id;
    const char* code;
  };
  // Only an integer id is echoed. "7" and 1.5 come back as null, while {"id":3}, which lacks its
  // op, is still answered under id 3.
  const Case cases[] = {
      {"not json", nullptr, "BADREQUEST"},
      {"[1,2]", nullptr, "BADREQUEST"},
      {R"({"op":"endSession"})", nullptr, "BADREQUEST"},
      {R"({"id":"7","op":"endSession"})", nullptr, "BADREQUEST"},
      {R"({"id":1.5,"op":"endSession"})", nullptr, "BADREQUEST"},
      {R"({"id":3})", 3, "BADREQUEST"},
      {R"({"id":4,"op":"dropTables"})", 4, "UNKNOWNOP"},
      {R"({"id":5,"op":"authenticateDevice","args":[]})", 5, "BADARGS"},
      {R"({"id":6,"op":"authenticateDevice","args":{"displayName":7,"deviceId":"d","deviceSecret":"s"}})",
       6, "BADARGS"},
      {R"({"id":8,"op":"authenticateDevice","args":{"displayName":"n","deviceId":"d"}})", 8,
       "BADARGS"},
      {R"({"id":9,"op":"resumeSession","args":{"sessionToken":false}})", 9, "BADARGS"},
      {R"({"id":10,"op":"getAccountDetails"})", 10, "NOTAUTHORIZED"},
      {R"({"id":11,"op":"logEvent","args":{"eventKey":"loadPlayerStats"}})", 11, "NOTAUTHORIZED"},
      {R"({"id":12,"op":"endSession"})", 12, "NOTAUTHORIZED"},
  };
  // One connection takes all fourteen messages and the clock stands still between them. A default
  // burst below fourteen would turn the later answers into RATELIMITED.
  BackendHarness h;
  auto c = h.Connect();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    // The cases share one sink, so it is emptied first; otherwise the count of one below would
    // include earlier answers.
    c.sink->sent.clear();
    h.core->Receive(c.id, tc.text);
    h.Pump();
    ASSERT_EQ(c.sink->sent.size(), 1u);
    json answer = json::parse(c.sink->sent[0]);
    EXPECT_EQ(answer["id"], tc.id);
    EXPECT_EQ(ErrorCode(answer), tc.code);
    EXPECT_EQ(answer["response"], json::object());
  }
  // Errors of this kind are answered but do not cost the client its connection.
  EXPECT_FALSE(c.sink->closed);
}

// Answers are written out without building a document first: the text must
// be the document's, whatever the response holds.
TEST(BackendMessages, AnswerTextIsTheAnswerDocumentsText) {
  // 0xC3 opens a two-byte UTF-8 sequence that never ends. A plain dump() throws on it, so both
  // sides have to replace the byte, and in the same way.
  const std::string badUtf8 = "caf\xC3";
  // The last two responses, null and 7, are no objects; the answer must carry {} in their place.
  // The keys "b" and "a" are given out of order to show that they are written sorted.
  for (const json& response :
       {json::object(), json{{"scriptData", {{"b", 1}, {"a", {1, 2}}}}},
        json{{"name", "quote \" and \\ and \u00e9"}, {"bad", badUtf8}}, json(nullptr), json(7)}) {
    SCOPED_TRACE(response.dump(-1, ' ', false, json::error_handler_t::replace));
    // The large id is the greatest unsigned 64-bit value and does not fit a signed one, so an id
    // written through int64_t would come out wrong here.
    for (const json& id : {json(0), json(18446744073709551615ull), json(-3)}) {
      // nlohmann::json keeps object keys sorted, so the text runs error, errors, id, response,
      // whatever the order here. The hand-written answer must use that same order to match byte
      // for byte.
      const json document = {{"id", id},
                             {"error", false},
                             {"errors", json::object()},
                             {"response", response.is_object() ? response : json::object()}};
      EXPECT_EQ(qv::server::AnswerText(id, response),
                document.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
}

// The text is valid JSON with a good id and a known op, and would get NOTAUTHORIZED if it were
// parsed. BADREQUEST therefore shows that the 1024-byte limit came first.
TEST(BackendMessages, OversizedMessageIsRefusedBeforeParsing) {
  server::BackendOptions o;
  o.maxMessageBytes = 1024;
  BackendHarness h(o);
  auto c = h.Connect();
  std::string big =
      R"({"id":1,"op":"endSession","args":{"pad":")" + std::string(2000, 'x') + "\"}}";
  // No Pump() follows: the refusal is given inside Receive, without passing through the storage
  // worker.
  h.core->Receive(c.id, big);
  ASSERT_EQ(c.sink->sent.size(), 1u);
  EXPECT_EQ(ErrorCode(json::parse(c.sink->sent[0])), "BADREQUEST");
}

// A name is refused when it starts with "bot", ignoring case and leading blanks, or equals a bot's
// display name once case and spacing are evened out. "Abbott" has the letters further in and
// passes.
TEST(BackendDeviceAuth, NamesThatPassForBotsAndControlCharactersAreRefused) {
  struct Case {
    const char* what;
    std::string name, device;
    const char* code;  // null: signed in
  };
  const std::vector<Case> cases = {
      {"a bot's account name", "botA01", "dev-1", "BADARGS"},
      {"a bot's name in other capitals", "BotC05", "dev-2", "BADARGS"},
      {"a bot's name after blanks", "  bot", "dev-3", "BADARGS"},
      {"a bot's display name", "Nour Talabi", "dev-4", "BADARGS"},
      {"a bot's display name spaced and cased", " nour   TALABI ", "dev-5", "BADARGS"},
      {"a NUL in the name", R"(Guest\u00001)", "dev-6", "BADARGS"},
      {"a NUL in the device id", "Guest 2", R"(dev\u00007)", "BADARGS"},
      {"a line break in the name", R"(Guest\n3)", "dev-8", "BADARGS"},
      {"a C1 control in the name", R"(Guest\u00854)", "dev-9", "BADARGS"},
      {"a name that merely has bot in it", "Abbott", "dev-10", nullptr},
      {"an Arabic name", "ضيف ٤٥", "dev-11", nullptr},
  };
  BackendHarness h;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A new connection per case gives an empty sink and no sign-in left over from the case before.
    auto c = h.Connect();
    // The texts go in as written, escapes included, as a device would send them.
    h.core->Receive(c.id, R"({"id":1,"op":"authenticateDevice","args":{"displayName":")" + tc.name +
                              R"(","deviceId":")" + tc.device +
                              R"(","deviceSecret":"secret-0123456789"}})");
    h.Pump();
    ASSERT_EQ(c.sink->sent.size(), 1u);
    json answer = json::parse(c.sink->sent[0]);
    if (tc.code) {
      EXPECT_EQ(ErrorCode(answer), tc.code) << answer;
    } else {
      EXPECT_FALSE(answer["error"].get<bool>()) << answer;
    }
  }
}

// The account hangs on the device id and its secret. The display name is taken at the first
// sign-in only and identifies nobody.
TEST(BackendDeviceAuth, DeviceSignsBackIntoItsOwnAccountOnlyWithItsSecret) {
  BackendHarness h;
  auto first = h.SignInDevice(h.Connect(), "device-a", "secret-a-0123456789", "Guest 11111");
  ASSERT_FALSE(first["error"].get<bool>()) << first;
  // This refers into `first`, which must stay unchanged to the end of the test because later
  // answers are compared with it.
  const json& r = first["response"];
  EXPECT_TRUE(r["newPlayer"].get<bool>());
  EXPECT_EQ(r["displayName"], "Guest 11111");
  EXPECT_FALSE(r["userId"].get<std::string>().empty());
  EXPECT_GE(r["sessionToken"].get<std::string>().size(), 32u);

  // Same device and secret, another name: same account, nothing updated.
  auto again = h.SignInDevice(h.Connect(), "device-a", "secret-a-0123456789", "Renamed");
  ASSERT_FALSE(again["error"].get<bool>()) << again;
  EXPECT_EQ(again["response"]["userId"], r["userId"]);
  EXPECT_EQ(again["response"]["displayName"], "Guest 11111");
  EXPECT_FALSE(again["response"]["newPlayer"].get<bool>());
  // Every sign-in issues its own token. The earlier one is not withdrawn: its session is still
  // found at the end of this test.
  EXPECT_NE(again["response"]["sessionToken"], r["sessionToken"]);

  // A known device with a wrong secret is denied outright; it neither gets a new account nor
  // replaces the stored secret.
  auto wrong = h.SignInDevice(h.Connect(), "device-a", "not-the-secret-000", "Guest 11111");
  EXPECT_EQ(ErrorCode(wrong), "DENIED");

  // The name alone, from another device, makes a new account; it never signs
  // into the existing one.
  auto other = h.SignInDevice(h.Connect(), "device-b", "secret-b-0123456789", "Guest 11111");
  ASSERT_FALSE(other["error"].get<bool>());
  EXPECT_NE(other["response"]["userId"], r["userId"]);
  EXPECT_TRUE(other["response"]["newPlayer"].get<bool>());

  // Only hashes are kept: the secret and token are nowhere in clear.
  auto device = h.storage->FindDevice("device-a");
  ASSERT_TRUE(device);
  // FindDevice gives a pair, the user id first and the secret's hash second.
  EXPECT_EQ(device->second, server::Sha256Hex("secret-a-0123456789"));
  std::string token = r["sessionToken"];
  // Looking up the clear token must fail and looking up its storage key must succeed. Together
  // they show that the session exists and is filed under the derived key alone.
  EXPECT_FALSE(h.storage->FindSession(token));
  EXPECT_TRUE(h.storage->FindSession(server::SessionTokenHash(token)));
}

TEST(BackendDeviceAuth, AccountDetailsOfTheSignedInPlayer) {
  BackendHarness h;
  auto c = h.Connect();
  auto auth = h.SignInDevice(c, "device-a");
  auto details = h.Request(c, "getAccountDetails");
  ASSERT_FALSE(details["error"].get<bool>()) << details;
  EXPECT_EQ(details["response"]["userId"], auth["response"]["userId"]);
  EXPECT_EQ(details["response"]["displayName"], "Guest 12345");
  EXPECT_EQ(details["response"]["externalIds"], json::object());
}

// The token outlives the connection: Disconnect takes the player offline but leaves the session
// stored. Only endSession or the end of its lifetime makes the token useless.
TEST(BackendSessions, TokenResumesOnANewConnectionUntilEndedOrExpired) {
  server::BackendOptions o;
  o.sessionLifetimeMs = 60'000;
  BackendHarness h(o);
  auto c = h.Connect();
  auto auth = h.SignInDevice(c, "device-a");
  std::string token = auth["response"]["sessionToken"];
  std::string user = auth["response"]["userId"];
  // This is the player's only connection, so dropping it must take the player offline at once,
  // without a Pump().
  h.core->Disconnect(c.id);
  EXPECT_FALSE(h.core->IsOnline(user));

  auto c2 = h.Connect();
  auto resumed = h.Request(c2, "resumeSession", {{"sessionToken", token}});
  ASSERT_FALSE(resumed["error"].get<bool>()) << resumed;
  EXPECT_EQ(resumed["response"]["userId"], user);
  EXPECT_EQ(resumed["response"]["displayName"], "Guest 12345");
  EXPECT_TRUE(h.core->IsOnline(user));
  // A resumed connection counts as fully signed in and may log events like one that used
  // authenticateDevice.
  EXPECT_FALSE(h.Event(c2, "loadPlayerStats")["error"].get<bool>());

  // endSession forgets the token and signs the connection out.
  EXPECT_FALSE(h.Request(c2, "endSession")["error"].get<bool>());
  // The connection itself stays open after endSession and still gets answers, but it has no player
  // any more.
  EXPECT_EQ(ErrorCode(h.Event(c2, "loadPlayerStats")), "NOTAUTHORIZED");
  EXPECT_EQ(ErrorCode(h.Request(h.Connect(), "resumeSession", {{"sessionToken", token}})),
            "DENIED");

  // A fresh token stops working once its lifetime has passed.
  std::string second = h.SignInDevice(h.Connect(), "device-a")["response"]["sessionToken"];
  // 59,000 ms is just inside the 60,000 ms lifetime. The further 2,000 ms below make 61,000 since
  // issue, so the denial also shows that resuming at 59,000 did not prolong the session.
  h.nowMs += 59'000;
  EXPECT_FALSE(h.Request(h.Connect(), "resumeSession", {{"sessionToken", second}})["error"]);
  h.nowMs += 2'000;
  EXPECT_EQ(ErrorCode(h.Request(h.Connect(), "resumeSession", {{"sessionToken", second}})),
            "DENIED");
  EXPECT_EQ(ErrorCode(h.Request(h.Connect(), "resumeSession", {{"sessionToken", "made-up"}})),
            "DENIED");
}

// Sessions are stored under the token's time prefix and its hash, so that
// later sessions sort later; a token without that prefix (issued before it
// existed, or made up) is stored and looked up as its hash alone.
TEST(BackendSessions, TokensAreStoredUnderTheirTimeAndHashAndOlderTokensStillResume) {
  // The time is written as eleven lower-case hex digits and a dot, which makes the 12 characters
  // checked first; 43 more follow.
  const std::string issued = server::NewSessionToken(0x1234567890a);
  ASSERT_EQ(issued.substr(0, 12), "1234567890a.");
  ASSERT_EQ(issued.size(), 12u + 43u);
  struct Case {
    std::string token, key;
  };
  // The prefix is copied only if the token has exactly eleven lower-case hex digits and then a
  // dot. The hash covers the whole token, prefix included. "0123456789a.x" was never issued but
  // has the right form, so it gets the prefixed key too.
  const Case cases[] = {
      {issued, "1234567890a." + server::Sha256Hex(issued)},
      {"0123456789a.x", "0123456789a." + server::Sha256Hex("0123456789a.x")},
      {"0123456789A.x", server::Sha256Hex("0123456789A.x")},    // not our hex
      {"0123456789ab.x", server::Sha256Hex("0123456789ab.x")},  // no dot after 11
      {"0123456789a-x", server::Sha256Hex("0123456789a-x")},
      {"0123456789a", server::Sha256Hex("0123456789a")},
      {"made-up", server::Sha256Hex("made-up")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server::SessionTokenHash(c.token), c.key) << c.token;
  // The two times differ by one, so the eleventh character, a against b, decides the comparison
  // before the hashes are reached. The fixed width is what makes text order equal time order.
  EXPECT_LT(server::SessionTokenHash(server::NewSessionToken(0x1234567890a)),
            server::SessionTokenHash(server::NewSessionToken(0x1234567890b)));

  // A session saved under the hash alone, as before, still resumes.
  BackendHarness h;
  const std::string user = h.SignInDevice(h.Connect(), "device-a")["response"]["userId"];
  const std::string old = server::RandomToken(32);
  // The session goes straight into storage under the bare hash, which NewSessionToken's tokens no
  // longer get. The last two values are its start and its end, 60 seconds later.
  h.storage->SaveSession({server::Sha256Hex(old), user, h.nowMs, h.nowMs + 60'000});
  auto resumed = h.Request(h.Connect(), "resumeSession", {{"sessionToken", old}});
  ASSERT_FALSE(resumed["error"].get<bool>()) << resumed;
  EXPECT_EQ(resumed["response"]["userId"], user);
}

// All ten values differ, so two fields swapped on the way in or out would show. The keys must stay
// spelled exactly like this, since a save that lacks a field is refused.
json TenNumbers() {
  return {{"gamePlayed", 12}, {"gameWon", 3},       {"level", 4},
          {"highScore", 230}, {"bestWinStreak", 2}, {"achivementUnlocked", 1},
          {"coins", 17},      {"stars", 321},       {"tempStars", 250},
          {"divisor", 150}};
}

// Nothing has been saved yet, so the load has to supply the defaults: level 1, 25 coins, divisor
// 50 and zeros elsewhere.
TEST(BackendPlayerStats, NewPlayerStartsAtLevelOneWithCoinsAndAThreshold) {
  BackendHarness h;
  auto c = h.Connect();
  std::string user = h.SignInDevice(c, "device-a")["response"]["userId"];
  auto load = h.Event(c, "loadPlayerStats");
  ASSERT_FALSE(load["error"].get<bool>()) << load;
  // The whole object is compared, so a field added to the answer fails here as well as a changed
  // default.
  EXPECT_EQ(load["response"]["scriptData"]["player_Data"], (json{{"playerID", user},
                                                                 {"playerGamePlayed", 0},
                                                                 {"playerGameWon", 0},
                                                                 {"playerLevel", 1},
                                                                 {"playerHighScore", 0},
                                                                 {"playerBestWinStreak", 0},
                                                                 {"playerAchivementUnlocked", 0},
                                                                 {"playerCoins", 25},
                                                                 {"playerStars", 0},
                                                                 {"playerTempStars", 0},
                                                                 {"divisor", 50}}));
}

// Saved names gain a "player" prefix when loaded, so coins comes back as playerCoins, but divisor
// keeps its name. playerID is added from the session and is not part of the save.
TEST(BackendPlayerStats, SavedNumbersComeBackUnderTheAnswerNames) {
  BackendHarness h;
  auto c = h.Connect();
  std::string user = h.SignInDevice(c, "device-a")["response"]["userId"];
  auto save = h.Event(c, "savePlayerStats", TenNumbers());
  ASSERT_FALSE(save["error"].get<bool>()) << save;
  // A save answers with an empty scriptData and does not repeat the stored numbers.
  EXPECT_EQ(save["response"], (json{{"scriptData", json::object()}}));

  auto data = h.Event(c, "loadPlayerStats")["response"]["scriptData"]["player_Data"];
  EXPECT_EQ(data, (json{{"playerID", user},
                        {"playerGamePlayed", 12},
                        {"playerGameWon", 3},
                        {"playerLevel", 4},
                        {"playerHighScore", 230},
                        {"playerBestWinStreak", 2},
                        {"playerAchivementUnlocked", 1},
                        {"playerCoins", 17},
                        {"playerStars", 321},
                        {"playerTempStars", 250},
                        {"divisor", 150}}));

  // Another player reads only the level, of a known player.
  auto other = h.Connect();
  h.SignInDevice(other, "device-b", "secret-b-0123456789");
  auto level = h.Event(other, "loadOtherPlayerStats", {{"playerID", user}});
  // Comparing all of scriptData shows that coins, stars and the rest stay hidden from other
  // players.
  EXPECT_EQ(level["response"]["scriptData"], (json{{"otherPlayer_Data", {{"playerLevel", 4}}}}));
  EXPECT_EQ(ErrorCode(h.Event(other, "loadOtherPlayerStats", {{"playerID", "nobody"}})),
            "NOTFOUND");
  EXPECT_EQ(ErrorCode(h.Event(other, "loadOtherPlayerStats", {{"playerID", 5}})), "BADARGS");
  EXPECT_EQ(ErrorCode(h.Event(other, "noSuchScript")), "UNKNOWNEVENT");
}

// A save is all or nothing: one bad field out of ten must leave the earlier nine good ones
// unwritten too.
TEST(BackendPlayerStats, BadSaveIsRefusedAndStoresNothing) {
  struct Case {
    const char* name;
    const char* field;
    json value;  // null: leave the field out
  };
  // 2^33 is a valid int64_t but does not fit 32 bits, so it must be refused and not cut down. true
  // is not taken as 1, nor "15" as 15.
  const Case cases[] = {
      {"missing", "divisor", nullptr},
      {"text", "coins", "15"},
      {"fraction", "stars", 1.5},
      {"bool", "level", true},
      {"too big", "highScore", int64_t{1} << 33},
      {"too small", "gameWon", -(int64_t{1} << 33)},
  };
  BackendHarness h;
  auto c = h.Connect();
  h.SignInDevice(c, "device-a");
  // This good save sets coins to 17, the value that every refused save below must leave in place.
  ASSERT_FALSE(h.Event(c, "savePlayerStats", TenNumbers())["error"].get<bool>());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    json attrs = TenNumbers();
    attrs["coins"] = 99;  // would show if anything were stored
    if (tc.value.is_null()) {
      attrs.erase(tc.field);
    } else {
      // In the "text" case this replaces the 99 with "15"; the load must then show neither of
      // them.
      attrs[tc.field] = tc.value;
    }
    EXPECT_EQ(ErrorCode(h.Event(c, "savePlayerStats", attrs)), "BADARGS");
    EXPECT_EQ(h.Event(c, "loadPlayerStats")["response"]["scriptData"]["player_Data"]["playerCoins"],
              17);
  }
}

// The worker has no thread here, so requests handed to Receive pile up until Pump() and form one
// group.
TEST(BackendPlayerStats, SavesArrivingTogetherShareOneCommitAndAnswerAfterIt) {
  BackendHarness h;
  std::vector<BackendHarness::Conn> players;
  for (int i = 0; i < 5; ++i) {
    players.push_back(h.Connect());
    h.SignInDevice(players.back(), "device-" + std::to_string(i));
  }
  // Each sign-in above pumped and committed by itself, so only the difference from this count
  // matters.
  std::size_t commitsBefore = h.worker->Commits();
  for (std::size_t i = 0; i < players.size(); ++i) {
    players[i].sink->sent.clear();
    json attrs = TenNumbers();
    // Coins equal the player's index, so the load for players[2] must return 2, which no other
    // player's save would give.
    attrs["coins"] = static_cast<int>(i);
    h.core->Receive(players[i].id,
                    json{{"id", 100},
                         {"op", "logEvent"},
                         {"args", {{"eventKey", "savePlayerStats"}, {"attributes", attrs}}}}
                        .dump());
  }
  // Nothing is acknowledged before the storage thread has committed.
  for (auto& p : players)
    EXPECT_TRUE(p.sink->sent.empty());
  // A load queued behind its player's save must see that save.
  h.core->Receive(players[2].id,
                  R"({"id":101,"op":"logEvent","args":{"eventKey":"loadPlayerStats"}})");
  // Taken after all requests are in, so it counts only what Pump() hands over: five saves and one
  // load in a single post.
  const std::size_t postsBefore = h.posts;
  h.Pump();
  EXPECT_EQ(h.worker->Commits() - commitsBefore, 1u);
  // The group's six answers cross to the network thread in one hand-over.
  EXPECT_EQ(h.posts - postsBefore, 1u);
  for (auto& p : players) {
    ASSERT_FALSE(p.sink->sent.empty());
    EXPECT_FALSE(json::parse(p.sink->sent[0])["error"].get<bool>());
  }
  // players[2] has two answers by now, the save first and the load last; the ids 100 and 101 tell
  // them apart.
  json load = json::parse(players[2].sink->sent.back());
  EXPECT_EQ(load["id"], 101);
  EXPECT_EQ(load["response"]["scriptData"]["player_Data"]["playerCoins"], 2);
}

// A sign-up writes a device and a session that must name the same user. Sharing a commit must
// neither mix up the five players nor leave one half written.
TEST(BackendStorage, SignUpsArrivingTogetherShareOneCommitAndEachIsWhole) {
  BackendHarness h;
  std::vector<BackendHarness::Conn> players;
  for (int i = 0; i < 5; ++i)
    players.push_back(h.Connect());
  std::size_t commitsBefore = h.worker->Commits();
  // SignInDevice would pump after each request and so give each its own commit; Receive only
  // queues them.
  for (std::size_t i = 0; i < players.size(); ++i) {
    h.core->Receive(players[i].id, json{{"id", 1},
                                        {"op", "authenticateDevice"},
                                        {"args",
                                         {{"displayName", "Guest"},
                                          {"deviceId", "new-device-" + std::to_string(i)},
                                          {"deviceSecret", "secret-0123456789"}}}}
                                       .dump());
  }
  for (auto& p : players)
    EXPECT_TRUE(p.sink->sent.empty());
  h.Pump();
  EXPECT_EQ(h.worker->Commits() - commitsBefore, 1u);
  for (std::size_t i = 0; i < players.size(); ++i) {
    ASSERT_EQ(players[i].sink->sent.size(), 1u);
    json answer = json::parse(players[i].sink->sent[0]);
    ASSERT_FALSE(answer["error"].get<bool>()) << answer;
    std::string userId = answer["response"]["userId"];
    auto device = h.storage->FindDevice("new-device-" + std::to_string(i));
    ASSERT_TRUE(device.has_value());
    // The stored device must point to the very user id that went out in the answer, and so must
    // the session below.
    EXPECT_EQ(device->first, userId);
    auto session = h.storage->FindSession(
        server::SessionTokenHash(answer["response"]["sessionToken"].get<std::string>()));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->userId, userId);
  }
}

// Letters given in rounds are written in the commit of whatever else waits;
// one that fails takes back only its own writes.
TEST(BackendStorage, LetterWritesJoinTheGroupCommitAndAFailingOneIsUndoneAlone) {
  BackendHarness h;
  auto player = h.Connect();
  const std::string user = h.SignInDevice(player, "device-letters")["response"]["userId"];
  auto newcomer = h.Connect();
  const std::size_t commitsBefore = h.worker->Commits();
  // These jobs capture `user` by reference and run only in Pump(), so it has to live until then.
  h.worker->SubmitPart("", [&](server::Storage& s) { s.RecordLetter(user, 0, 3); });
  // The write comes before the throw on purpose: 7 under key 1 has been recorded and must be
  // rolled back, while the first job's 3 under key 0 stays.
  h.worker->SubmitPart("", [&](server::Storage& s) {
    s.RecordLetter(user, 1, 7);
    throw std::runtime_error("the round went away");
  });
  h.core->Receive(newcomer.id, json{{"id", 1},
                                    {"op", "authenticateDevice"},
                                    {"args",
                                     {{"displayName", "Guest"},
                                      {"deviceId", "device-newcomer"},
                                      {"deviceSecret", "secret-0123456789"}}}}
                                   .dump());
  h.Pump();
  EXPECT_EQ(h.worker->Commits() - commitsBefore, 1u);
  // Exactly {0: {3}} is left, so the failing job took back its own letter and nobody else's.
  EXPECT_EQ(h.storage->LoadPlayedLetters(user), (std::map<int, std::set<int>>{{0, {3}}}));
  ASSERT_EQ(newcomer.sink->sent.size(), 1u);
  EXPECT_EQ(ErrorCode(json::parse(newcomer.sink->sent[0])), "");
}

TEST(BackendStorage, RequestsWaitingPastTheQueueLimitFailClearlyWithoutRunning) {
  // The worker measures waiting time with this clock, separate from the harness's nowMs. It is
  // shared because the clock function kept by the worker needs it too.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  server::StorageWorkerOptions wo;
  wo.queueTimeout = std::chrono::milliseconds(5000);
  wo.clock = [now] { return *now; };
  BackendHarness h({}, wo);
  auto c = h.Connect();
  h.core->Receive(c.id, json{{"id", 1},
                             {"op", "authenticateDevice"},
                             {"args",
                              {{"displayName", "Guest"},
                               {"deviceId", "slow-device"},
                               {"deviceSecret", "secret-0123456789"}}}}
                            .dump());
  *now += std::chrono::milliseconds(5001);
  // The request has waited 5001 ms against a limit of 5000, so the pump answers it without running
  // it.
  h.Pump();
  ASSERT_EQ(c.sink->sent.size(), 1u);
  EXPECT_EQ(ErrorCode(json::parse(c.sink->sent[0])), "UNAVAILABLE");
  // UNAVAILABLE must mean that nothing was done: no device was stored, so the client can simply
  // try again, as it does below.
  EXPECT_FALSE(h.storage->FindDevice("slow-device").has_value());
  EXPECT_EQ(h.worker->TimedOut(), 1u);
  // A request that did not wait that long is served.
  EXPECT_FALSE(h.SignInDevice(c, "slow-device")["error"].get<bool>());
}

// The storage thread hangs in a call (a database that stopped answering):
// what waits behind it is answered at the queue limit all the same, by the
// watchdog, and the call itself is broken off at the call limit. The clock
// is the test's and the test runs the watchdog's look; the storage thread is
// real.
TEST(BackendStorage, RequestsBehindAHangingCallAreAnsweredInTimeAndTheCallIsBrokenOff) {
  // The harness is not used here because its worker has no thread, and a hanging call needs one.
  // The test therefore makes and removes its own directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv_backend_hang_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto storage = server::OpenStorage("sqlite:" + (dir / "test.db").string());
  storage->Migrate();
  // Atomic because the storage thread may read the clock while the test moves it.
  auto nowMs = std::make_shared<std::atomic<int64_t>>(0);
  server::StorageWorkerOptions wo;
  wo.queueTimeout = std::chrono::milliseconds(5000);
  wo.callTimeout = std::chrono::milliseconds(10000);
  wo.watchEvery = std::chrono::hours(1);  // the test looks itself
  wo.clock = [nowMs] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs->load()));
  };
  using Outcome = server::StorageWorker::Outcome;
  // There is only one storage, so the keys "a", "b" and "c" all queue behind the same hanging
  // call.
  auto worker = std::make_unique<server::StorageWorker>(
      std::vector<server::Storage*>{storage.get()}, /*threaded=*/true, wo);

  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<Outcome> hungDone;
  // The job blocks inside the storage call until `release` is set. The function it returns is
  // called with the outcome once the group is finished.
  worker->SubmitGrouped(
      "a",
      [&, released](server::Storage&) -> server::StorageWorker::Done {
        started.set_value();
        released.wait();
        return [&](Outcome o) { hungDone.set_value(o); };
      },
      nullptr);
  // The others may be queued only once this job is running, or they could join its group. The
  // ten-second wait is real time and turns a stuck worker into a failure.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::atomic<bool> behindRan{false};
  std::optional<Outcome> behind;
  std::optional<Outcome> save;
  worker->SubmitGrouped(
      "b",
      [&](server::Storage&) -> server::StorageWorker::Done {
        behindRan = true;
        return nullptr;
      },
      [&](Outcome o) { behind = o; });
  // Saves are submitted by another call than grouped jobs, so the watchdog has to answer both
  // kinds.
  worker->SubmitSave("c", server::PlayerStats{}, [&](Outcome o) { save = o; });
  *nowMs += 4000;
  EXPECT_EQ(worker->Watch(), 0u) << "answered before the queue limit";
  *nowMs += 1001;
  // At 5001 ms both waiting jobs are past the limit of 5000. Their outcomes are read right below,
  // so they must have been given by the time Watch() returns.
  EXPECT_EQ(worker->Watch(), 2u);
  EXPECT_EQ(behind, Outcome::kTimedOut);
  EXPECT_EQ(save, Outcome::kTimedOut);
  EXPECT_EQ(worker->TimedOut(), 2u);
  // The call has run for 5001 ms of its allowed 10,000, so it is left alone while the queue behind
  // it is answered.
  EXPECT_EQ(worker->Interrupted(), 0u);

  // Past the call limit the call is broken off (SQLite has nothing to break:
  // the count shows the watchdog did), and again only a whole limit later.
  *nowMs += 5000;
  worker->Watch();
  // The clock stands at 10,001 ms, just past the call limit. At 19,001 only 9,000 have passed
  // since this break, so the count stays; at 20,002 it is 10,001 and the second break comes.
  EXPECT_EQ(worker->Interrupted(), 1u);
  *nowMs += 9000;
  worker->Watch();
  EXPECT_EQ(worker->Interrupted(), 1u);
  *nowMs += 1001;
  worker->Watch();
  EXPECT_EQ(worker->Interrupted(), 2u);

  release.set_value();
  auto hung = hungDone.get_future();
  ASSERT_EQ(hung.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The two breaks did not stop the work, so once released it commits and reports that truthfully.
  EXPECT_EQ(hung.get(), Outcome::kCommitted);
  // A job already answered as timed out must not run when the thread comes free, or its write
  // would happen after the caller was told it failed.
  EXPECT_FALSE(behindRan.load());
  // The shard serves again.
  std::promise<Outcome> next;
  worker->SubmitGrouped(
      "b",
      [&](server::Storage&) -> server::StorageWorker::Done {
        return [&](Outcome o) { next.set_value(o); };
      },
      nullptr);
  auto nextAnswer = next.get_future();
  ASSERT_EQ(nextAnswer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(nextAnswer.get(), Outcome::kCommitted);
  // The worker goes first because it holds a bare pointer to the storage; the files are removed
  // once both are gone.
  worker.reset();
  storage.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Five messages pass as the burst, the next three are refused with an answer, and a further
// refusal closes the connection.
TEST(BackendRateLimit, FloodGetsRefusalsThenClosedWhileOthersAreServed) {
  server::BackendOptions o;
  o.rateLimit.messagesPerSecond = 10;
  o.rateLimit.burst = 5;
  o.rateLimit.refusalsBeforeClose = 3;
  BackendHarness h(o);
  auto flood = h.Connect();
  auto calm = h.Connect();
  const char* msg = R"({"id":1,"op":"getAccountDetails"})";
  for (int i = 0; i < 5; ++i)
    h.core->Receive(flood.id, msg);
  for (int i = 0; i < 3; ++i)
    h.core->Receive(flood.id, msg);
  // All eight answers are there without a Pump(), as neither NOTAUTHORIZED nor RATELIMITED needs
  // the storage worker.
  ASSERT_EQ(flood.sink->sent.size(), 8u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ErrorCode(json::parse(flood.sink->sent[i])), "NOTAUTHORIZED");
  for (int i = 5; i < 8; ++i)
    EXPECT_EQ(ErrorCode(json::parse(flood.sink->sent[i])), "RATELIMITED");
  EXPECT_FALSE(flood.sink->closed);

  // The bucket refills with time: a pause lets the client go on.
  h.nowMs += 200;
  // 200 ms at ten messages a second give back two messages; this one uses the first.
  h.core->Receive(flood.id, msg);
  EXPECT_EQ(ErrorCode(json::parse(flood.sink->sent.back())), "NOTAUTHORIZED");
  // The first of these six takes the second message regained. The other five are refused, which is
  // more than the three allowed before closing.
  for (int i = 0; i < 6; ++i)
    h.core->Receive(flood.id, msg);
  EXPECT_TRUE(flood.sink->closed);
  std::size_t sentAtClose = flood.sink->sent.size();
  // A closed connection is no longer answered, not even with a refusal.
  h.core->Receive(flood.id, msg);
  EXPECT_EQ(flood.sink->sent.size(), sentAtClose);

  // The other connection has its own bucket.
  EXPECT_FALSE(h.SignInDevice(calm, "device-calm")["error"].get<bool>());
}

// Phone and tablet use the same device id and secret, so they are two sessions of one player, and
// a push must reach both.
TEST(BackendPush, NotificationsReachEveryConnectionOfAnOnlinePlayerOnly) {
  BackendHarness h;
  auto phone = h.Connect();
  auto tablet = h.Connect();
  std::string user = h.SignInDevice(phone, "device-a")["response"]["userId"];
  std::string token = h.SignInDevice(tablet, "device-a")["response"]["sessionToken"];
  auto stranger = h.Connect();
  h.SignInDevice(stranger, "device-b", "secret-b-0123456789");
  // The sign-in answers are cleared away so that the counts below cover the notification alone.
  for (auto* c : {&phone, &tablet, &stranger})
    c->sink->sent.clear();

  h.core->Push(user, "onScriptMessage", {{"Alert", "Game Starded"}, {"sender", "x"}});
  h.Pump();
  // A notification has "notify" and "data" but no "id", which sets it apart from the answer to a
  // request.
  json expected = {{"notify", "onScriptMessage"},
                   {"data", {{"Alert", "Game Starded"}, {"sender", "x"}}}};
  ASSERT_EQ(phone.sink->sent.size(), 1u);
  EXPECT_EQ(json::parse(phone.sink->sent[0]), expected);
  ASSERT_EQ(tablet.sink->sent.size(), 1u);
  EXPECT_TRUE(stranger.sink->sent.empty());

  h.core->Disconnect(phone.id);
  h.core->Disconnect(tablet.id);
  // The player is offline once both connections are gone; a push is then dropped without an error.
  EXPECT_FALSE(h.core->IsOnline(user));
  h.core->Push(user, "onMatchNotFound", json::object());
  h.Pump();  // nobody to send to, and nothing breaks
  (void)token;
}

}  // namespace
}  // namespace qv::test
