#include "qv/server/round/round_script.h"

#include <gtest/gtest.h>

namespace qv::round {
namespace {

using proto::DeliveryIntent;
using proto::PacketData;

struct Sent {
  int32_t op;
  DeliveryIntent intent;
  PacketData data;
  std::vector<int> targets;
};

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

RoundConfig FastConfig() {
  RoundConfig c;
  c.tickMs = 100;
  return c;
}

// Two people (peers 1 and 3) and a bot (peer 2). Peer 3 is the host: the last
// person of the list.
std::vector<RoundSeat> Seats() {
  return {{"u1", "Guest 1", 1, false}, {"b2", "botA02", 2, true}, {"u3", "Guest 3", 3, false}};
}

struct Round {
  explicit Round(RoundConfig config = FastConfig(), std::string letter = "A",
                 std::shared_ptr<LetterHistory> history = nullptr)
      : script(Seats(), letter, config, history, 7) {}

  void Packet(int from, int32_t op, PacketData data = {}) { script.OnPacket(ctx, from, op, data); }
  void Tick(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 10) {
      ctx.now += 10;
      script.OnTick(ctx, ctx.now);
    }
  }
  void ToLetter() {
    script.OnPeerJoined(ctx, 1);
    script.OnPeerJoined(ctx, 3);
    Packet(1, 201, PacketData().SetInt(1, 2));
    Packet(3, 201, PacketData().SetInt(1, 2));
  }
  void ToWordEntry() {
    ToLetter();
    Packet(1, 1, PacketData().SetInt(1, 0));
    Packet(3, 1, PacketData().SetInt(1, 0));
    Packet(1, 3, PacketData().SetInt(1, 1));
    Packet(3, 3, PacketData().SetInt(1, 1));
  }

  FakeContext ctx;
  RoundScript script;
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
  EXPECT_EQ(letter->data.GetInt(1), 0);
  ASSERT_TRUE(letter->data.GetInt(2));
  EXPECT_GE(*letter->data.GetInt(2), 0);
  EXPECT_LT(*letter->data.GetInt(2), 26);

  // The host's bot words go to everybody as 18 + k.
  PacketData words;
  for (int i = 1; i <= 5; ++i)
    words.SetString(i, "w" + std::to_string(i));
  r.Packet(3, 13, words);
  ASSERT_EQ(r.ctx.Count(18), 1);
  EXPECT_EQ(r.ctx.Last(18)->data, words);
  EXPECT_TRUE(r.ctx.Last(18)->targets.empty());

  r.Packet(1, 3, PacketData().SetInt(1, 1));
  EXPECT_EQ(r.ctx.Count(103), 0) << "word entry waits for every wheel";
  r.Packet(3, 3, PacketData().SetInt(1, 1));
  EXPECT_EQ(r.ctx.Count(103), 1);

  r.Tick(41 * 100);
  EXPECT_EQ(r.ctx.Count(102), 41);
  EXPECT_EQ(r.ctx.Last(102)->data.GetInt(2), 41);
  EXPECT_EQ(r.ctx.Count(5), 1);
  EXPECT_EQ(r.ctx.sent.back().op, 5) << "the last tick comes before the end of typing";

  for (int step = 1; step <= 5; ++step) {
    r.Packet(1, 6, PacketData().SetInt(1, step));
    r.Packet(3, 6, PacketData().SetInt(1, step));
    EXPECT_EQ(r.ctx.Count(12), step) << "one 12 per step however many devices announce it";
    r.Tick(6 * 100);
    EXPECT_EQ(r.ctx.Count(7), step);
  }
  EXPECT_EQ(r.script.phase(), RoundScript::Phase::kResults);

  r.Packet(1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 30));
  EXPECT_EQ(r.ctx.Count(9), 0);
  r.Packet(3, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 45));
  ASSERT_EQ(r.ctx.Count(9), 1);
  auto& results = r.ctx.Last(9)->data;
  EXPECT_EQ(results.GetInt(7), 2);
  EXPECT_EQ(results.GetString(1), "Guest 3");
  EXPECT_EQ(results.GetInt(4), 45);
  EXPECT_EQ(results.GetString(2), "Guest 1");
  EXPECT_EQ(results.GetInt(5), 30);
  EXPECT_FALSE(results.Has(3));
}

TEST(RoundScript, StopEndsWordEntryAtOnceButOnlyDuringWordEntry) {
  Round r;
  r.ToLetter();
  r.Packet(1, 4, PacketData().SetInt(1, 1));
  EXPECT_EQ(r.ctx.Count(5), 0);
  r.Packet(1, 1, PacketData().SetInt(1, 1));
  r.Packet(3, 1, PacketData().SetInt(1, 1));
  r.Packet(1, 3, PacketData().SetInt(1, 1));
  r.Packet(3, 3, PacketData().SetInt(1, 1));
  r.Tick(350);
  r.Packet(1, 4, PacketData().SetInt(1, 1));
  EXPECT_EQ(r.ctx.Count(5), 1);
  EXPECT_EQ(r.ctx.Count(102), 3);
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
  r.Packet(1, 1, PacketData().SetInt(1, 0));
  EXPECT_EQ(r.ctx.Count(2), 1) << "a short gather before answering";
  r.Tick(300);
  ASSERT_EQ(r.ctx.Count(2), 2);
  EXPECT_NE(*r.ctx.Last(2)->data.GetInt(2), first);
}

