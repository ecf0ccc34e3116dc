// The relay codec: what goes in comes out, and nothing malformed gets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/protocol/relay_codec.h"

namespace qv::proto {
namespace {

// Failures here are recorded without stopping the test, so the caller still gets a message to
// compare.
RelayMessage RoundTrip(const RelayMessage& in) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(EncodeMessage(in, bytes));
  RelayMessage out;
  EXPECT_TRUE(DecodeMessage(bytes, out));
  return out;
}

TEST(RelayCodec, PacketRoundTripsEveryFieldTypeAndExtreme) {
  RelayPacket p;
  // The smallest 32-bit value, built in two steps because 2147483648 doesn't fit an int before the
  // minus is applied.
  p.opCode = -2147483647 - 1;
  p.sender = 6;
  p.intent = DeliveryIntent::UNRELIABLE;
  p.targets = {0, 2, 6};
  // Uses each field index from 1 to 7 once, with one text at exactly the longest allowed length.
  p.data.SetInt(1, -1)
      .SetLong(2, INT64_MIN)
      .SetString(3, "")
      .SetString(4, "\xd8\xa3\xd8\xb3\xd8\xaf")  // Arabic as typed
      .SetInt(5, INT32_MAX)
      .SetLong(6, INT64_MAX)
      .SetString(7, std::string(kMaxTextBytes, 'x'));
  EXPECT_EQ(RoundTrip(p), RelayMessage(p));

  RelayPacket empty;  // packet 5 carries no fields and goes to everyone
  empty.opCode = 5;
  EXPECT_EQ(RoundTrip(empty), RelayMessage(empty));
}

TEST(RelayCodec, ControlMessagesRoundTrip) {
  // Tokens are tried empty and at exactly kMaxTokenBytes; one byte more is refused further down.
  // Joined{1, {2, 3, 4, 5, 6}} is the fullest list, as a peer may not list itself.
  const std::vector<RelayMessage> cases = {
      JoinRequest{kRelayProtocolVersion, "abc.def-_"},
      JoinRequest{kRelayProtocolVersion, ""},
      JoinRequest{kRelayProtocolVersion, std::string(kMaxTokenBytes, 't')},
      Joined{3, {}},
      Joined{1, {2, 3, 4, 5, 6}},
      PeerConnected{6},
      PeerDisconnected{1},
      Refused{RefuseReason::kBadToken},
      Refused{RefuseReason::kSessionEnded},
      Refused{RefuseReason::kFlooding},
      SlowDown{200},
      Pace{12},
      Pace{0},
  };
  for (const auto& m : cases)
    EXPECT_EQ(RoundTrip(m), m) << "kind " << m.index();
}

TEST(RelayCodec, EncoderRefusesWhatTheDecoderWouldReject) {
  // The packet is otherwise legal, so only the index can cause the refusal.
  auto withField = [](int index) {
    RelayPacket p;
    p.data.SetInt(index, 1);
    return p;
  };
  RelayPacket longText;
  longText.data.SetString(1, std::string(kMaxTextBytes + 1, 'x'));
  RelayPacket badUtf8;
  badUtf8.data.SetString(1, "\xc0\xaf");
  RelayPacket tooManyTargets;
  // Ids run from 0 to 6, so eight targets can't avoid a repeat.
  tooManyTargets.targets = {0, 1, 2, 3, 4, 5, 6, 6};
  RelayPacket repeatedTarget;
  repeatedTarget.targets = {2, 2};
  RelayPacket targetOutOfRange;
  targetOutOfRange.targets = {7};
  // Seven texts of 1 KiB make 7168 bytes before any overhead, against a limit of 4 KiB.
  RelayPacket tooBig;  // every field legal, the whole too large
  for (int i = 1; i <= 7; ++i)
    tooBig.data.SetString(i, std::string(kMaxTextBytes, 'y'));

  const std::vector<std::pair<const char*, RelayMessage>> cases = {
      {"field index 0", withField(0)},
      {"field index 8", withField(8)},
      {"text over 1 KiB", longText},
      {"text not UTF-8", badUtf8},
      {"eight targets", tooManyTargets},
      {"repeated target", repeatedTarget},
      {"target 7", targetOutOfRange},
      {"whole over 4 KiB", tooBig},
      {"token too long", JoinRequest{1, std::string(kMaxTokenBytes + 1, 't')}},
      {"joined as peer 0", Joined{0, {}}},
      {"joined lists itself", Joined{2, {2}}},
      {"peer 7 connected", PeerConnected{7}},
  };
  for (const auto& [name, m] : cases) {
    // Starts with bytes in it to show that a refused encode empties the buffer, so a caller can't
    // send what was left from before.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(EncodeMessage(m, out)) << name;
    EXPECT_TRUE(out.empty()) << name;
  }
}

// A valid packet to mutate: opcode 11, sender 0, reliable, targets {0},
// int 1 = 2, text 3 = "AB".
std::vector<uint8_t> ValidPacket() {
  // Byte 0 is the kind, 1 to 4 the opcode with its low byte first, 5 the sender, 6 the intent, 7
  // the target count, 8 the target and 9 the field count. The int field has its index at 10, type
  // at 11 and value at 12 to 15; the text field has its index at 16, type at 17, length at 18 and
  // 19 and its letters at 20 and 21. The cases below use these offsets, so a change of layout must
  // move them too.
  return {16, 11, 0, 0, 0, 0, 0, 1, 0, 2, 1, 1, 2, 0, 0, 0, 3, 3, 2, 0, 'A', 'B'};
}

TEST(RelayCodec, DecoderRejectsMalformedInput) {
  RelayMessage probe;
  // The unchanged packet must decode first, or the refusals below would prove nothing about the
  // byte that was changed.
  ASSERT_TRUE(DecodeMessage(ValidPacket(), probe));

  auto patched = [](size_t at, uint8_t v) {
    auto b = ValidPacket();
    b[at] = v;
    return b;
  };
  // Keeps the first bytes only: cut(13) leaves one of the int's four bytes, and cut(21) leaves "A"
  // where the length promises two letters.
  auto cut = [](size_t keep) {
    auto b = ValidPacket();
    b.resize(keep);
    return b;
  };
  auto plus = [](std::vector<uint8_t> extra) {
    auto b = ValidPacket();
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  // Patching byte 16 to 1 repeats the first field's index, so indexes must rise strictly. The
  // short messages are written by hand: {2, 1, 3, 2} announces three present peers but carries one
  // id, and the length bytes 0x01, 0x02 announce a token of 513 bytes.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"unknown kind", {99}},
      {"sender 7", patched(5, 7)},
      {"intent 2", patched(6, 2)},
      {"eight targets", patched(7, 8)},
      {"target 7", patched(8, 7)},
      {"field count 8", patched(9, 8)},
      {"field index 0", patched(10, 0)},
      {"field index 8", patched(10, 8)},
      {"unknown field type", patched(11, 9)},
      {"fields out of order", patched(16, 1)},
      {"text longer than the packet", patched(18, 200)},
      {"text not UTF-8", patched(20, 0xff)},
      {"cut inside the opcode", cut(3)},
      {"cut inside an int", cut(13)},
      {"cut inside a text", cut(21)},
      {"trailing byte", plus({0})},
      {"over 4 KiB", std::vector<uint8_t>(kMaxMessageBytes + 1, 16)},
      {"join cut in the token", {1, 1, 5, 0, 'a', 'b'}},
      {"join token over the limit", {1, 1, 0x01, 0x02}},
      {"joined peer 0", {2, 0, 0}},
      {"joined lists itself", {2, 3, 1, 3}},
      {"joined ids repeated", {2, 1, 2, 4, 4}},
      {"joined count beyond the ids", {2, 1, 3, 2}},
      {"peer connected 9", {3, 9}},
      {"peer disconnected missing id", {4}},
      {"refused with unknown reason", {5, 0}},
      {"refused with unknown reason 200", {5, 200}},
  };
  for (const auto& [name, bytes] : cases) {
    RelayMessage out;
    EXPECT_FALSE(DecodeMessage(bytes, out)) << name;
  }
}

}  // namespace
}  // namespace qv::proto
