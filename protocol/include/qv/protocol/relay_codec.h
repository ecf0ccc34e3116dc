#pragma once
// Binary encoding of everything that travels between a relay client and the
// relay: the join handshake, the relay's control messages and the numbered
// match packets. The layout is written down in docs/relay-protocol.md.
//
// The decoder is total: any byte string either decodes to one message or is
// rejected, and it never reads past the end of its input. The encoder refuses
// to produce what the decoder would reject, so a sender learns about an
// oversized packet before it leaves the device.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qv/protocol/packet_data.h"

namespace qv::proto {

// Limits shared by both ends. A peer that breaks one is talking to us with a
// broken or hostile client, so the relay drops the message instead of trying
// to make sense of it.
inline constexpr uint8_t kRelayProtocolVersion = 1;
inline constexpr int kMinFieldIndex = 1;
inline constexpr int kMaxFieldIndex = 7;
inline constexpr size_t kMaxFields = 7;
inline constexpr size_t kMaxTextBytes = 1024;
inline constexpr size_t kMaxMessageBytes = 4096;
inline constexpr size_t kMaxTargets = 7;
inline constexpr int kMaxPeerId = 6;  // 0 is the relay-side script, 1..6 the players
inline constexpr size_t kMaxTokenBytes = 512;

// ENet channels: one reliable-ordered, one unreliable.
inline constexpr uint8_t kReliableChannel = 0;
inline constexpr uint8_t kUnreliableChannel = 1;
inline constexpr size_t kChannelCount = 2;

enum class MessageKind : uint8_t {
  kJoin = 1,
  kJoined = 2,
  kPeerConnected = 3,
  kPeerDisconnected = 4,
  kRefused = 5,
  kSlowDown = 6,
  kPace = 7,
  kPacket = 16,
};

enum class FieldType : uint8_t { kInt = 1, kLong = 2, kText = 3 };

enum class RefuseReason : uint8_t {
  kBadToken = 1,          // missing, forged, expired or not issued for this seat
  kNoSession = 2,         // the match has no session here (never created, or ended)
  kFull = 3,              // the relay sheds load and takes no new peers
  kAlreadyJoined = 4,     // this seat is held by another live connection
  kBadVersion = 5,        // the client speaks another protocol version
  kBadHandshake = 6,      // the first message was not a well-formed join
  kSessionEnded = 7,      // the session ended while the peer was in it
  kExpelled = 8,          // the seat broke the match's rules too often and may not return
  kFlooding = 9,          // went on sending past the packet limit after a slow-down
  kSeatGivenUp = 10,      // the seat was left, or its grace ran out: the match goes on without it
  kRejoinThrottled = 11,  // the seat came back too often lately; try again in a few seconds
  kReplaced = 12,         // a newer connection of the same seat took it over
  kTooFarBehind = 13,     // the device could not take its match's packets as fast: it may rejoin
};

// Disconnect data a client sends when its player leaves the match on
// purpose: the relay then gives the seat up at once instead of holding it
// for the player to come back.
inline constexpr uint32_t kLeavingDisconnectData = 1;

// Client to relay, first message on the reliable channel.
struct JoinRequest {
  uint8_t version = kRelayProtocolVersion;
  std::string token;
  bool operator==(const JoinRequest&) const = default;
};

// Relay to a peer that has just joined: its own id and the players already
// present (the script, peer 0, is always there and is not listed).
struct Joined {
  int peerId = 0;
  std::vector<int> present;
  bool operator==(const Joined&) const = default;
};

struct PeerConnected {
  int peerId = 0;
  bool operator==(const PeerConnected&) const = default;
};

struct PeerDisconnected {
  int peerId = 0;
  bool operator==(const PeerDisconnected&) const = default;
};

struct Refused {
  RefuseReason reason = RefuseReason::kBadToken;
  bool operator==(const Refused&) const = default;
};

// Relay to a joined peer sending more packets a second than the relay takes:
// its unreliable packets are being dropped (reliable ones still go through),
// and if it keeps on past the grace it is disconnected with kFlooding.
struct SlowDown {
  uint16_t packetsPerSecond = 0;  // the limit
  bool operator==(const SlowDown&) const = default;
};

// Relay to a joined peer while the relay is busier than it can keep up
// with: send at most packetsPerSecond match packets a second (reliable ones
// wait on the device, in order) until told again; 0 lifts the pace. Unlike
// SlowDown this is no warning: a device that keeps to it is never held to
// blame, and the pace goes up again as the relay catches up.
struct Pace {
  uint16_t packetsPerSecond = 0;  // 0: no pace
  bool operator==(const Pace&) const = default;
};

// One numbered match packet. From a client, sender is ignored (the relay sets
// it) and targets say where it goes; from the relay, sender names the origin
// and targets are left empty.
struct RelayPacket {
  int32_t opCode = 0;
  int sender = 0;
  DeliveryIntent intent = DeliveryIntent::RELIABLE;
  std::vector<int> targets;
  PacketData data;
  bool operator==(const RelayPacket&) const = default;
};

using RelayMessage = std::variant<JoinRequest, Joined, PeerConnected, PeerDisconnected, Refused,
                                  SlowDown, Pace, RelayPacket>;

// Appends the encoding of msg to out (cleared first). Returns false, leaving
// out empty, when msg breaks a limit above.
bool EncodeMessage(const RelayMessage& msg, std::vector<uint8_t>& out);
std::vector<uint8_t> EncodeMessage(const RelayMessage& msg);  // empty on failure

// Rejects (returns false) anything that is not exactly one valid message.
bool DecodeMessage(std::span<const uint8_t> bytes, RelayMessage& out);

}  // namespace qv::proto
