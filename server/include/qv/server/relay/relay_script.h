#pragma once
// The relay-side script: peer 0 of every session. One implementation per
// kind of match (the round script runs a round of the word game; EchoScript
// serves tests). The relay calls a script only from its polling thread, one
// call at a time, so a script keeps its state without locks.

#include <cstdint>
#include <string>
#include <vector>

#include "qv/protocol/packet_data.h"

namespace qv::relay {

using proto::DeliveryIntent;
using proto::PacketData;

// What a script decided about a player's packet. kNone: relay it as its
// sender addressed it; anything else: the packet goes no further and the
// relay counts it under its kind.
enum class DropKind : uint8_t {
  kNone = 0,
  // Out of its phase the way an honest device can be: a packet that crossed
  // the script's own on the wire, or a duplicate announcement. Not held
  // against the sender.
  kLate,
  // The fouls, which no device that plays by the rules sends; a peer with
  // too many of them in a match is expelled from it.
  kMalformed,        // lacks a field its meaning needs, or a value out of range
  kOutOfPhase,       // never sent at this point of a round
  kNotItsOwn,        // speaks for another seat: a bot seat, another name, not the host
  kRepeated,         // allowed once and already had
  kSelfVote,         // a vote on the voter's own answer
  kEmptyAnswerVote,  // a vote on an answer that is missing or empty
  kWrongStep,        // a vote for a category that is not being voted on
  kFalseClaim,       // round points other than the script counted
  kAddressed,        // sent to chosen peers where the game sends to everybody
  kCount
};

inline constexpr size_t kDropKinds = static_cast<size_t>(DropKind::kCount);

inline constexpr bool IsFoul(DropKind k) {
  return k != DropKind::kNone && k != DropKind::kLate;
}

// Names for the counters the server prints and serves.
inline const char* DropKindName(DropKind k) {
  switch (k) {
    case DropKind::kNone:
      return "none";
    case DropKind::kLate:
      return "late";
    case DropKind::kMalformed:
      return "malformed";
    case DropKind::kOutOfPhase:
      return "out_of_phase";
    case DropKind::kNotItsOwn:
      return "not_its_own";
    case DropKind::kRepeated:
      return "repeated";
    case DropKind::kSelfVote:
      return "self_vote";
    case DropKind::kEmptyAnswerVote:
      return "empty_answer_vote";
    case DropKind::kWrongStep:
      return "wrong_step";
    case DropKind::kFalseClaim:
      return "false_claim";
    case DropKind::kAddressed:
      return "addressed";
    case DropKind::kCount:
      break;
  }
  return "unknown";
}

// A seat of a match as the backend assigned it.
struct SeatAssignment {
  std::string userId;
  int peerId = 0;  // 1..6
  bool isBot = false;
};

// What a script may do with its session. Valid only during the call it is
// handed to.
class RelayScriptContext {
 public:
  virtual ~RelayScriptContext() = default;
  // Sends a packet from peer 0. Empty targets: every connected player;
  // otherwise exactly the listed players that are connected (0 is ignored:
  // the script does not talk to itself). Packets the codec refuses are
  // dropped and counted.
  virtual void Send(int32_t opCode, DeliveryIntent intent, const PacketData& data,
                    const std::vector<int>& targets) = 0;
  // Ends the session after the current call: every peer is let go once its
  // queued packets have left, and the script is destroyed.
  virtual void EndSession() = 0;
  virtual int64_t NowMs() const = 0;  // the relay clock, ms since 1970 UTC
  virtual const std::string& MatchId() const = 0;
  virtual const std::vector<SeatAssignment>& Seats() const = 0;
  virtual std::vector<int> ConnectedPeers() const = 0;  // ascending ids
};

class RelayScript {
 public:
  virtual ~RelayScript() = default;
  virtual void OnPeerJoined(RelayScriptContext& ctx, int peerId) = 0;
  // The seat is given up: its player left on purpose, its grace ran out, or
  // it never came back. The other peers are told it disconnected.
  virtual void OnPeerLeft(RelayScriptContext& ctx, int peerId) = 0;
  // The seat's connection dropped without a goodbye; the relay holds the
  // seat for its grace and tells the other peers nothing.
  virtual void OnPeerAway(RelayScriptContext& /*ctx*/, int /*peerId*/) {}
  // The seat's player is back on a new connection (after OnPeerAway, or
  // taking over a connection that is still open): whatever the script has
  // sent meanwhile went nowhere.
  virtual void OnPeerRejoined(RelayScriptContext& /*ctx*/, int /*peerId*/) {}
  // Every packet a player sends comes here before it goes anywhere, with
  // the targets its sender chose (empty: everybody; 0 in the list: the
  // script). The answer decides whether the relay passes it on.
  virtual DropKind OnPacket(RelayScriptContext& ctx, int from, int32_t opCode,
                            const PacketData& data, const std::vector<int>& targets) = 0;
  // Called about every tick interval of the relay, with the relay clock,
  // from the relay tick at or after NextTickMs on.
  virtual void OnTick(RelayScriptContext& ctx, int64_t nowMs) = 0;
  // When the script next has something to do on its own if nothing else
  // happens meanwhile, by the relay clock. The relay asks after every call
  // into the script and leaves its OnTick out until then, so a shard of
  // hundreds of sessions touches only the few that are due. nowMs (the
  // default) asks for the next tick. A packet or a peer coming or going
  // reaches the script by its own call, which may then act at once.
  virtual int64_t NextTickMs(int64_t nowMs) const { return nowMs; }
};

// Sends every packet addressed to it back to its sender, same opcode, same
// data, RELIABLE whatever the sender chose (the script is not told).
class EchoScript final : public RelayScript {
 public:
  void OnPeerJoined(RelayScriptContext&, int) override {}
  void OnPeerLeft(RelayScriptContext&, int) override {}
  DropKind OnPacket(RelayScriptContext& ctx, int from, int32_t opCode, const PacketData& data,
                    const std::vector<int>& targets) override {
    if (targets.empty() || targets.front() == 0)
      ctx.Send(opCode, DeliveryIntent::RELIABLE, data, {from});
    return DropKind::kNone;
  }
  void OnTick(RelayScriptContext&, int64_t) override {}
};

}  // namespace qv::relay
