#pragma once
// What the round script tells a device that comes back into a running round
// (a rejoin): where the round is, every vote counted so far and the match's
// earlier rounds, so that the device shows what the others show and scores
// the round as they do. The answers relayed so far come in their own
// packets (one per seat), since six seats' words do not fit in one message.
// Written down in docs/relay-protocol.md.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/protocol/match_packets.h"
#include "qv/protocol/packet_data.h"

namespace qv::proto {

// Packets 300 (the state, to the rejoined device alone), 301 (a seat's
// status, to every device) and 302 (one seat's answers, to the rejoined
// device before the state) are laid out in match_packets.h.

inline constexpr int kStateSeats = 6;
inline constexpr int kStateCategories = kCategoryCount;

enum class RoundPhaseCode : int32_t {
  kStarting = 0,      // waiting for players, roll call
  kLetter = 1,        // the letter asked for, given, the wheels turning
  kWordEntry = 2,     // typing
  kBetweenVotes = 3,  // word entry or a vote step over, the next step not begun
  kVoting = 4,        // a vote step running
  kResults = 5,       // the last step over, points being reported
  kOver = 6,          // the winners sent
};

struct EarlierRound {
  std::string letter;                                // "A" or "B"
  int points = 0;                                    // the rejoiner's own points in it
  std::vector<std::pair<std::string, int>> winners;  // as packet 9 sent them
  bool operator==(const EarlierRound&) const = default;
};

struct RoundState {
  RoundPhaseCode phase = RoundPhaseCode::kStarting;
  int voteStep = 0;      // the step running, or the last one over (0..5)
  int letter = -1;       // letter index, -1 before the letter
  int language = 0;      // the letter's language code
  int elapsedTicks = 0;  // n of the last clock packet of the running phase
  int32_t msLeft = -1;   // left in the running phase by the script's clock; -1: no clock
  // Votes counted on each seat's answer (index: peer id - 1, category).
  std::array<std::array<int, kStateCategories>, kStateSeats> up{}, down{};
  // 1 where the rejoiner's own vote on a seat's answer was counted.
  std::array<std::array<int, kStateCategories>, kStateSeats> mine{};
  // The round's winners once sent (phase kOver), as packet 9 sent them.
  std::vector<std::pair<std::string, int>> winners;
  std::vector<EarlierRound> earlier;  // the match's rounds before this one
  bool operator==(const RoundState&) const = default;
};

// ints 1..6 as the fields above, text 7 the votes, winners and earlier
// rounds as JSON. Names past what fits are left out of the earlier rounds
// (never the votes): the packet stays within the relay's limits.
PacketData EncodeRoundState(const RoundState& state);
// Nothing when a field is missing or out of range, or the text is not the
// JSON it should be: a device applies a state whole or not at all.
std::optional<RoundState> DecodeRoundState(const PacketData& data);

}  // namespace qv::proto
