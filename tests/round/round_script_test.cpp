/*
 * Drives a RoundScript through whole and partial rounds and checks what it sends, how it judges
 * incoming packets and what it books. FakeContext stands in for the relay: it records outgoing
 * packets and holds a clock that moves only when Round::Tick advances it. Round wires that context
 * to a script and offers helpers that play the devices' side up to a given phase. The helpers
 * build on one another, from the joins and the roll call to the letter, word entry and voting, so
 * a test starts from the latest phase it needs and then sends its own packets.
 */
#include "qv/server/round/round_script.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace qv::round {
namespace {

using proto::DeliveryIntent;
using proto::PacketData;
using relay::DropKind;

// Holds one Send call by value, so the record outlives the arguments the script passed. Empty
// targets mean the packet went to everybody.
struct Sent {
  int32_t op;
  DeliveryIntent intent;
  PacketData data;
  std::vector<int> targets;
};

// ConnectedPeers is empty and no test fills seats, so the script learns who sits in the round from
// its constructor and who is present from the OnPeer calls a test makes.
class FakeContext : public RelayScriptContext {
 public:
  void Send(int32_t op, DeliveryIntent intent, const PacketData& data,
            const std::vector<int>& targets) override {
    sent.push_back({op, intent, data, targets});
  }
  void EndSession() override { ended = true; }
  int64_t NowMs() const override { return now; }
  const std::string& MatchId() const override { return match; }
  const std::vector<relay::SeatAssignment>& Seats() const override { return seats; }
  std::vector<int> ConnectedPeers() const override { return {}; }

  std::vector<int32_t> Ops() const {
    std::vector<int32_t> out;
    for (auto& s : sent)
      out.push_back(s.op);
    return out;
  }
  int Count(int32_t op) const {
    int n = 0;
    for (auto& s : sent)
      n += s.op == op;
    return n;
  }
  // Searches from the newest packet back and returns null when the opcode was never sent. The
  // pointer leads into sent, so another Send may invalidate it: read it before the next packet or
  // tick.
  const Sent* Last(int32_t op) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->op == op)
        return &*it;
    return nullptr;
  }

  std::vector<Sent> sent;
  bool ended = false;
  int64_t now = 1'000'000;
  std::string match = "m1";
  std::vector<relay::SeatAssignment> seats;
};

// With ticks of 100 ms, the 41 ticks of word entry take 4100 ms and the six ticks of a vote step
// 600 ms. Step lengths written as 6 * 100 in the tests depend on this value.
RoundConfig FastConfig() {
  RoundConfig c;
  c.tickMs = 100;
  return c;
}

// Two people (peers 1 and 3) and a bot (peer 2). Peer 3 is the host: the last
// person of the list.
std::vector<RoundSeat> Seats() {
  // Each entry is user id, shown name, peer and whether it is a bot. Peers 1, 2 and 3 stand at
  // positions 0, 1 and 2, which is how the tests index Scores() and the rows of the round state.
  return {{"u1", "Guest 1", 1, false}, {"b2", "botA02", 2, true}, {"u3", "Guest 3", 3, false}};
}

// Every Round passes the same last argument to the script, so two rounds built and played alike
// can be compared packet by packet.
struct Round {
  explicit Round(RoundConfig config = FastConfig(), std::string letter = "A",
                 std::shared_ptr<LetterHistory> history = nullptr,
                 std::vector<RoundSeat> seats = Seats())
      : script(std::move(seats), letter, config, history, 7) {}

  // Plays a packet arriving from a device and hands back the script's verdict, where kNone means
  // accepted. Targets are left empty unless a test wants the packet addressed to particular peers.
  DropKind Packet(int from, int32_t op, PacketData data = {}, std::vector<int> targets = {}) {
    return script.OnPacket(ctx, from, op, data, targets);
  }
  // The round's letter as a capital, and a word that begins with it.
  std::string Letter() const { return std::string(1, static_cast<char>('A' + *script.letter())); }
  // Needs a letter to have been drawn, since Letter() dereferences it. Letter() counts up from
  // 'A', so it fits the 26 letters of language 0: index 2 gives "C", and Word("at") is then "Cat".
  std::string Word(const std::string& rest) const { return Letter() + rest; }
  // A word that begins with another letter.
  std::string Wrong() const {
    // The modulo keeps the next letter inside the alphabet: index 25, "Z", wraps to 0 and gives
    // "Axx".
    return std::string(1, static_cast<char>('A' + (*script.letter() + 1) % 26)) + "xx";
  }
  // Fields count from 1, and an empty word still sets its field. Five words therefore always fill
  // fields 1 to 5, which the script demands of bot words.
  static PacketData Words(std::vector<std::string> w) {
    PacketData d;
    for (size_t i = 0; i < w.size(); ++i)
      d.SetString(static_cast<int>(i) + 1, w[i]);
    return d;
  }
  // Field 1 is the seat voted on, not the voter; field 2 is 1 for true and 0 for false; field 3
  // names the category.
  static PacketData Vote(int peer, int vote, const std::string& header) {
    return PacketData().SetInt(1, peer).SetInt(2, vote).SetString(3, header);
  }
  // Ends word entry by the stop button and lets every device send words.
  // A leading "_" in a word stands for the round's letter, drawn on the way.
  void ToVoting(std::vector<std::string> words1, std::vector<std::string> words3) {
    // Word entry has to be reached first, because the placeholders below can be filled in only
    // once the letter is known.
    ToWordEntry();
    for (auto* words : {&words1, &words3})
      for (auto& w : *words)
        if (!w.empty() && w[0] == '_')
          w = Word(w.substr(1));
    // The stop has to come before the answers: answers sent while word entry still runs are
    // dropped as kOutOfPhase.
    Packet(1, 4, PacketData().SetInt(1, 1));
    Packet(1, 10, Words(words1));
    Packet(3, 10, Words(words3));
  }
  // Device 1 makes the announcement and the verdict is thrown away, so a refused step shows only
  // in later checks. Tests about the verdict itself call Packet.
  void Step(int step) { Packet(1, 6, PacketData().SetInt(1, step)); }
  // Runs out the six ticks of the current step at the 100 ms of FastConfig.
  void EndStep() { Tick(6 * 100); }
  // Relay ticks of 10 ms. A sparse round is ticked only when the script
  // asks for it, as the relay does; timeline has what it had sent by each.
  void Tick(int64_t ms) {
    // A time that is not a multiple of 10 is rounded up: Tick(25) makes three passes and moves the
    // clock by 30 ms.
    for (int64_t t = 0; t < ms; t += 10) {
      ctx.now += 10;
      // The clock moves before the question is asked, so a sparse round gets its tick in the first
      // 10 ms slot at or after the moment the script named.
      if (!sparse || ctx.now >= script.NextTickMs(ctx.now))
        script.OnTick(ctx, ctx.now);
      // Recorded for skipped ticks too, so entry i means the same moment in a dense and a sparse
      // round.
      timeline.push_back(ctx.sent.size());
    }
  }
  // Leaves the round waiting for a letter request: the second join sets off the roll call (200),
  // and the second answer to it brings 100.
  void ToLetter() {
    script.OnPeerJoined(ctx, 1);
    script.OnPeerJoined(ctx, 3);
    Packet(1, 201, PacketData().SetInt(1, 2));
    Packet(3, 201, PacketData().SetInt(1, 2));
  }
  // Both devices ask for a letter of language 0, then both report their wheel done. The second
  // report opens word entry, so no waiting time has to pass and the clock stands still throughout.
  void ToWordEntry() {
    ToLetter();
    Packet(1, 1, PacketData().SetInt(1, 0));
    Packet(3, 1, PacketData().SetInt(1, 0));
    Packet(1, 3, PacketData().SetInt(1, 1));
    Packet(3, 3, PacketData().SetInt(1, 1));
  }

