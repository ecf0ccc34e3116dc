// The state packet a rejoined device gets: what goes in comes out, it always
// fits in one relay message, and a device takes a state whole or not at all.
#include <gtest/gtest.h>

#include <string>

#include "qv/protocol/relay_codec.h"
#include "qv/protocol/round_state.h"

namespace qv::proto {
namespace {

// AnythingMalformedIsRefusedWhole searches the encoded form of these values for exact snippets
// such as ["u-1",45]. Change a vote, a winner or an earlier round here and those snippets must
// change with it.
RoundState Sample() {
  RoundState s;
  s.phase = RoundPhaseCode::kVoting;
  s.voteStep = 3;
  s.letter = 27;
  s.language = 1;
  s.elapsedTicks = 4;
  s.msLeft = 1750;
  s.up[0][2] = 3;
  s.down[5][4] = 6;
  s.mine[1][0] = 1;
  s.winners = {{"u-1", 45}};
  s.earlier = {{"A", 35, {{"u-1", 40}, {"u-2", 35}, {"u-3", 20}}}};
  return s;
}

// Wraps the fields in a reliable relay packet and passes on the encoder's verdict; the bytes
// themselves are dropped.
bool FitsInAMessage(const PacketData& d) {
  std::vector<uint8_t> bytes;
  return EncodeMessage(RelayPacket{pkt::round_state::kOp, 0, DeliveryIntent::RELIABLE, {}, d},
                       bytes);
}

TEST(RoundState, WhatGoesInComesOut) {
  const RoundState s = Sample();
  PacketData d = EncodeRoundState(s);
  EXPECT_TRUE(FitsInAMessage(d));
  // A refused decode compares unequal to any state, so this line also catches a good packet being
  // turned away.
  EXPECT_EQ(DecodeRoundState(d), s);
  EXPECT_EQ(DecodeRoundState(EncodeRoundState(RoundState{})), RoundState{});
}

TEST(RoundState, EarlierRoundsGiveWayBeforeTheStateOutgrowsAField) {
  RoundState s = Sample();
  // Three such names make 900 bytes a round, 1800 for the two rounds below. Only the first round
  // listed has to survive; the test leaves open whether the second does.
  const std::string longName(300, 'n');
  s.earlier = {{"A", 30, {{longName, 40}, {longName, 35}, {longName, 20}}},
               {"B", 25, {{longName, 40}, {longName, 35}, {longName, 20}}}};
  PacketData d = EncodeRoundState(s);
  ASSERT_TRUE(FitsInAMessage(d));
  auto back = DecodeRoundState(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->up, s.up);  // the votes always go
  ASSERT_FALSE(back->earlier.empty());
  EXPECT_EQ(back->earlier[0].points, 30);
}

TEST(RoundState, AnythingMalformedIsRefusedWhole) {
  const PacketData good = EncodeRoundState(Sample());
  const std::string text = *good.GetString(7);
  // Each case starts from a copy of the good packet and changes one field, so a refusal can only
  // come from that change. The value's type picks the setter: text must arrive as std::string,
  // since a plain literal would go to SetInt.
  auto with = [&](int index, auto value) {
    PacketData d = good;
    if constexpr (std::is_same_v<decltype(value), std::string>)
      d.SetString(index, value);
    else
      d.SetInt(index, value);
    return d;
  };
  // Swaps the first match only. If the snippet is absent, find gives npos and replace throws, so a
  // stale snippet fails the test instead of passing unnoticed.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return with(7, t);
  };
  const std::vector<std::pair<const char*, PacketData>> cases = {
      {"no fields", PacketData{}},
      {"phase 7", with(1, 7)},
      {"vote step 6", with(2, 6)},
      {"letter 28", with(3, 28)},
      {"negative ticks", with(5, -1)},
      {"text is an int", with(7, 1)},
      {"text is not JSON", with(7, std::string("{votes"))},
      {"votes missing", with(7, std::string("{}"))},
      {"seven votes on one answer", replaced("[3,", "[7,")},
      {"mine 2", replaced("[0,0,1]", "[0,0,2]")},
      {"earlier round C", replaced("\"A\"", "\"C\"")},
      {"winner without points", replaced("[\"u-1\",45]", "[\"u-1\"]")},
  };
  for (const auto& [name, d] : cases)
    EXPECT_FALSE(DecodeRoundState(d)) << name;
}

}  // namespace
}  // namespace qv::proto
