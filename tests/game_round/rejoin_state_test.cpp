// A device that gets its seat back after word entry: its answers count as
// the script holds them. Ours may never have reached it (sent as the relay
// gave the connection up); then they go again while the script still takes
// answers, and count nowhere once it does not. Back after the results of a
// later round, the device still scores that round before it ranks.

#include <gtest/gtest.h>

#include "qv/protocol/match_packets.h"
#include "qv/protocol/round_state.h"
#include "round_world.h"

namespace qv {
namespace {

using proto::RoundPhaseCode;
using test::Ints;
using test::RoundDevice;
using test::ScriptGot;

namespace pkt = proto::pkt;

struct BackCase {
  const char* what;
  RoundPhaseCode phase;
  int voteStep;
  bool scriptHasOurs;  // a 302 for our seat comes before the state
  bool sentAgain;
  NullableString animal;  // our seat's Animal afterwards
  const char* result;     // the round-over text, when the round is over
};

TEST(RejoinState, OurAnswersCountAsTheScriptHoldsThem) {
  const BackCase cases[] = {
      {"back while voting, ours never arrived", RoundPhaseCode::kVoting, 2, false, true, "Ant",
       nullptr},
      {"back after the results, ours never arrived", RoundPhaseCode::kOver, 5, false, false,
       std::nullopt, "You scored 0 points."},
      {"back after the results, ours arrived", RoundPhaseCode::kOver, 5, true, false, "Ant",
       "You scored 10 points."},
  };
  for (const BackCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeRelayHub hub;
    RoundDevice bea{hub, 2};
    ASSERT_TRUE(bea.loaded);
    // Round "B", with round "A"'s record and scoring behind it.
    bea.cm->Round = "B";
    bea.gm->RoundsData.push_back(std::make_shared<Round>(std::string("A")));
    bea.gm->pointsCalculated = true;
    bea.Join({{"u2", "P2", 2}, {"u4", "Dan", 4}});
    hub.Send(200, {});
    hub.Send(100, {});
    test::Run({&bea}, 0.05);
    hub.Send(pkt::letter::kOp, Ints({{pkt::letter::kLanguage, 0}, {pkt::letter::kIndex, 0}}));
    test::Run({&bea}, 0.05);
    ASSERT_TRUE(bea.world->AdvanceUntil([&] { return bea.gm->SpinningCompleteBool; }, 20));
    test::Run({&bea}, 0.1);
    hub.Send(pkt::word_entry_start::kOp, {});
    test::Run({&bea}, 0.05);
    ASSERT_TRUE(bea.world->Type("Round2IFs/Animal", "Ant"));
    hub.Send(pkt::word_entry_over::kOp, {});
    test::Run({&bea}, 0.05);
    ASSERT_EQ(ScriptGot(hub, pkt::answers::kOp, 2).size(), 1u);

    // The relay had given the connection up: the seat comes back.
    hub.Drop(2);
    test::Run({&bea}, 1);
    ASSERT_TRUE(bea.sm->awaitingRoundState) << "rejoined";
    if (c.scriptHasOurs) {
      PacketData ours;
      ours.SetString(pkt::answers::AnswerField(1), "Ant").SetInt(pkt::seat_answers::kPeer, 2);
      hub.Send(pkt::seat_answers::kOp, ours, {2});
    }
    proto::RoundState state;
    state.phase = c.phase;
    state.voteStep = c.voteStep;
    state.letter = 0;
    if (c.phase == RoundPhaseCode::kOver)
      state.winners = {{"u4", 30}};
    hub.Send(pkt::round_state::kOp, proto::EncodeRoundState(state), {2});
    test::Run({&bea}, 15);

    EXPECT_EQ(ScriptGot(hub, pkt::answers::kOp, 2).size(), c.sentAgain ? 2u : 1u);
    const auto& seat = bea.gm->RoundsData.back()->PlayersData[1];
    EXPECT_EQ(seat->Animal, c.animal);
    if (c.result) {
      EXPECT_EQ(bea.gm->RoundResultText->GetText().rfind(c.result, 0), 0u)
          << bea.gm->RoundResultText->GetText();
      EXPECT_EQ(bea.gm->totalPoints, seat->Points);
    }
  }
}

}  // namespace
}  // namespace qv