  FakeContext ctx;
  RoundScript script;
  // Set this before playing; it makes Tick skip the moments the script says it has no use for.
  bool sparse = false;
  // The number of packets sent by the end of each 10 ms relay tick. Equal timelines mean that
  // packets left at the same ticks.
  std::vector<size_t> timeline;
};

TEST(RoundScript, AWholeRoundRunsInTheOrderTheDevicesExpect) {
  Round r;
  r.script.OnPeerJoined(r.ctx, 1);
  EXPECT_EQ(r.ctx.Count(200), 0) << "the roll call waits for every person";
  r.script.OnPeerJoined(r.ctx, 3);
  EXPECT_EQ(r.ctx.Ops(), (std::vector<int32_t>{200}));
  r.Packet(1, 201, PacketData().SetInt(1, 2));
  EXPECT_EQ(r.ctx.Count(100), 0);
  r.Packet(3, 201, PacketData().SetInt(1, 2));
  EXPECT_EQ(r.ctx.Count(100), 1);

  // One request, one letter, however many devices ask.
  r.Packet(1, 1, PacketData().SetInt(1, 0));
  r.Packet(3, 1, PacketData().SetInt(1, 0));
  ASSERT_EQ(r.ctx.Count(2), 1);
  auto* letter = r.ctx.Last(2);
  // Field 1 echoes the language asked for and field 2 is the letter's index, 0 to 25 for language
  // 0.
  EXPECT_EQ(letter->data.GetInt(1), 0);
  ASSERT_TRUE(letter->data.GetInt(2));
  EXPECT_GE(*letter->data.GetInt(2), 0);
  EXPECT_LT(*letter->data.GetInt(2), 26);

  // The host's bot words go to everybody as 18 + k.
  PacketData bot = Round::Words({r.Word("ill"), "", "", "", ""});
  EXPECT_EQ(r.Packet(3, 13, bot), DropKind::kNone);
  ASSERT_EQ(r.ctx.Count(18), 1);
  EXPECT_EQ(r.ctx.Last(18)->data, bot);
  EXPECT_TRUE(r.ctx.Last(18)->targets.empty());

  r.Packet(1, 3, PacketData().SetInt(1, 1));
  EXPECT_EQ(r.ctx.Count(103), 0) << "word entry waits for every wheel";
  r.Packet(3, 3, PacketData().SetInt(1, 1));
  EXPECT_EQ(r.ctx.Count(103), 1);

  // 4100 ms make 41 ticks of 100 ms. The 41st still goes out as a 102 and is followed by the 5
  // that ends typing.
  r.Tick(41 * 100);
  EXPECT_EQ(r.ctx.Count(102), 41);
  EXPECT_EQ(r.ctx.Last(102)->data.GetInt(2), 41);
  EXPECT_EQ(r.ctx.Count(5), 1);
  EXPECT_EQ(r.ctx.sent.back().op, 5) << "the last tick comes before the end of typing";

  // Seat 3's Human answer is seat 1's in other capitals: a shared answer.
  EXPECT_EQ(
      r.Packet(1, 10, Round::Words({r.Word("ob"), r.Word("at"), "", r.Wrong(), r.Word("ome")})),
      DropKind::kNone);
  EXPECT_EQ(r.Packet(3, 10, Round::Words({r.Word("OB"), r.Word("eer"), r.Word("ose"), "", ""})),
            DropKind::kNone);

  for (int step = 1; step <= 5; ++step) {
    EXPECT_EQ(r.Packet(1, 6, PacketData().SetInt(1, step)), DropKind::kNone);
    // The second device's announcement of a step already begun is kLate rather than a foul kind,
    // as honest devices all announce the same step.
    EXPECT_EQ(r.Packet(3, 6, PacketData().SetInt(1, step)), DropKind::kLate);
    EXPECT_EQ(r.ctx.Count(12), step) << "one 12 per step however many devices announce it";
    if (step == 1) {
      EXPECT_EQ(r.Packet(3, 11, Round::Vote(1, 0, "HUMAN")), DropKind::kNone);
    }
    if (step == 2) {
      // One false vote of a person and one of the bot refuse seat 3's animal.
      EXPECT_EQ(r.Packet(1, 11, Round::Vote(3, 0, "ANIMAL")), DropKind::kNone);
      EXPECT_EQ(r.script.CastBotVote(r.ctx, 2, 3, false), DropKind::kNone);
      auto* botVote = r.ctx.Last(11);
      ASSERT_NE(botVote, nullptr);
      // The script's relay of a bot vote is an ordinary vote packet with the voting bot's peer, 2,
      // added in field 4.
      EXPECT_EQ(botVote->data, Round::Vote(3, 0, "ANIMAL").SetInt(4, 2));
      EXPECT_TRUE(botVote->targets.empty());
    }
    r.Tick(6 * 100);
    EXPECT_EQ(r.ctx.Count(7), step);
  }
  EXPECT_EQ(r.script.phase(), RoundScript::Phase::kResults);
  auto scores = r.script.Scores();
  // A shared answer earns 5 and one nobody else gave earns 10. Seat 1 gets 5 for Human, where one
  // false vote did not refuse it, 10 for its animal and 10 for its last word; the wrong letter and
  // the blank earn nothing. Seat 3 gets 5 for Human, 0 for the refused animal and 10 for its
  // plant, making 15. The bot's single answer brings 10. Votes are tallied apart from points, as
  // -1 and -2.
  EXPECT_EQ(scores[0].points, 25);
  EXPECT_EQ(scores[0].votes, -1);
  EXPECT_EQ(scores[1].points, 10);
  EXPECT_EQ(scores[2].points, 15);
  EXPECT_EQ(scores[2].votes, -2);

  EXPECT_EQ(r.Packet(1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 25)), DropKind::kNone);
  EXPECT_EQ(r.ctx.Count(9), 0);
  EXPECT_EQ(r.Packet(3, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 50)),
            DropKind::kFalseClaim);
  ASSERT_EQ(r.ctx.Count(9), 1) << "a false claim still says the device is done";
  auto& results = r.ctx.Last(9)->data;
  // Field 7 is the number of people listed, with ids from field 1 and points from field 4 in the
  // same order. The bot's 10 points are left out, so field 3 stays unset.
  EXPECT_EQ(results.GetInt(7), 2);
  EXPECT_EQ(results.GetString(1), "u1") << "people are named by user id";
  EXPECT_EQ(results.GetInt(4), 25);
  EXPECT_EQ(results.GetString(2), "u3");
  EXPECT_EQ(results.GetInt(5), 15) << "the script's count, not the claim";
  EXPECT_FALSE(results.Has(3));
}