TEST(RoundScript, LettersOfEarlierRoundsOfTheMatchAreNotOfferedAgain) {
  auto history = std::make_shared<MemoryLetterHistory>();
  for (int i = 0; i < 26; ++i)
    if (i != 9)
      history->Record("u1", 0, i);
  Round r(FastConfig(), "B", history);
  r.ToLetter();
  r.Packet(1, 1, PacketData().SetInt(1, 0));
  r.Packet(3, 1, PacketData().SetInt(1, 0));
  EXPECT_EQ(r.ctx.Last(2)->data.GetInt(2), 9);
  EXPECT_TRUE(history->Played("u3", 0).count(9)) << "the letter is remembered for the next round";

  // A new match (round "A") starts from a clean slate.
  Round fresh(FastConfig(), "A", history);
  EXPECT_TRUE(history->Played("u1", 0).empty());
}

TEST(RoundScript, NobodyStallsTheRound) {
  RoundConfig config = FastConfig();
  Round r(config);
  // Only one person turns up.
  r.script.OnPeerJoined(r.ctx, 1);
  r.Tick(config.joinTimeoutMs);
  EXPECT_EQ(r.ctx.Count(200), 1);
  // Nobody answers the roll call.
  r.Tick(config.rollCallTimeoutMs);
  EXPECT_EQ(r.ctx.Count(100), 1);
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
  // Nobody reports points: the results go out empty after the limit.
  r.Tick(config.resultsTimeoutMs);
  ASSERT_EQ(r.ctx.Count(9), 1);
  EXPECT_EQ(r.ctx.Last(9)->data.GetInt(7), 0);
  r.Tick(config.endGraceMs);
  EXPECT_TRUE(r.ctx.ended);
}

TEST(RoundScript, APlayerLeavingDuringVotingDoesNotHoldUpTheResults) {
  Round r;
  r.ToWordEntry();
  r.Packet(1, 4, PacketData().SetInt(1, 1));
  for (int step = 1; step <= 5; ++step) {
    r.Packet(3, 6, PacketData().SetInt(1, step));
    if (step == 2) {
      r.Packet(1, 400, PacketData().SetString(1, "A0"));
      r.script.OnPeerLeft(r.ctx, 1);
    }
    r.Tick(600);
  }
  r.Packet(3, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 20));
  ASSERT_EQ(r.ctx.Count(9), 1) << "the results wait only for the players still there";
  EXPECT_EQ(r.ctx.Last(9)->data.GetInt(7), 1);
}

TEST(RoundScript, PacketsADeviceMayNotSendChangeNothing) {
  Round r;
  r.ToWordEntry();
  int ignoredBefore = r.script.stats().ignoredPackets;
  struct Case {
    const char* what;
    int from;
    int32_t op;
    PacketData data;
  };
  PacketData words;
  for (int i = 1; i <= 5; ++i)
    words.SetString(i, "x");
  std::vector<Case> cases = {
      {"a letter packet from a device", 1, 2, PacketData().SetInt(1, 0).SetInt(2, 3)},
      {"bot words from a device that is not the host", 1, 13, words},
      {"bot words for a bot position beyond the bots", 3, 14, words},
      {"the start of a vote step during word entry", 1, 6, PacketData().SetInt(1, 1)},
      {"round points during word entry", 1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 10)},
      {"a packet from the bot's seat", 2, 4, PacketData().SetInt(1, 1)},
      {"an unknown opcode", 1, 999, PacketData()},
  };
  size_t sentBefore = r.ctx.sent.size();
  for (auto& c : cases)
    r.Packet(c.from, c.op, c.data);
  EXPECT_EQ(r.ctx.sent.size(), sentBefore);
  EXPECT_EQ(r.script.stats().ignoredPackets - ignoredBefore, static_cast<int>(cases.size()));
  EXPECT_EQ(r.script.phase(), RoundScript::Phase::kWordEntry);

  // Round points: only one's own name, once, and a possible score.
  r.Packet(1, 4, PacketData().SetInt(1, 1));
  for (int step = 1; step <= 5; ++step) {
    r.Packet(1, 6, PacketData().SetInt(1, step));
    r.Tick(600);
  }
  r.Packet(1, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 50));
  r.Packet(1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 51));
  r.Packet(1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 10));
  r.Packet(1, 8, PacketData().SetString(1, "Guest 1").SetInt(2, 40));
  r.Packet(3, 8, PacketData().SetString(1, "Guest 3").SetInt(2, 5));
  ASSERT_EQ(r.ctx.Count(9), 1);
  EXPECT_EQ(r.ctx.Last(9)->data.GetString(1), "Guest 1");
  EXPECT_EQ(r.ctx.Last(9)->data.GetInt(4), 10);
}

TEST(RoundScript, TimeStampsAreAnsweredToTheSenderAlone) {
  Round r;
  r.ToLetter();
  r.Packet(1, 101, PacketData().SetLong(1, 123456789));
  auto* answer = r.ctx.Last(101);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->targets, std::vector<int>{1});
  EXPECT_EQ(answer->intent, DeliveryIntent::UNRELIABLE);
  EXPECT_EQ(answer->data.GetLong(1), 123456789);
  EXPECT_EQ(answer->data.GetLong(2), r.ctx.now);
  r.Packet(1, 101, PacketData().SetInt(1, 5));
  EXPECT_EQ(r.ctx.Count(101), 1) << "a stamp of the wrong type is dropped";
}

}  // namespace
}  // namespace qv::round
