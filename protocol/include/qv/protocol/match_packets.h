#pragma once
// The numbered match packets that devices and the relay-side round script
// exchange, one namespace per packet: its op code (kOp) and the indices of
// its fields. Every sender and every reader takes the numbers from here;
// docs/relay-protocol.md lists them with their meaning. The values are the
// wire format, so they never change once shipped.

#include <cstdint>

#include "qv/protocol/categories.h"

namespace qv::proto::pkt {

// Every device to the script: asks for the round's letter.
namespace letter_request {
inline constexpr int32_t kOp = 1;
inline constexpr int kLanguage = 1;  // int: 0 English, 1 Arabic, -1 neither
}  // namespace letter_request

// Script to all: the round's letter.
namespace letter {
inline constexpr int32_t kOp = 2;
inline constexpr int kLanguage = 1;  // int: the request's language code
inline constexpr int kIndex = 2;     // int: 0-based index in that language's table
}  // namespace letter

// Every device to the script: its letter spinner has stopped.
namespace spinner_stopped {
inline constexpr int32_t kOp = 3;
inline constexpr int kMark = 1;  // int: always 1
}  // namespace spinner_stopped

// One device to the script: its player pressed stop.
namespace stop_pressed {
inline constexpr int32_t kOp = 4;
inline constexpr int kMark = 1;  // int: always 1
}  // namespace stop_pressed

// Script to all, no fields: word entry is over.
namespace word_entry_over {
inline constexpr int32_t kOp = 5;
}

// Every device to the script: it has begun a vote step.
namespace vote_step_begun {
inline constexpr int32_t kOp = 6;
inline constexpr int kStep = 1;  // int: 1 to kCategoryCount
}  // namespace vote_step_begun

// Script to all, no fields: the vote step's time is over.
namespace vote_step_over {
inline constexpr int32_t kOp = 7;
}

// Every device to the script: the local player's points of the round.
namespace round_points {
inline constexpr int32_t kOp = 8;
inline constexpr int kName = 1;    // string: the player's name (user id)
inline constexpr int kPoints = 2;  // int
}  // namespace round_points

// Script to all: the round's best human results, entry i (0-based) in string
// kName + i and int kPoints + i.
namespace winners {
inline constexpr int32_t kOp = 9;
inline constexpr int kMaxEntries = 3;
inline constexpr int kName = 1;    // strings 1 to 3
inline constexpr int kPoints = 4;  // ints 4 to 6
inline constexpr int kCount = 7;   // int: entries, 0 to kMaxEntries
constexpr int NameField(int entry) {
  return kName + entry;
}
constexpr int PointsField(int entry) {
  return kPoints + entry;
}
}  // namespace winners

// Every device to all: the local player's answers, category c (0-based, in
// the order of kCategories) in string AnswerField(c). Packets 13 to 22 and
// 302 carry answers the same way.
namespace answers {
inline constexpr int32_t kOp = 10;
inline constexpr int kFirst = 1;
constexpr int AnswerField(int category) {
  return kFirst + category;
}
}  // namespace answers

// One device to all (or the script for a bot): one vote.
namespace vote {
inline constexpr int32_t kOp = 11;
inline constexpr int kTarget = 1;    // int: peer id of the seat voted on
inline constexpr int kValue = 2;     // int: 1 true, 0 false
inline constexpr int kCategory = 3;  // string: the category's header key
inline constexpr int kBotVoter = 4;  // int, from the script only: the bot that voted
}  // namespace vote

// Script to all, no fields: the vote step's waiting indicator goes away.
namespace votes_open {
inline constexpr int32_t kOp = 12;
}

// Host device to the script (kHostOp + k) and script to all (kOp + k): bot
// k's answers (k is the bot's position among the match's bots, 0 to
// kMaxBots - 1), laid out as in packet 10.
namespace bot_answers {
inline constexpr int kMaxBots = 5;
inline constexpr int32_t kHostOp = 13;
inline constexpr int32_t kOp = 18;
constexpr int32_t HostOp(int bot) {
  return kHostOp + bot;
}
constexpr int32_t Op(int bot) {
  return kOp + bot;
}
constexpr bool IsHostOp(int32_t op) {
  return op >= kHostOp && op < kHostOp + kMaxBots;
}
constexpr bool IsOp(int32_t op) {
  return op >= kOp && op < kOp + kMaxBots;
}
// The bot a packet of either range is for.
constexpr int BotOf(int32_t op) {
  return IsHostOp(op) ? op - kHostOp : op - kOp;
}
}  // namespace bot_answers

// Script to all, no fields: start the game.
namespace game_start {
inline constexpr int32_t kOp = 100;
}

// Device to the script (UNRELIABLE, to the script alone) and the script's
// answer to that device.
namespace time_stamp {
inline constexpr int32_t kOp = 101;
inline constexpr int kDeviceClock = 1;  // long: ms since 1970, as the device sent it
inline constexpr int kScriptClock = 2;  // long, in the answer: the script's clock
}  // namespace time_stamp

// Script to all, once a second in a timed phase.
namespace clock_tick {
inline constexpr int32_t kOp = 102;
inline constexpr int kScriptClock = 1;  // long: ms since 1970
inline constexpr int kElapsed = 2;      // int: whole seconds into the phase
}  // namespace clock_tick

// Script to all, no fields: word entry begins.
namespace word_entry_start {
inline constexpr int32_t kOp = 103;
}

// Script to all, no fields: the roll call before the game starts.
namespace roll_call {
inline constexpr int32_t kOp = 200;
}

// Every device to the script: its answer to the roll call.
namespace human_count {
inline constexpr int32_t kOp = 201;
inline constexpr int kCount = 1;  // int: players whose name is not a bot's
}  // namespace human_count

// Script to the rejoined device alone: the round's state (round_state.h).
namespace round_state {
inline constexpr int32_t kOp = 300;
inline constexpr int kPhase = 1;         // int: RoundPhaseCode
inline constexpr int kVoteStep = 2;      // int: 0 to kCategoryCount
inline constexpr int kLetter = 3;        // int: letter index, -1 before the letter
inline constexpr int kLanguage = 4;      // int: the letter's language code
inline constexpr int kElapsedTicks = 5;  // int: n of the running phase's last tick
inline constexpr int kMsLeft = 6;        // int: -1 without a clock
inline constexpr int kText = 7;          // string: JSON of votes, winners, earlier rounds
}  // namespace round_state

// Script to every device: a seat's player is reconnecting, or back.
namespace seat_status {
inline constexpr int32_t kOp = 301;
inline constexpr int kPeer = 1;  // int: the seat's peer id
inline constexpr int kAway = 2;  // int: 1 reconnecting, 0 back
}  // namespace seat_status

// Script to the rejoined device alone: one seat's answers as relayed, laid
// out as in packet 10, and the seat.
namespace seat_answers {
inline constexpr int32_t kOp = 302;
inline constexpr int kPeer = 7;  // int: the seat's peer id
}  // namespace seat_answers

// A leaving device to the script: its player leaves the match.
namespace leaving {
inline constexpr int32_t kOp = 400;
inline constexpr int kMatchRound = 1;  // string: the match group, may be empty
}  // namespace leaving

// Answers use the fields before the seat of packet 302 and fit one packet.
static_assert(answers::AnswerField(kCategoryCount - 1) < seat_answers::kPeer);
static_assert(bot_answers::kHostOp + bot_answers::kMaxBots <= bot_answers::kOp);

}  // namespace qv::proto::pkt