TEST(RoundScript, StopEndsWordEntryAtOnceButOnlyDuringWordEntry) {
  Round r;
  r.ToLetter();
  // No letter has been drawn yet, so this stop must neither end anything nor be remembered for
  // when word entry opens.
  r.Packet(1, 4, PacketData().SetInt(1, 1));
  EXPECT_EQ(r.ctx.Count(5), 0);
  r.Packet(1, 1, PacketData().SetInt(1, 1));
  r.Packet(3, 1, PacketData().SetInt(1, 1));
  r.Packet(1, 3, PacketData().SetInt(1, 1));
  r.Packet(3, 3, PacketData().SetInt(1, 1));
  // 350 ms hold three whole ticks, at 100, 200 and 300 ms. The stop lands between ticks, and the
  // count staying at 3 shows that it sends 5 without an extra 102.
  r.Tick(350);
  r.Packet(1, 4, PacketData().SetInt(1, 1));
  EXPECT_EQ(r.ctx.Count(5), 1);
  EXPECT_EQ(r.ctx.Count(102), 3);
  // A stop from the other device, crossing the first on its way, must not end word entry a second
  // time.
  r.Packet(3, 4, PacketData().SetInt(1, 1));
  EXPECT_EQ(r.ctx.Count(5), 1);
}

TEST(RoundScript, AnArabicRequestGetsAnArabicLetterEchoingItsCode) {
  Round r;
  r.ToLetter();
  r.Packet(1, 1, PacketData().SetInt(1, 1));
  r.Packet(3, 1, PacketData().SetInt(1, 1));
  auto* letter = r.ctx.Last(2);
  ASSERT_NE(letter, nullptr);
  // The code travels back in field 1 so a device knows which alphabet the index in field 2 belongs
  // to: 26 letters for code 0, 28 for code 1.
  EXPECT_EQ(letter->data.GetInt(1), 1);
  EXPECT_LT(*letter->data.GetInt(2), 28);
}

TEST(RoundScript, ARefusedLetterIsReplacedByAnotherOne) {
  Round r;
  r.ToLetter();
  r.Packet(1, 1, PacketData().SetInt(1, 0));
  r.Packet(3, 1, PacketData().SetInt(1, 0));
  int first = *r.ctx.Last(2)->data.GetInt(2);
  // Device 1 asks again: it has played that letter in an earlier round.
  EXPECT_EQ(r.Packet(1, 1, PacketData().SetInt(1, 0)), DropKind::kNone);
  EXPECT_EQ(r.ctx.Count(2), 1) << "a short gather before answering";
  // Long enough for the gathering time after the second request to run out, which is when the
  // replacement is sent.
  r.Tick(300);
  ASSERT_EQ(r.ctx.Count(2), 2);
  EXPECT_NE(*r.ctx.Last(2)->data.GetInt(2), first);

  // One refusal a round: the script offers no letter anyone has played, so
  // a device that keeps asking is only trying to draw letters (and fees).
  for (int from : {1, 3, 1})
    EXPECT_EQ(r.Packet(from, 1, PacketData().SetInt(1, 0)), DropKind::kRepeated) << from;
  // Lets another gathering time pass, so that a third letter merely delayed by the dropped
  // requests would show up here.
  r.Tick(300);
  EXPECT_EQ(r.ctx.Count(2), 2);
  EXPECT_EQ(r.script.phase(), RoundScript::Phase::kSpinning);
}

TEST(RoundScript, LettersOfEarlierRoundsOfTheMatchAreNotOfferedAgain) {
  // Seat 1 is recorded as having played every letter of language 0 except index 9, which leaves
  // one possible draw. Seat 3 has no record, so this also shows that one person's past is enough
  // to rule a letter out for the whole round.
  auto history = std::make_shared<MemoryLetterHistory>();
  for (int i = 0; i < 26; ++i)
    if (i != 9)
      history->Record("u1", 0, i);
  Round r(FastConfig(), "B", history);
  r.ToLetter();
  r.Packet(1, 1, PacketData().SetInt(1, 0));
  r.Packet(3, 1, PacketData().SetInt(1, 0));
  EXPECT_EQ(r.ctx.Last(2)->data.GetInt(2), 9);
  // The draw is recorded for the people in the round, here for seat 3, who had nothing on record
  // before.
  EXPECT_TRUE(history->Played("u3", 0).count(9)) << "the letter is remembered for the next round";

  // A new match (round "A") starts from a clean slate.
  Round fresh(FastConfig(), "A", history);
  // Constructing a round "A" is already enough to clear the shared history; nothing has joined or
  // ticked.
  EXPECT_TRUE(history->Played("u1", 0).empty());
}

