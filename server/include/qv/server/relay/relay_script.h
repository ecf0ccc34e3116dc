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
  virtual void OnPeerLeft(RelayScriptContext& ctx, int peerId) = 0;
  virtual void OnPacket(RelayScriptContext& ctx, int from, int32_t opCode,
                        const PacketData& data) = 0;
  // Called about every tick interval of the relay, with the relay clock.
  virtual void OnTick(RelayScriptContext& ctx, int64_t nowMs) = 0;
};

// Sends every packet it receives back to its sender, same opcode, same data,
// same intent as the relay saw it (RELIABLE: the script cannot know).
class EchoScript final : public RelayScript {
 public:
  void OnPeerJoined(RelayScriptContext&, int) override {}
  void OnPeerLeft(RelayScriptContext&, int) override {}
  void OnPacket(RelayScriptContext& ctx, int from, int32_t opCode,
                const PacketData& data) override {
    ctx.Send(opCode, DeliveryIntent::RELIABLE, data, {from});
  }
  void OnTick(RelayScriptContext&, int64_t) override {}
};

}  // namespace qv::relay