TEST(RoundScript, NobodyStallsTheRound) {
  RoundConfig config = FastConfig();
  Round r(config);
  // Only one person turns up.
  r.script.OnPeerJoined(r.ctx, 1);
  // Each wait below runs for exactly its own limit and is followed by a check, so a limit that
  // fails to fire is caught at its own phase and not at the end.
  r.Tick(config.joinTimeoutMs);
  EXPECT_EQ(r.ctx.Count(200), 1);
  // Nobody answers the roll call.
  r.Tick(config.rollCallTimeoutMs);
  EXPECT_EQ(r.ctx.Count(100), 1);
  // One request is not enough for an immediate letter, since the script also waits for seat 3. The
  // gathering time running out releases it.
  r.Packet(1, 1, PacketData().SetInt(1, 0));
  r.Tick(config.letterGatherMs);
  EXPECT_EQ(r.ctx.Count(2), 1);
  // The wheel never reports back.
  r.Tick(config.spinnerTimeoutMs);
  EXPECT_EQ(r.ctx.Count(103), 1);
  r.Tick(41 * config.tickMs);
  EXPECT_EQ(r.ctx.Count(5), 1);
  // No device announces the vote steps.
  for (int step = 1; step <= 5; ++step)
    r.Tick(config.voteStartTimeoutMs + 6 * config.tickMs);
  EXPECT_EQ(r.ctx.Count(7), 5);
  // Nobody reports points: the results go out after the limit, with the
  // person still there.
  r.Tick(config.resultsTimeoutMs);
  ASSERT_EQ(r.ctx.Count(9), 1);
  // Seat 3 never joined, so the results list one person, with 0 points because no answers were
  // given.
  EXPECT_EQ(r.ctx.Last(9)->data, PacketData().SetString(1, "u1").SetInt(4, 0).SetInt(7, 1));
  r.Tick(config.endGraceMs);
  EXPECT_TRUE(r.ctx.ended);
}

// The relay leaves out the ticks a script says it has no use for. A round
// ticked only then sends the same packets at the same ticks as one ticked
// every 10 ms: with the devices playing, with a seat away and back, and with
// every phase running out its time.
TEST(RoundScript, TickedOnlyWhenItAsksTheRoundSendsTheSameAtTheSameTicks) {
  RoundConfig config = FastConfig();
  // Typing bots send their words at moments inside word entry. These are extra wake-ups that
  // NextTickMs must report, which makes the comparison stricter.
  config.botTyping = true;
  const std::vector<RoundSeat> seats = {{"u1", "Guest 1", 1, false},
                                        {"b2", "botA02", 2, true},
                                        {"b4", "botA03", 4, true},
                                        {"u3", "Guest 3", 3, false}};
  // Each case is a function of the round alone, so the same moves can be played on both copies.
  // The functions capture nothing and read their limits from FastConfig(), which differs from
  // config only in botTyping.
  const std::vector<std::pair<const char*, std::function<void(Round&)>>> cases = {
      {"played",
       [](Round& r) {
         r.ToWordEntry();
         for (int k = 0; k < 2; ++k)
           r.Packet(3, 13 + k, Round::Words({"h", "a", "p", "t", "c"}));
         // The stop comes after 2500 of the 4100 ms, while bots may still be partway through their
         // words.
         r.Tick(2500);
         r.Packet(1, 4, PacketData().SetInt(1, 1));
         r.Packet(1, 10, Round::Words({r.Word("ob"), r.Word("at"), "", "", ""}));
         r.Packet(3, 10, Round::Words({r.Word("ill"), "", r.Word("ose"), "", ""}));
         r.Tick(700);
         for (int step = 1; step <= 5; ++step) {
           r.Packet(3, 6, PacketData().SetInt(1, step));
           r.Tick(230);
           if (step == 2)
             r.Packet(3, 11, Round::Vote(1, 0, "ANIMAL"));
           // Seat 1 goes away 230 ms into step 3 and comes back 230 ms into step 4, so both
           // changes fall inside a running step and a step boundary lies between them.
           if (step == 3)
             r.script.OnPeerAway(r.ctx, 1);
           if (step == 4)
             r.script.OnPeerRejoined(r.ctx, 1);
           r.Tick(500);
         }
         r.Packet(1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 0));
         r.Tick(300);
         r.Packet(3, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 0));
         r.Tick(FastConfig().resultsTimeoutMs + FastConfig().endGraceMs + 100);
       }},
      {"nobody answers",
       [](Round& r) {
         r.script.OnPeerJoined(r.ctx, 1);
         r.Tick(FastConfig().joinTimeoutMs + FastConfig().rollCallTimeoutMs + 50);
         r.Packet(1, 1, PacketData().SetInt(1, 0));
         // The 6000 ms at the end outlast the 4100 ms of word entry, so this case runs on into the
         // wait for the first vote step.
         r.Tick(FastConfig().letterGatherMs + FastConfig().spinnerTimeoutMs + 60 * 100);
         for (int step = 1; step <= 5; ++step)
           r.Tick(FastConfig().voteStartTimeoutMs + 6 * 100);
         r.Tick(FastConfig().resultsTimeoutMs + FastConfig().endGraceMs + 100);
       }},
  };
  for (const auto& [name, play] : cases) {
    Round dense(config, "A", nullptr, seats);
    Round sparse(config, "A", nullptr, seats);
    sparse.sparse = true;
    play(dense);
    play(sparse);
    EXPECT_TRUE(dense.ctx.ended) << name;
    EXPECT_EQ(sparse.ctx.ended, dense.ctx.ended) << name;
    // Compares when packets were sent; the checks below compare what they were.
    EXPECT_EQ(sparse.timeline, dense.timeline) << name;
    // Has to be fatal: equal opcode lists mean equal lengths, and the loop below indexes both
    // lists with one counter.
    ASSERT_EQ(sparse.ctx.Ops(), dense.ctx.Ops()) << name;
    for (size_t i = 0; i < dense.ctx.sent.size(); ++i) {
      EXPECT_EQ(sparse.ctx.sent[i].data, dense.ctx.sent[i].data) << name << " packet " << i;
      EXPECT_EQ(sparse.ctx.sent[i].targets, dense.ctx.sent[i].targets) << name << " packet " << i;
    }
  }
}

TEST(RoundScript, APlayerLeavingDuringVotingDoesNotHoldUpTheResults) {
  Round r;
  r.ToWordEntry();
  r.Packet(1, 4, PacketData().SetInt(1, 1));
  for (int step = 1; step <= 5; ++step) {
    // Device 3 announces the steps because device 1 is gone from step 2 on.
    r.Packet(3, 6, PacketData().SetInt(1, step));
    if (step == 2) {
      r.Packet(1, 400, PacketData().SetString(1, "A0"));
      // Leaving for good, unlike OnPeerAway, takes the seat out of the results and out of the wait
      // for reported points.
      r.script.OnPeerLeft(r.ctx, 1);
    }
    r.Tick(600);
  }
  r.Packet(3, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 20));
  ASSERT_EQ(r.ctx.Count(9), 1) << "the results wait only for the players still there";
  EXPECT_EQ(r.ctx.Last(9)->data.GetInt(7), 1);
}

TEST(RoundScript, PacketsADeviceMayNotSendGoNowhere) {
  Round r;
  r.ToWordEntry();
  // All five fields are present, so cases built on these words fail for the reason they name and
  // not for their shape.
  PacketData words = Round::Words({"x", "x", "x", "x", "x"});
  struct Case {
    const char* what;
    int from;
    int32_t op;
    PacketData data;
    DropKind why;
    // Empty for the cases that are not about addressing; the last two kinds of target, a single
    // device and the script itself, are both refused for answers.
    std::vector<int> targets = {};
  };
  std::vector<Case> cases = {
      {"a letter packet from a device", 1, 2, PacketData().SetInt(1, 0).SetInt(2, 3),
       DropKind::kNotItsOwn},
      {"bot words from a device that is not the host", 1, 13, words, DropKind::kNotItsOwn},
      {"bot words for a bot position beyond the bots", 3, 14, words, DropKind::kNotItsOwn},
      {"bot words without all five fields", 3, 13, Round::Words({"x"}), DropKind::kMalformed},
      {"answers before word entry is over", 1, 10, words, DropKind::kOutOfPhase},
      {"a vote before any vote step", 1, 11, Round::Vote(3, 1, "HUMAN"), DropKind::kOutOfPhase},
      {"round points during word entry", 1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 10),
       DropKind::kOutOfPhase},
      {"a vote step number beyond five", 1, 6, PacketData().SetInt(1, 6), DropKind::kMalformed},
      {"a packet from the bot's seat", 2, 4, PacketData().SetInt(1, 1), DropKind::kNotItsOwn},
      {"answers sent to one device only", 1, 10, words, DropKind::kAddressed, {3}},
      {"answers sent to the script only", 1, 10, words, DropKind::kAddressed, {0}},
      {"an unknown opcode", 1, 999, PacketData(), DropKind::kMalformed},
  };
  size_t sentBefore = r.ctx.sent.size();
  // Dropped packets leave the round as it was, so the cases share one round and their order does
  // not matter.
  for (auto& c : cases)
    EXPECT_EQ(r.Packet(c.from, c.op, c.data, c.targets), c.why) << c.what;
  EXPECT_EQ(r.ctx.sent.size(), sentBefore);
  // Each drop kind used above counts as a foul. A new case dropped for a reason that is not a foul
  // would break this equality.
  EXPECT_EQ(r.script.stats().Fouls(), static_cast<int>(cases.size()));
  // Catches a packet that was refused and yet acted upon, such as the bot seat's stop, which would
  // have ended word entry.
  EXPECT_EQ(r.script.phase(), RoundScript::Phase::kWordEntry);
}

TEST(RoundScript, VotesCountOncePerVoterAndAnswerInTheStepBeingVoted) {
  Round r;
  // Seat 1 has a Human and a Plant, seat 3 a Human and an Animal, and the bot nothing. The cases
  // below lean on which of these answers exist.
  r.ToVoting({"_ob", "", "_ose", "", ""}, {"_ill", "_eer", "", "", ""});
  EXPECT_EQ(r.Packet(3, 11, Round::Vote(1, 1, "HUMAN")), DropKind::kOutOfPhase)
      << "no step has begun";
  r.Step(1);
  struct Case {
    const char* what;
    int from;
    PacketData vote;
    DropKind why;
  };
  // These run in order on one round: the first vote must come before its repeats. The last case
  // shows that seat 1's refused votes did not use up its vote on seat 3's answer.
  const std::vector<Case> cases = {
      {"a first vote", 3, Round::Vote(1, 0, "HUMAN"), DropKind::kNone},
      {"the same vote again", 3, Round::Vote(1, 0, "HUMAN"), DropKind::kRepeated},
      {"the other vote on the same answer", 3, Round::Vote(1, 1, "HUMAN"), DropKind::kRepeated},
      {"a vote on one's own answer", 1, Round::Vote(1, 1, "HUMAN"), DropKind::kSelfVote},
      {"a vote on a missing answer (the bot has none)", 1, Round::Vote(2, 0, "HUMAN"),
       DropKind::kEmptyAnswerVote},
      {"a vote for a category still to come", 1, Round::Vote(3, 0, "ANIMAL"), DropKind::kWrongStep},
      {"a vote for the last category by its old name", 1, Round::Vote(3, 0, "COUNTRY"),
       DropKind::kWrongStep},
      {"a vote that is neither true nor false", 1, Round::Vote(3, 7, "HUMAN"),
       DropKind::kMalformed},
      {"a vote on a seat that is not in the round", 1, Round::Vote(5, 0, "HUMAN"),
       DropKind::kMalformed},
      {"a vote under no category", 1, Round::Vote(3, 0, "FOOD"), DropKind::kMalformed},
      {"the other voter's vote on the same answer", 1, Round::Vote(3, 0, "HUMAN"), DropKind::kNone},
  };
  for (auto& c : cases)
    EXPECT_EQ(r.Packet(c.from, 11, c.vote), c.why) << c.what;
  // Categories are indexed from 0 in step order, so Human is 0 and Animal is 1. Of seat 3's three
  // votes on this answer only the first was booked.
  EXPECT_EQ(r.script.Book(1).down[0], 1);
  EXPECT_EQ(r.script.Book(1).up[0], 0);
  EXPECT_EQ(r.script.Book(3).down[0], 1);

  // A vote already on its way when the step ended still counts, a little.
  r.EndStep();
  // kRepeated rather than kLate shows that the vote was still judged as one of step 1. The same
  // holds 400 ms after the step's end, but at 600 ms the grace is over.
  EXPECT_EQ(r.Packet(3, 11, Round::Vote(1, 1, "HUMAN")), DropKind::kRepeated);
  r.Tick(400);
  EXPECT_EQ(r.Packet(1, 11, Round::Vote(3, 1, "HUMAN")), DropKind::kRepeated);
  r.Tick(200);
  EXPECT_EQ(r.Packet(3, 11, Round::Vote(1, 1, "PLANT")), DropKind::kLate)
      << "past the grace after the step's end";
  r.Step(2);
  EXPECT_EQ(r.Packet(1, 11, Round::Vote(3, 1, "HUMAN")), DropKind::kLate)
      << "sent before the last step ended and slow on its way: not counted, not held against it";
  // The late Human vote just before does not cost seat 1 its vote in the step now running.
  EXPECT_EQ(r.Packet(1, 11, Round::Vote(3, 1, "ANIMAL")), DropKind::kNone);
  EXPECT_EQ(r.script.Book(3).up[1], 1);
  EXPECT_EQ(r.script.Book(3).up[0], 0);
  r.EndStep();
  r.Tick(100);
  // Step 3 begins only 100 ms after step 2 ended, so the grace can still cover step 2 at most; a
  // Human vote belongs to step 1 and is late. Thing is the fourth category and has not been
  // reached.
  r.Step(3);
  EXPECT_EQ(r.Packet(3, 11, Round::Vote(1, 1, "HUMAN")), DropKind::kLate) << "two steps behind";
  EXPECT_EQ(r.Packet(3, 11, Round::Vote(1, 1, "THING")), DropKind::kWrongStep) << "a step ahead";
}

TEST(RoundScript, AStepAnnouncedBeforeTheOthersCanShowItWaitsForThem) {
  // One device announcing a step the moment the last one ended would start it
  // before the others have shown it: they would see it end unseen and vote
  // one category behind for the rest of the round.
  RoundConfig config = FastConfig();
  config.voteLeadInMs = 50;
  Round r(config);
  r.ToVoting({"_ob", "", "", "", ""}, {"_ill", "", "", "", ""});
  EXPECT_EQ(r.Packet(1, 6, PacketData().SetInt(1, 1)), DropKind::kLate) << "right after word entry";
  EXPECT_EQ(r.ctx.Count(12), 0);
  // Exactly 50 ms after word entry ended the announcement is accepted, so the lead-in includes its
  // last moment.
  r.Tick(config.voteLeadInMs);
  EXPECT_EQ(r.Packet(3, 6, PacketData().SetInt(1, 1)), DropKind::kNone);
  EXPECT_EQ(r.ctx.Count(12), 1);
  r.EndStep();
  // Half of 50 is 25, which Tick rounds up to 30 ms: still short of the lead-in. The next wait
  // brings it to 80.
  r.Tick(config.voteLeadInMs / 2);
  EXPECT_EQ(r.Packet(1, 6, PacketData().SetInt(1, 2)), DropKind::kLate) << "right after a step";
  r.Tick(config.voteLeadInMs);
  EXPECT_EQ(r.Packet(1, 6, PacketData().SetInt(1, 2)), DropKind::kNone);
  EXPECT_EQ(r.ctx.Count(12), 2);
}

TEST(RoundScript, BotVotesComeFromTheScriptUnderTheSameRules) {
  Round r;
  std::vector<std::string> asked;
  // The voter is asked when a step begins, so it has to be set before Step(1). It notes each
  // question, so the test can see which seats were asked about and in what order.
  r.script.SetBotVoter([&](const BotVoteQuestion& q) -> std::optional<bool> {
    asked.push_back(std::to_string(q.targetPeer) + ":" + q.answer);
    return q.answer.size() > 3;  // "true" for long words only
  });
  r.ToVoting({"_obby", "", "", "", ""}, {"_ob", "", "", "", ""});
  r.Step(1);
  EXPECT_EQ(asked, (std::vector<std::string>{"1:" + r.Word("obby"), "3:" + r.Word("ob")}))
      << "only answers there are, never the bot's own";
  // Seat 1's five-letter word passes the voter's length test and gets a true vote; seat 3's
  // three-letter word gets a false one.
  EXPECT_EQ(r.script.Book(1).up[0], 1);
  EXPECT_EQ(r.script.Book(3).down[0], 1);
  EXPECT_EQ(r.ctx.Count(11), 2);
  // The voter has already spent the bot's vote on this answer, so a direct call falls under the
  // same once-only rule as a person's packet.
  EXPECT_EQ(r.script.CastBotVote(r.ctx, 2, 1, false), DropKind::kRepeated);
  EXPECT_EQ(r.script.CastBotVote(r.ctx, 1, 3, false), DropKind::kNotItsOwn)
      << "people vote with their own packets";
  EXPECT_EQ(r.ctx.Count(11), 2);
}

TEST(RoundScript, RoundPointsAreTheScriptsOwnAndOnlyTheSendersOwn) {
  Round r;
  r.ToVoting({"_ob", "_at", "", "", ""}, {"", "", "", "", ""});
  // The second set adds a plant. Had it been taken, seat 1 would score 30 and not the 20 checked
  // at the end.
  EXPECT_EQ(r.Packet(1, 10, Round::Words({r.Word("ob"), r.Word("at"), r.Word("ose"), "", ""})),
            DropKind::kRepeated)
      << "answers once a round";
  for (int step = 1; step <= 5; ++step) {
    r.Step(step);
    r.EndStep();
  }
  struct Case {
    const char* what;
    int from;
    PacketData data;
    DropKind why;
  };
  // The order matters: a wrong name or a missing one leaves the report still open, while the false
  // claim of 50 uses it up. That is why even the correct 20 afterwards is a repeat.
  const std::vector<Case> cases = {
      {"points under another player's name", 1, PacketData().SetString(1, "Guest 3").SetInt(2, 0),
       DropKind::kNotItsOwn},
      {"points without a name", 1, PacketData().SetInt(2, 20), DropKind::kMalformed},
      {"more than the script counted", 1, PacketData().SetString(1, "Guest 1").SetInt(2, 50),
       DropKind::kFalseClaim},
      {"a second report", 1, PacketData().SetString(1, "Guest 1").SetInt(2, 20),
       DropKind::kRepeated},
  };
  for (auto& c : cases)
    EXPECT_EQ(r.Packet(c.from, 8, c.data), c.why) << c.what;
  EXPECT_EQ(r.ctx.Count(9), 0) << "device 3 has not reported yet";
  EXPECT_EQ(r.Packet(3, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 0)), DropKind::kNone);
  ASSERT_EQ(r.ctx.Count(9), 1);
  // Seat 1's two unshared answers make 2 * 10 = 20. Seat 3 gave only blanks and is still listed,
  // with 0.
  EXPECT_EQ(
      r.ctx.Last(9)->data,
      PacketData().SetString(1, "u1").SetInt(4, 20).SetString(2, "u3").SetInt(5, 0).SetInt(7, 2));
}

TEST(RoundScript, OnlyTheHostSpeaksForTheBotsOncePerLetter) {
  Round r;
  r.ToLetter();
  PacketData words = Round::Words({"a", "b", "c", "d", "e"});
  EXPECT_EQ(r.Packet(3, 13, words), DropKind::kOutOfPhase) << "no letter yet";
  r.Packet(1, 1, PacketData().SetInt(1, 0));
  r.Packet(3, 1, PacketData().SetInt(1, 0));
  EXPECT_EQ(r.Packet(3, 13, words), DropKind::kNone);
  EXPECT_EQ(r.Packet(3, 13, words), DropKind::kRepeated);
  // A refused letter is replaced, and the host fetches the bot's words anew.
  r.Packet(1, 1, PacketData().SetInt(1, 0));
  r.Tick(300);
  ASSERT_EQ(r.ctx.Count(2), 2);
  PacketData fresh = Round::Words({"f", "g", "h", "i", "j"});
  EXPECT_EQ(r.Packet(3, 13, fresh), DropKind::kNone);
  EXPECT_EQ(r.ctx.Count(18), 2);
  // The book holds the words sent for the new letter; those for the refused one are gone, though
  // both sets were relayed.
  EXPECT_EQ(r.script.Book(2).answers[0], "f");
}

TEST(RoundScript, BotsTypeTheirWordsOverTheWordEntryAtTheirOwnPace) {
  RoundConfig c = FastConfig();
  c.botTyping = true;
  Round r(c, "A", nullptr,
          {{"u1", "Guest 1", 1, false},
           {"b2", "botA02", 2, true},
           {"b4", "botA03", 4, true},
           {"b5", "botA05", 5, true},
           {"u3", "Guest 3", 3, false}});
  r.ToWordEntry();
  // Bot k in list order takes opcode 13 + k from the host and is relayed as 18 + k, so the peers
  // 2, 4 and 5 come out as 18, 19 and 20.
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(r.Packet(3, 13 + k, Round::Words({"h", "a", "p", "t", "c"})), DropKind::kNone);
  // With botTyping on, accepted words are held back, whereas without it they are relayed as soon
  // as the host sends them.
  EXPECT_EQ(r.ctx.Count(18) + r.ctx.Count(19) + r.ctx.Count(20), 0) << "nothing typed yet";
  std::set<int> relayedAt;
  // One pass is one tick of word entry, so relayedAt holds tick numbers. Being a set, it counts
  // bots that finish on the same tick once.
  for (int tick = 1; tick <= c.wordEntryTicks; ++tick) {
    const size_t before = r.ctx.sent.size();
    r.Tick(100);
    for (size_t i = before; i < r.ctx.sent.size(); ++i)
      if (r.ctx.sent[i].op >= 18 && r.ctx.sent[i].op <= 20)
        relayedAt.insert(tick);
  }
  ASSERT_EQ(r.ctx.Count(5), 1) << "the word entry is over";
  for (int op : {18, 19, 20})
    EXPECT_EQ(r.ctx.Count(op), 1) << "each bot's words go out once";
  EXPECT_GE(relayedAt.size(), 2u) << "bots finish at moments of their own";
  EXPECT_GT(*relayedAt.begin(), 1);
}

TEST(RoundScript, AStopLeavesTheBotsWhatTheyHadTyped) {
  RoundConfig c = FastConfig();
  c.botTyping = true;
  for (bool wordsAfterStop : {false, true}) {
    SCOPED_TRACE(wordsAfterStop ? "words after the stop" : "words before the stop");
    Round r(c);
    r.ToWordEntry();
    const PacketData words = Round::Words({"h", "a", "p", "t", "c"});
    if (!wordsAfterStop) {
      ASSERT_EQ(r.Packet(3, 13, words), DropKind::kNone);
    }
    // The clock has not moved since word entry opened, so the bot has had no time to type,
    // whichever side of the stop its words arrive on.
    r.Packet(1, 4, PacketData().SetInt(1, 1));
    if (wordsAfterStop) {
      ASSERT_EQ(r.Packet(3, 13, words), DropKind::kNone);
    }
    const Sent* bot = r.ctx.Last(18);
    ASSERT_TRUE(bot) << "relayed when the typing ends";
    // The relay still carries all five fields, set to empty strings, so devices get a complete set
    // of words.
    for (int f = 1; f <= 5; ++f)
      EXPECT_EQ(bot->data.GetString(f), "") << "nothing typed in no time";
    // Scoring and voting go by the book, so it must match the blanks the devices were shown and
    // not the full words the host sent.
    for (const auto& a : r.script.Book(2).answers)
      EXPECT_EQ(a, "") << "the books hold what was relayed";
  }
}

TEST(RoundScript, WithTheRefereeOffClaimsAndVotesPassUnchecked) {
  RoundConfig config = FastConfig();
  config.referee = false;
  Round r(config);
  r.ToVoting({"", "", "", "", ""}, {"", "", "", "", ""});
  r.Step(1);
  // With the referee on, this vote would fail three ways: it is on the sender's own answer, that
  // answer is empty, and Plant is not the category of step 1.
  EXPECT_EQ(r.Packet(1, 11, Round::Vote(1, 1, "PLANT")), DropKind::kNone);
  for (int step = 1; step <= 5; ++step) {
    r.Step(step);
    r.EndStep();
  }
  r.Packet(1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 40));
  r.Packet(3, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 30));
  ASSERT_EQ(r.ctx.Count(9), 1);
  // All answers were blank, so a count by the script would give 0. The 40 can only be the device's
  // own claim.
  EXPECT_EQ(r.ctx.Last(9)->data.GetInt(4), 40);
}

TEST(RoundScript, TimeStampsAreAnsweredToTheSenderAlone) {
  Round r;
  r.ToLetter();
  r.Packet(1, 101, PacketData().SetLong(1, 123456789));
  auto* answer = r.ctx.Last(101);
  ASSERT_NE(answer, nullptr);
  // The reply goes to the asking peer alone and unreliably, with the device's stamp back in field
  // 1 and the server's clock in field 2.
  EXPECT_EQ(answer->targets, std::vector<int>{1});
  EXPECT_EQ(answer->intent, DeliveryIntent::UNRELIABLE);
  EXPECT_EQ(answer->data.GetLong(1), 123456789);
  EXPECT_EQ(answer->data.GetLong(2), r.ctx.now);
  // SetInt where a long is expected: the stamp must be refused and not converted.
  r.Packet(1, 101, PacketData().SetInt(1, 5));
  EXPECT_EQ(r.ctx.Count(101), 1) << "a stamp of the wrong type is dropped";
}

}  // namespace
}  // namespace qv::round

namespace qv::round {
namespace {

// A seat that drops during voting: the others hear it is reconnecting, the
// step keeps its time, and on its return the rejoiner alone gets every
// seat's relayed answers and the state that lets it score as the others do;
// nothing it sends after coming back changes what was relayed.
TEST(RoundScriptRejoin, TheRejoinerGetsWhatWasRelayedAndCannotChangeIt) {
  Round r;
  r.ToVoting({"_ara", "_bex", "", "_ol", "_man"}, {"_usuf", "_ak", "_ew", "_oyo", "_emen"});
  r.Step(1);
  ASSERT_EQ(r.Packet(3, 11, Round::Vote(1, 1, "HUMAN")), DropKind::kNone);
  r.script.OnPeerAway(r.ctx, 3);
  const Sent* away = r.ctx.Last(proto::pkt::seat_status::kOp);
  ASSERT_TRUE(away);
  EXPECT_TRUE(away->targets.empty());
  EXPECT_EQ(away->data.GetInt(1), 3);
  EXPECT_EQ(away->data.GetInt(2), 1);
  // Votes on the answers of a seat that is away go on counting, and the state sent on its return
  // has to include them.
  ASSERT_EQ(r.Packet(1, 11, Round::Vote(3, 0, "HUMAN")), DropKind::kNone);
  r.EndStep();  // the step ends on time without the seat that is away
  EXPECT_EQ(r.script.phase(), RoundScript::Phase::kBetweenVotes);
  r.Step(2);
  // 250 ms into step 2 is two whole ticks, with 600 - 250 = 350 ms left, as the state below must
  // say.
  r.Tick(250);

  const size_t before = r.ctx.sent.size();
  r.script.OnPeerRejoined(r.ctx, 3);
  std::vector<const Sent*> toRejoiner, toOthers;
  // Splits what the return set off into packets addressed to peer 3 alone and the rest.
  for (size_t i = before; i < r.ctx.sent.size(); ++i)
    (r.ctx.sent[i].targets == std::vector<int>{3} ? toRejoiner : toOthers)
        .push_back(&r.ctx.sent[i]);
  ASSERT_EQ(toOthers.size(), 1u);
  EXPECT_EQ(toOthers[0]->op, proto::pkt::seat_status::kOp);
  // The notice of the return names seat 1 as its one target, so the rejoiner is not told of its
  // own return. Field 2 is 0 for back and was 1 for away.
  EXPECT_EQ(toOthers[0]->targets, std::vector<int>{1});
  EXPECT_EQ(toOthers[0]->data.GetInt(2), 0);
  // Seats 1 and 3 gave answers (the bot's host sent none): one packet each,
  // then the state.
  ASSERT_EQ(toRejoiner.size(), 3u);
  EXPECT_EQ(toRejoiner[0]->op, proto::pkt::seat_answers::kOp);
  // Field 7 says whose answers these are; fields 1 to 5 hold the words, blanks included.
  EXPECT_EQ(toRejoiner[0]->data.GetInt(7), 1);
  EXPECT_EQ(toRejoiner[0]->data.GetString(1), r.Word("ara"));
  EXPECT_EQ(toRejoiner[0]->data.GetString(3), "");
  EXPECT_EQ(toRejoiner[1]->data.GetInt(7), 3);
  EXPECT_EQ(toRejoiner[1]->data.GetString(5), r.Word("emen"));
  ASSERT_EQ(toRejoiner[2]->op, proto::pkt::round_state::kOp);
  auto state = proto::DecodeRoundState(toRejoiner[2]->data);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, proto::RoundPhaseCode::kVoting);
  EXPECT_EQ(state->voteStep, 2);
  EXPECT_EQ(state->letter, *r.script.letter());
  EXPECT_EQ(state->elapsedTicks, 2);
  EXPECT_EQ(state->msLeft, 6 * 100 - 250);
  // The first index is the seat's position in the round's list, so 0 is seat 1 and 2 is seat 3;
  // the second is the category. In mine, 1 marks a vote the receiving device cast itself.
  EXPECT_EQ(state->up[0][0], 1);    // its own vote on seat 1's Human
  EXPECT_EQ(state->mine[0][0], 1);  // ... counted as its own
  EXPECT_EQ(state->down[2][0], 1);  // seat 1's vote on its Human while it was away
  EXPECT_EQ(state->mine[2][0], 0);

  // Back, it cannot give other answers or vote again where it voted.
  EXPECT_EQ(r.Packet(3, 10, Round::Words({"x", "y", "z", "w", "v"})), DropKind::kRepeated);
  EXPECT_EQ(r.script.Book(3).answers[4], r.Word("emen"));
  // Its vote in step 1 does not stand in the way of one in step 2: it returned while Animal was
  // being voted and may vote there once.
  EXPECT_EQ(r.Packet(3, 11, Round::Vote(1, 0, "ANIMAL")), DropKind::kNone);
  EXPECT_EQ(r.Packet(3, 11, Round::Vote(1, 1, "ANIMAL")), DropKind::kRepeated);
  EXPECT_EQ(r.script.Book(1).down[1], 1);
  EXPECT_EQ(r.script.Book(1).up[1], 0);
}

// The results and the winners of a round are there for a device coming
// back into the next round of the match.
TEST(RoundScriptRejoin, EarlierRoundsOfTheMatchComeWithTheState) {
  // Both rounds share this object. The first round is destroyed before the second is built, so
  // what the second knows of it can only have come through the history.
  auto history = std::make_shared<MemoryLetterHistory>();
  {
    Round a(FastConfig(), "A", history);
    a.ToVoting({"_ara", "", "", "", ""}, {"", "", "", "", ""});
    for (int step = 1; step <= 5; ++step) {
      a.Step(step);
      a.EndStep();
    }
    a.Packet(1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 10));
    a.Packet(3, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 0));
    ASSERT_EQ(a.ctx.Count(9), 1);
    // Once the winners are out, a rejoiner is told them too.
    auto over = a.script.StateFor(3, a.ctx.now);
    EXPECT_EQ(over.phase, proto::RoundPhaseCode::kOver);
    ASSERT_EQ(over.winners.size(), 2u);
    // Seat 1's one unopposed answer is worth 10. The pairs are user id and points, as in the
    // results packet.
    EXPECT_EQ(over.winners[0], (std::pair<std::string, int>{"u1", 10}));
  }
  // The letter "B" marks a later round of the same match; an "A" here would have wiped the
  // history.
  Round b(FastConfig(), "B", history);
  auto state = b.script.StateFor(1, b.ctx.now);
  ASSERT_EQ(state.earlier.size(), 1u);
  EXPECT_EQ(state.earlier[0].letter, "A");
  EXPECT_EQ(state.earlier[0].points, 10);
  EXPECT_EQ(state.earlier[0].winners.size(), 2u);
  // Seat 3 scored nothing in round "A" and still gets that round in its state.
  EXPECT_TRUE(b.script.StateFor(3, b.ctx.now).earlier.size() == 1u);
}

}  // namespace
}  // namespace qv::round
