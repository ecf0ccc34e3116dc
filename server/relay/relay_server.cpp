#include "qv/server/relay/relay_server.h"

#include <enet/enet.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <enet/protocol.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include "qv/protocol/relay_codec.h"
#include "qv/server/relay/match_token.h"

namespace qv::relay {
namespace {

using proto::RelayMessage;
using proto::RelayPacket;

void InitEnetOnce() {
  static std::once_flag once;
  std::call_once(once, [] { enet_initialize(); });
}

struct Counters {
  std::atomic<uint64_t> packetsIn{0}, packetsDelivered{0}, droppedMalformed{0}, droppedOversized{0},
      droppedRateLimited{0}, joinsAccepted{0}, joinsRefused{0}, sessionsRefused{0},
      sessionsEnded{0}, scriptFailures{0}, peersExpelled{0}, overLimitRelayed{0}, slowDowns{0},
      floodDisconnects{0}, overloadRefusals{0}, overloadEpisodes{0}, seatsHeld{0}, rejoins{0},
      takeovers{0}, rejoinsThrottled{0}, seatsGivenUp{0}, shedUnreliable{0}, receiversCut{0},
      packetsHeld{0}, holdsFull{0}, heldDropped{0}, datagramsSent{0}, datagramsReceived{0},
      peersTimedOut{0}, laterRoundsWhileBehind{0}, socketDrops{0}, acksIn{0}, pingsIn{0},
      reliableIn{0}, otherCommandsIn{0}, enetUs{0}, relayUs{0}, pacesSent{0};
  std::atomic<uint32_t> pace{0};
  std::array<std::atomic<uint64_t>, kDropKinds> droppedByScript{};
  std::atomic<bool> overloaded{false}, backPressure{false};
  std::atomic<size_t> liveSessions{0}, joinedPeers{0}, queuedBytes{0}, queuedBytesPeak{0},
      waitingPackets{0}, heldPackets{0}, heldBytes{0}, heldBytesPeak{0};
};

// Commands in the datagrams that came in, by kind, counted on the relay
// thread as ENet reads them.
struct CommandCounts {
  uint64_t acks = 0, pings = 0, reliable = 0, other = 0;
};

// Counts the commands of the datagram ENet just read (the host's
// intercept). It only looks: ENet handles the datagram as before.
thread_local CommandCounts* tCommandCounts = nullptr;

template <typename T>
T ReadPacked(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

int CountCommands(ENetHost* host, ENetEvent*) {
  CommandCounts* counts = tCommandCounts;
  const uint8_t* data = host->receivedData;
  const size_t length = host->receivedDataLength;
  if (counts == nullptr || length < sizeof(enet_uint16))
    return 0;
  const auto peerId = ntohs(ReadPacked<enet_uint16>(data));
  if ((peerId & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) {
    ++counts->other;
    return 0;
  }
  size_t at = (peerId & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader)
                                                                  : sizeof(enet_uint16);
  while (at + sizeof(ENetProtocolCommandHeader) <= length) {
    const uint8_t kind = data[at] & ENET_PROTOCOL_COMMAND_MASK;
    const size_t size = enet_protocol_command_size(kind);
    if (size == 0 || at + size > length)
      break;
    size_t payload = 0;
    switch (kind) {
      case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE:
        ++counts->acks;
        break;
      case ENET_PROTOCOL_COMMAND_PING:
        ++counts->pings;
        break;
      case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        ++counts->reliable;
        payload = ntohs(ReadPacked<ENetProtocolSendReliable>(data + at).dataLength);
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        ++counts->other;
        payload = ntohs(ReadPacked<ENetProtocolSendUnreliable>(data + at).dataLength);
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        ++counts->other;
        payload = ntohs(ReadPacked<ENetProtocolSendUnsequenced>(data + at).dataLength);
        break;
      case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        ++counts->other;
        payload = ntohs(ReadPacked<ENetProtocolSendFragment>(data + at).dataLength);
        break;
      default:
        ++counts->other;
        break;
    }
    at += size + payload;
  }
  return 0;
}

// Datagrams the kernel has dropped at the socket since it was made.
uint64_t SocketDrops(ENetSocket socket) {
  std::array<uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t len = sizeof info;
  if (getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0 ||
      len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
    return 0;
  return info[SK_MEMINFO_DROPS];
}

// What one packet queued for a peer holds of the relay's memory: its bytes,
// the packet and ENet's command for it, and the allocator's share of each.
constexpr size_t kPacketOverhead = sizeof(ENetPacket) + sizeof(ENetOutgoingCommand) + 48;

// One encoding of a packet that goes to several peers. Each receiver still
// gets a packet of its own (its bytes count against that receiver, and its
// free callback says when that receiver took it), but every copy points at
// these bytes instead of copying them, and the last copy freed frees them:
// a fan-out to five costs one buffer instead of five. Touched by the relay
// thread only.
class SharedBytes {
 public:
  // Holds one reference for the caller, given back with Release.
  static SharedBytes* Make(const std::vector<uint8_t>& bytes) {
    void* block = std::malloc(sizeof(SharedBytes) + bytes.size());
    if (block == nullptr)
      return nullptr;
    auto* shared = new (block) SharedBytes();
    std::memcpy(shared->Data(), bytes.data(), bytes.size());
    return shared;
  }
  // The block whose Data() this is.
  static SharedBytes* Of(uint8_t* data) { return reinterpret_cast<SharedBytes*>(data) - 1; }
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
  void Retain() { ++refs_; }
  void Release() {
    if (--refs_ == 0)
      std::free(this);
  }

 private:
  SharedBytes() = default;
  uint64_t refs_ = 1;
};
static_assert(sizeof(SharedBytes) == 8);

}  // namespace

struct RelayServer::Impl {
  struct Session;

  // A seat is open until its player first joins, joined while a connection
  // holds it, held for the grace after a connection dropped, and given up for
  // good once its player left or did not come back in time.
  enum class SeatState : uint8_t { kOpen, kJoined, kHeld, kGivenUp };

  // One per slot of the ENet peer table, found by the slot's index.
  struct Conn {
    Session* session = nullptr;
    int peerId = 0;
    bool connected = false;
    bool joined = false;
    bool refused = false;
    int64_t connectedAtMs = 0;
    int64_t windowStartMs = 0;
    uint32_t packetsInWindow = 0;
    bool overLimit = false;  // told to slow down and not below the limit since
    int64_t toldAtMs = 0;
    bool cut = false;         // too far behind: its connection goes at the end of this event
    uint32_t sentInPace = 0;  // match packets since the pace was last judged
    uint32_t toldPace = 0;    // the pace it was last told (0: none)
  };

  // What is queued for the connection in one slot of the peer table: the
  // reliable packets handed to ENet and not yet acknowledged, the unreliable
  // ones not yet sent, and the reliable ones still waiting here for room in
  // the peer's window. ENet frees a packet once it is acknowledged
  // (reliable), sent (unreliable) or its peer is reset, and the packet's
  // free callback takes its bytes back off.
  //
  // ENet's send pass walks every command it holds for a peer, and skips
  // each one that does not fit the peer's window, on every pass. A backlog
  // left with ENet made each pass longer the further a peer fell behind,
  // until the relay spent its core walking backlogs instead of reading
  // packets. So the relay hands ENet only what fits the window, keeps the
  // rest here in order, and hands more over as acknowledgements free room.
  struct Queue {
    Impl* owner = nullptr;
    uint32_t slot = 0;
    size_t bytes = 0;              // everything held for the peer, with overheads
    size_t handed = 0;             // reliable payload bytes with ENet, not yet freed
    std::vector<uint8_t> waiting;  // records: 4-byte length, then the message
    size_t head = 0;               // first record not yet handed over
    bool listed = false;           // in Impl::refills
    bool staged = false;           // in Impl::staged
    bool batchListed = false;      // in Impl::batched
    int64_t batchAtUs = 0;         // when its last paced batch went to ENet (steady clock)
    // Last time the peer took something (or began to hold anything): a peer
    // that takes nothing for long is stalled, not slow.
    int64_t progressAtMs = 0;
    bool HasWaiting() const { return head < waiting.size(); }
  };

  class Context final : public RelayScriptContext {
   public:
    Context(Impl& impl, Session& s) : impl_(impl), s_(s) {}
    void Send(int32_t opCode, DeliveryIntent intent, const PacketData& data,
              const std::vector<int>& targets) override {
      impl_.SendFromScript(s_, opCode, intent, data, targets);
    }
    void EndSession() override { impl_.MarkEnding(s_); }
    int64_t NowMs() const override { return impl_.clock->NowMs(); }
    const std::string& MatchId() const override { return s_.matchId; }
    const std::vector<SeatAssignment>& Seats() const override { return s_.seats; }
    std::vector<int> ConnectedPeers() const override {
      std::vector<int> ids;
      for (int id = 1; id <= proto::kMaxPeerId; ++id) {
        if (s_.peers[id] != nullptr)
          ids.push_back(id);
      }
      return ids;
    }

   private:
    Impl& impl_;
    Session& s_;
  };

  struct Session {
    std::string matchId;
    std::vector<SeatAssignment> seats;
    std::unique_ptr<RelayScript> script;
    std::array<ENetPeer*, proto::kMaxPeerId + 1> peers{};  // by peer id; [0] unused
    std::array<bool, proto::kMaxPeerId + 1> expelled{};    // seats that may not come back
    std::array<uint32_t, proto::kMaxPeerId + 1> fouls{};   // packets against the rules, by seat
    std::array<SeatState, proto::kMaxPeerId + 1> seat{};
    std::array<int64_t, proto::kMaxPeerId + 1> heldSinceMs{};
    // Rejoins a seat may still make now, and when the next one is earned.
    std::array<uint32_t, proto::kMaxPeerId + 1> rejoinsLeft{};
    std::array<int64_t, proto::kMaxPeerId + 1> rejoinEarnedAtMs{};
    bool ending = false;
    int64_t emptySinceMs = 0;  // when the last peer left (or creation)
    std::unique_ptr<Context> ctx;
    // When the script next wants its OnTick (it says after every call), and
    // the time of the session's live entry in Impl::wakes (kNever: none).
    int64_t scriptDueMs = 0;
    int64_t wakeAtMs = kNever;
  };

  static constexpr int64_t kNever = INT64_MAX;

  // A session due for a look at a relay tick: its script's OnTick, a held
  // seat's grace or its idle time running out. A min-heap by time; an entry
  // whose time is no longer its session's wakeAtMs is stale and skipped.
  struct Wake {
    int64_t atMs;
    Session* session;
    bool operator<(const Wake& o) const { return atMs > o.atMs; }
  };

  // Reliable packets of one sender held back, in the order they came, each
  // with the seats it is for (bit = peer id). Kept as ENet handed them over.
  struct HeldPacket {
    ENetPacket* packet;
    uint8_t receivers;
  };
  struct Holding {
    std::deque<HeldPacket> packets;
    size_t bytes = 0;
    bool listed = false;    // in Impl::heldSlots
    int64_t movedAtMs = 0;  // when its oldest packet last went on (or it began to hold)
  };

  struct PendingCreate {
    std::string matchId;
    std::vector<SeatAssignment> seats;
    std::unique_ptr<RelayScript> script;
  };

  RelayConfig cfg;
  std::shared_ptr<RelayClock> clock;
  std::unique_ptr<MatchTokenSigner> signer;
  ENetHost* host = nullptr;
  std::atomic<uint16_t> port{0};
  std::vector<Conn> conns;
  std::vector<Queue> queues;      // by slot; never resized once the host is up
  std::vector<uint32_t> refills;  // slots whose window opened with packets waiting
  // While busy (a poll with more to read), reliable copies wait in their
  // queues and these slots are handed over together every coalesceUs.
  bool coalescing = false;
  std::vector<uint32_t> staged;
  std::chrono::steady_clock::time_point stagedSince{};
  // While devices are paced, slots whose copies wait for their next batch.
  std::vector<uint32_t> batched;
  int64_t passUs = 0;      // the steady clock at this pass, for paced batches
  size_t queuedBytes = 0;  // over every queue
  size_t peakQueuedBytes = 0;
  size_t waitingPackets = 0;        // over every queue
  std::vector<Holding> holds;       // by slot, like queues
  std::vector<uint32_t> heldSlots;  // slots with packets held
  std::vector<uint32_t> releasing;  // heldSlots while ReleaseHeld walks them
  size_t heldBytes = 0;             // over every hold
  size_t heldPackets = 0;
  size_t peakHeldBytes = 0;
  size_t releaseCursor = 0;
  int64_t nowMs = 0;  // the clock as of the current service round
  std::vector<ENetPeer*> cuts;
  int64_t cutLoggedAtMs = -1000000;
  uint64_t cutsLogged = 0;
  std::unordered_map<std::string, std::unique_ptr<Session>> sessions;
  std::vector<Session*> endingSessions;
  int64_t nextTickMs = 0;
  std::vector<Wake> wakes;
  // Connections that have not sent their join yet, in the order they came:
  // slot and connectedAtMs (an entry whose slot has moved on is stale).
  std::deque<std::pair<uint32_t, int64_t>> joining;
  // Something was handed to ENet since its last pass sent what it had.
  bool unsent = false;
  std::chrono::steady_clock::time_point lastPassAt{};
  bool lastBehind = false;
  int64_t loadSinceMs = 0;
  Counters counters;
  std::atomic<bool> stopping{false};
  CommandCounts commandCounts;
  // Pacing, judged every pacePeriodMs on the relay's clock.
  uint32_t pace = 0;
  int64_t paceJudgedAtMs = 0;
  uint64_t paceDropsSeen = 0;
  uint64_t paceInSeen = 0;
  uint64_t paceReceivedSeen = 0;
  std::chrono::steady_clock::time_point paceSteadyAt = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration pacePassTime{};
  bool behindInPace = false;   // a poll was behind since the pace was judged
  bool pressedInPace = false;  // more than backPressureBytes queued since then
  uint32_t busyPeriods = 0;    // busy periods in a row
  double unjudgedSeconds = 0;  // busy before pacing started: sends still counting
  std::chrono::steady_clock::duration enetTime{}, passTime{};
  std::chrono::steady_clock::time_point dropsReadAt{};
  uint64_t socketDropsAtStart = 0;

  // Shared with the backend's threads.
  std::mutex pendingMutex;
  std::vector<PendingCreate> pendingCreates;
  std::vector<std::string> pendingEnds;
  // Seats given up, by match (bit = peer id), for SeatOpen on other threads.
  std::unordered_map<std::string, uint8_t> givenUpSeats;
  // People seated on this shard: in how many live or pending sessions, and
  // when the last one ended; a later round of their match is let in while
  // the relay is behind.
  struct Seen {
    uint32_t live = 0;
    int64_t endedAtMs = 0;
  };
  std::unordered_map<std::string, Seen> seenPlayers;
  size_t seenPrunedSize = 0;
  std::set<std::string> reservedIds;                      // live or pending sessions
  std::unordered_map<std::string, size_t> reservedSeats;  // people's seats by session
  size_t seatsReserved = 0;

  std::vector<uint8_t> scratch;  // encoding buffer reused on the hot path

  ~Impl() {
    for (Queue& q : queues)
      DropWaiting(q);
    for (Holding& h : holds) {
      for (const HeldPacket& p : h.packets)
        enet_packet_destroy(p.packet);
    }
    if (host != nullptr)
      enet_host_destroy(host);
  }

  Conn& ConnOf(ENetPeer* peer) { return conns[static_cast<size_t>(peer - host->peers)]; }

  // ---- sending -------------------------------------------------------------

  size_t SlotOf(ENetPeer* peer) const { return static_cast<size_t>(peer - host->peers); }

  static void OnPacketFreed(ENetPacket* packet) {
    // ENet frees what it allocated itself after this; shared bytes are ours.
    if ((packet->flags & ENET_PACKET_FLAG_NO_ALLOCATE) != 0)
      SharedBytes::Of(packet->data)->Release();
    auto* q = static_cast<Queue*>(packet->userData);
    const size_t bytes = packet->dataLength + kPacketOverhead;
    q->bytes -= bytes;
    q->owner->queuedBytes -= bytes;
    q->progressAtMs = q->owner->nowMs;
    if ((packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0) {
      q->handed -= packet->dataLength;
      // No sending from inside ENet's own pass: the poll hands more over.
      if (q->HasWaiting() && !q->listed) {
        q->listed = true;
        q->owner->refills.push_back(q->slot);
      }
    }
  }

  // What the peer holds from here on counts against it until it is freed:
  // a packet with ENet costs its bytes and ENet's bookkeeping, one waiting
  // here its bytes and their length.
  static constexpr size_t kWaitingOverhead = sizeof(uint32_t);
  // A waiting record is its length, then the message, or, with this bit in
  // the length, a reference to the fan-out's shared bytes (held by the record).
  static constexpr uint32_t kSharedRecord = 0x8000'0000u;

  // The record at the queue's head: the message's length and its bytes.
  struct Record {
    uint32_t length;
    const uint8_t* data;
    SharedBytes* shared;  // the reference the record holds, or null
    size_t size;          // of the whole record in the buffer
  };
  static Record HeadRecord(const Queue& q) {
    uint32_t length = 0;
    std::memcpy(&length, q.waiting.data() + q.head, sizeof length);
    const uint8_t* after = q.waiting.data() + q.head + sizeof length;
    if ((length & kSharedRecord) == 0)
      return {length, after, nullptr, sizeof length + length};
    SharedBytes* shared = nullptr;
    std::memcpy(&shared, after, sizeof shared);
    return {length & ~kSharedRecord, shared->Data(), shared, sizeof length + sizeof shared};
  }

  void Account(Queue& q, size_t size) {
    if (q.bytes == 0)
      q.progressAtMs = nowMs;
    q.bytes += size;
    queuedBytes += size;
    peakQueuedBytes = std::max(peakQueuedBytes, queuedBytes);
  }

  void Unaccount(Queue& q, size_t size) {
    q.bytes -= size;
    queuedBytes -= size;
  }

  // Whether one more reliable packet may go to ENet for the peer: what it
  // holds there stays within the peer's window (as its throttle narrowed
  // it) and within maxHandedBytesPerPeer, and one packet always goes. The
  // throttle can narrow a window after packets were handed over; the fixed
  // bound keeps what ENet then skips pass after pass short.
  bool Fits(const ENetPeer* peer, const Queue& q, size_t length) const {
    if (q.handed == 0)
      return true;
    const size_t window =
        std::max<size_t>(static_cast<size_t>(peer->windowSize) * peer->packetThrottle /
                             ENET_PEER_PACKET_THROTTLE_SCALE,
                         peer->mtu);
    return q.handed + length <= std::min(window, cfg.maxHandedBytesPerPeer);
  }

  // Hands an accounted packet to ENet; false (and the packet gone) when ENet
  // took none. Each addressee gets a packet of its own so that what a slow
  // peer holds is its own to count; the bytes are copied into it, or, with
  // `shared` (they are its Data()), only referred to.
  bool Hand(ENetPeer* to, Queue& q, const uint8_t* data, size_t length, bool reliable,
            SharedBytes* shared = nullptr) {
    enet_uint32 flags = 0;
    if (reliable)
      flags |= ENET_PACKET_FLAG_RELIABLE;
    if (shared != nullptr)
      flags |= ENET_PACKET_FLAG_NO_ALLOCATE;
    ENetPacket* p = enet_packet_create(data, length, flags);
    if (p == nullptr) {
      Unaccount(q, length + kPacketOverhead);
      return false;
    }
    if (shared != nullptr)
      shared->Retain();  // given back by OnPacketFreed
    p->userData = &q;
    p->freeCallback = &Impl::OnPacketFreed;
    if (reliable)
      q.handed += length;
    unsent = true;
    bool ok =
        enet_peer_send(to, reliable ? proto::kReliableChannel : proto::kUnreliableChannel, p) == 0;
    if (p->referenceCount == 0)
      enet_packet_destroy(p);
    return ok;
  }

  // Sends to the peer in order: reliable packets wait behind the ones
  // already waiting, or for room in the window.
  bool Send(ENetPeer* to, const std::vector<uint8_t>& bytes, bool reliable,
            SharedBytes* shared = nullptr) {
    Queue& q = queues[SlotOf(to)];
    if (!reliable || cfg.maxHandedBytesPerPeer == 0 ||
        (!coalescing && !q.HasWaiting() && Fits(to, q, bytes.size()) && BatchOpen(q))) {
      Account(q, bytes.size() + kPacketOverhead);
      if (shared != nullptr)
        return Hand(to, q, shared->Data(), bytes.size(), reliable, shared);
      return Hand(to, q, bytes.data(), bytes.size(), reliable);
    }
    Account(q, bytes.size() + kWaitingOverhead);
    // A copy of a fan-out waits as a reference to the bytes its receivers share.
    const auto length = static_cast<uint32_t>(bytes.size()) | (shared ? kSharedRecord : 0u);
    const auto* l = reinterpret_cast<const uint8_t*>(&length);
    q.waiting.insert(q.waiting.end(), l, l + sizeof length);
    if (shared != nullptr) {
      shared->Retain();
      const auto* ref = reinterpret_cast<const uint8_t*>(&shared);
      q.waiting.insert(q.waiting.end(), ref, ref + sizeof shared);
    } else {
      q.waiting.insert(q.waiting.end(), bytes.begin(), bytes.end());
    }
    ++waitingPackets;
    if (coalescing && !q.staged) {
      if (staged.empty())
        stagedSince = std::chrono::steady_clock::now();
      q.staged = true;
      staged.push_back(q.slot);
    } else if (!coalescing) {
      ListForBatch(q);
    }
    return true;
  }

  void ListForBatch(Queue& q) {
    if (Batching() && !q.batchListed) {
      q.batchListed = true;
      batched.push_back(q.slot);
    }
  }

  // Hands over what waited while the relay was busy, as far as each peer's
  // window takes it (the rest goes as acknowledgements make room).
  void HandStaged() {
    for (size_t i = 0; i < staged.size(); ++i) {
      const uint32_t slot = staged[i];
      Queue& q = queues[slot];
      q.staged = false;
      ENetPeer* peer = &host->peers[slot];
      if (peer->state != ENET_PEER_STATE_CONNECTED || conns[slot].cut)
        continue;
      if (BatchOpen(q))
        HandWaiting(peer, false);
      else
        ListForBatch(q);
    }
    staged.clear();
  }

  bool StagedDue() const {
    return !staged.empty() && std::chrono::steady_clock::now() - stagedSince >=
                                  std::chrono::microseconds(cfg.coalesceUs);
  }

  // Hands the waiting packets over, as many as fit, or all of them when the
  // peer is about to be let go (ENet disconnects it once its own queue is
  // empty, so nothing may be left here).
  void HandWaiting(ENetPeer* peer, bool all) {
    Queue& q = queues[SlotOf(peer)];
    while (q.HasWaiting()) {
      const Record r = HeadRecord(q);
      if (!all && !Fits(peer, q, r.length))
        break;
      q.head += r.size;
      --waitingPackets;
      Unaccount(q, r.length + kWaitingOverhead);
      Account(q, r.length + kPacketOverhead);
      Hand(peer, q, r.data, r.length, true, r.shared);
      if (r.shared != nullptr)
        r.shared->Release();  // the packet holds its own reference now
    }
    if (!q.HasWaiting()) {
      ClearWaiting(q);
    } else if (q.head >= 16 * 1024 && q.head * 2 >= q.waiting.size()) {
      // A peer that stays behind never empties its queue: what it took
      // goes from the front now and then, so the buffer holds only what waits.
      q.waiting.erase(q.waiting.begin(), q.waiting.begin() + static_cast<ptrdiff_t>(q.head));
      q.head = 0;
    }
  }

  void ClearWaiting(Queue& q) {
    q.waiting.clear();
    q.head = 0;
    // A peer that once fell far behind gives the memory back.
    if (q.waiting.capacity() > 64 * 1024)
      q.waiting.shrink_to_fit();
  }

  // The peer's connection is gone: what waited for it goes too.
  void DropWaiting(ENetPeer* peer) { DropWaiting(queues[SlotOf(peer)]); }
  void DropWaiting(Queue& q) {
    while (q.HasWaiting()) {
      const Record r = HeadRecord(q);
      q.head += r.size;
      --waitingPackets;
      Unaccount(q, r.length + kWaitingOverhead);
      if (r.shared != nullptr)
        r.shared->Release();
    }
    ClearWaiting(q);
  }

  // Acknowledgements freed room in these peers' windows.
  void Refill() {
    for (size_t i = 0; i < refills.size(); ++i) {
      Queue& q = queues[refills[i]];
      q.listed = false;
      ENetPeer* peer = &host->peers[refills[i]];
      if (peer->state != ENET_PEER_STATE_CONNECTED || conns[refills[i]].cut)
        continue;
      if (BatchOpen(q)) {
        HandWaiting(peer, false);
      } else {
        ListForBatch(q);
      }
    }
    refills.clear();
  }

  // ---- paced batches ------------------------------------------------------
  //
  // While devices are paced the relay is past what it can keep up with, and
  // a datagram costs it more than the copies in it: each one out is a send
  // through the kernel and an acknowledgement back to read. The staging
  // above gathers copies for a few milliseconds inside a busy poll; paced,
  // a peer gets a couple of copies in that time, and with one or two copies
  // a datagram the relay spent its core on datagrams. So meanwhile a peer's
  // reliable copies go to ENet at most once every pacedBatchMs, all that
  // wait and fit at once, in as few datagrams as they fill.

  bool Batching() const { return cfg.pacedBatchMs != 0 && pace != 0; }

  // Whether copies for the peer may go to ENet now: not paced, or the
  // peer's batch is due, or one began in this pass.
  bool BatchOpen(Queue& q) {
    if (!Batching())
      return true;
    if (q.batchAtUs == passUs)
      return true;
    if (passUs - q.batchAtUs < static_cast<int64_t>(cfg.pacedBatchMs) * 1000)
      return false;
    q.batchAtUs = passUs;
    return true;
  }

  // Hands over the batches that are due; the others wait for a later pass.
  void HandBatches() {
    if (batched.empty())
      return;
    size_t kept = 0;
    for (size_t i = 0; i < batched.size(); ++i) {
      const uint32_t slot = batched[i];
      Queue& q = queues[slot];
      ENetPeer* peer = &host->peers[slot];
      if (!q.HasWaiting() || peer->state != ENET_PEER_STATE_CONNECTED || conns[slot].cut) {
        q.batchListed = false;
        continue;
      }
      if (!BatchOpen(q)) {
        batched[kept++] = slot;
        continue;
      }
      q.batchListed = false;
      HandWaiting(peer, false);
    }
    batched.resize(kept);
  }

  // Lets the peer go once everything queued for it is sent.
  void DisconnectLater(ENetPeer* peer, proto::RefuseReason reason) {
    HandWaiting(peer, true);
    enet_peer_disconnect_later(peer, static_cast<uint32_t>(reason));
    unsent = true;
  }

  void SendControl(ENetPeer* peer, const RelayMessage& msg) {
    if (!proto::EncodeMessage(msg, scratch))
      return;
    Send(peer, scratch, true);
  }

  // A peer may hold up to its own limit, and less once the relay as a whole
  // holds its limit: then an equal share of it.
  bool OverQueueLimit(const Queue& q, size_t size) const {
    if (q.bytes + size > cfg.maxQueuedBytesPerPeer)
      return true;
    if (queuedBytes + size <= cfg.maxQueuedBytes)
      return false;
    const size_t peers = std::max<size_t>(1, counters.joinedPeers.load(std::memory_order_relaxed));
    return q.bytes > cfg.maxQueuedBytes / peers;
  }

  void Deliver(const std::vector<uint8_t>& bytes, bool reliable, ENetPeer* to,
               SharedBytes* shared = nullptr) {
    Conn& c = ConnOf(to);
    if (c.cut)
      return;
    const Queue& q = queues[SlotOf(to)];
    if (!reliable && UnderPressure() && q.bytes > FairShare()) {
      counters.shedUnreliable.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (OverQueueLimit(q, bytes.size() + kPacketOverhead)) {
      // An unreliable packet may be lost on the way anyway; a reliable one
      // may not, so a peer that cannot take it any more starts afresh.
      if (!reliable) {
        counters.shedUnreliable.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      c.cut = true;
      cuts.push_back(to);
      return;
    }
    if (Send(to, bytes, reliable, shared))
      counters.packetsDelivered.fetch_add(1, std::memory_order_relaxed);
  }

  // Delivers the encoded packet to each of the peers, in order, from one
  // buffer shared by their copies when there is more than one.
  void FanOut(const std::vector<uint8_t>& bytes, bool reliable,
              const std::array<ENetPeer*, proto::kMaxPeerId>& to, size_t count) {
    SharedBytes* shared = count > 1 ? SharedBytes::Make(bytes) : nullptr;
    for (size_t i = 0; i < count; ++i)
      Deliver(bytes, reliable, to[i], shared);
    if (shared != nullptr)
      shared->Release();
  }

  // ---- back-pressure -------------------------------------------------------
  //
  // Past saturation the relay reads packets faster than their copies leave:
  // five copies of each wait for the room's acknowledgements, and an
  // overload that lasts used to grow the queues to maxQueuedBytes and then
  // cut peers by the hundred. So past backPressureBytes a sender's reliable
  // packet for a peer already holding more than its share waits here, once,
  // as ENet handed it over, until that queue drains. ENet counts what waits
  // here as waiting for us, and past maxHeldBytesPerPeer it acknowledges
  // nothing more from that sender: the rest stays on the device, which
  // resends it, so the sender slows to what its match can take and nothing
  // it was told arrived is lost.

  bool UnderPressure() const {
    return cfg.backPressureBytes != 0 && queuedBytes > cfg.backPressureBytes;
  }

  size_t FairShare() const {
    return cfg.backPressureBytes /
           std::max<size_t>(1, counters.joinedPeers.load(std::memory_order_relaxed));
  }

  // The seats a packet from `from` goes to (bit = peer id).
  static uint8_t ReceiversOf(int from, const std::vector<int>& targets) {
    unsigned mask = 0;
    if (targets.empty()) {
      for (int id = 1; id <= proto::kMaxPeerId; ++id)
        mask |= 1u << id;
    }
    for (int id : targets) {
      if (id >= 1 && id <= proto::kMaxPeerId)
        mask |= 1u << id;
    }
    return static_cast<uint8_t>(mask & ~(1u << from));
  }

  // Whether a packet for these seats waits: the relay holds more than it
  // should and one of them holds more than its share while still taking
  // packets. One that took nothing for stalledReceiverMs holds nobody back;
  // its own limit cuts it.
  bool HoldsBack(const Session& s, uint8_t receivers) const {
    if (!UnderPressure())
      return false;
    const size_t share = FairShare();
    for (int id = 1; id <= proto::kMaxPeerId; ++id) {
      if ((receivers & (1u << id)) == 0 || s.peers[id] == nullptr)
        continue;
      const Queue& q = queues[SlotOf(s.peers[id])];
      if (q.bytes > share && nowMs - q.progressAtMs < static_cast<int64_t>(cfg.stalledReceiverMs))
        return true;
    }
    return false;
  }

  // Whether a held packet may go on although its receivers hold more than
  // their share: its sender has had nothing go on for heldProgressMs, and
  // no receiver is near its own limit. Every held sender so moves at least
  // one packet that often. Without it a sender whose match-mates were the
  // slowest waited for tens of seconds, with ENet on its device resending
  // what the relay would not take, until the device gave the connection up
  // as dead; a floor well under a fair share of the relay costs the others
  // little.
  bool DueAnyway(const Session& s, const Holding& h, uint8_t receivers) const {
    if (cfg.heldProgressMs == 0 || nowMs - h.movedAtMs < static_cast<int64_t>(cfg.heldProgressMs))
      return false;
    const size_t size = h.packets.front().packet->dataLength + kPacketOverhead;
    for (int id = 1; id <= proto::kMaxPeerId; ++id) {
      if ((receivers & (1u << id)) == 0 || s.peers[id] == nullptr)
        continue;
      if (queues[SlotOf(s.peers[id])].bytes + size > cfg.maxQueuedBytesPerPeer / 2)
        return false;
    }
    return queuedBytes + 6 * size <= cfg.maxQueuedBytes;
  }

  void Hold(ENetPeer* peer, ENetPacket* packet, uint8_t receivers) {
    const size_t slot = SlotOf(peer);
    Holding& h = holds[slot];
    const size_t before = h.bytes;
    if (h.packets.empty())
      h.movedAtMs = nowMs;
    h.packets.push_back({packet, receivers});
    h.bytes += packet->dataLength;
    heldBytes += packet->dataLength;
    ++heldPackets;
    peakHeldBytes = std::max(peakHeldBytes, heldBytes);
    peer->totalWaitingData += packet->dataLength;
    counters.packetsHeld.fetch_add(1, std::memory_order_relaxed);
    if (before < cfg.maxHeldBytesPerPeer && h.bytes >= cfg.maxHeldBytesPerPeer)
      counters.holdsFull.fetch_add(1, std::memory_order_relaxed);
    if (!h.listed) {
      h.listed = true;
      heldSlots.push_back(static_cast<uint32_t>(slot));
    }
  }

  // Takes the oldest held packet of the slot off the books; the caller
  // destroys it.
  ENetPacket* Unhold(size_t slot) {
    Holding& h = holds[slot];
    ENetPacket* p = h.packets.front().packet;
    h.packets.pop_front();
    h.bytes -= p->dataLength;
    heldBytes -= p->dataLength;
    --heldPackets;
    // ENet forgets its count when it resets a peer.
    ENetPeer& peer = host->peers[slot];
    peer.totalWaitingData -= std::min(peer.totalWaitingData, p->dataLength);
    return p;
  }

  // Held packets whose session ended, or whose sender was expelled, before
  // they could go.
  void DiscardHeld(size_t slot) {
    while (!holds[slot].packets.empty()) {
      enet_packet_destroy(Unhold(slot));
      counters.heldDropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Routes the slot's held packets, in order, as far as back-pressure lets
  // them go, or all of them when the sender is leaving (its packets were
  // acknowledged to it: the match still gets them).
  void ReleaseHeld(size_t slot, bool all) {
    Holding& h = holds[slot];
    while (!h.packets.empty()) {
      Conn& c = conns[slot];
      if (!c.joined || c.session == nullptr || c.session->ending)
        return DiscardHeld(slot);
      const uint8_t receivers = h.packets.front().receivers;
      if (!all && HoldsBack(*c.session, receivers) && !DueAnyway(*c.session, h, receivers))
        return;
      h.movedAtMs = nowMs;
      ENetPacket* p = Unhold(slot);
      RelayMessage msg;
      auto* rp = proto::DecodeMessage({p->data, p->dataLength}, msg)
                     ? std::get_if<RelayPacket>(&msg)
                     : nullptr;
      if (rp != nullptr)
        Route(*c.session, &host->peers[slot], c.peerId, *rp);
      enet_packet_destroy(p);
    }
  }

  // Every sender with packets held gets its turn, from a different one
  // first each time.
  void ReleaseHeld() {
    if (heldSlots.empty())
      return;
    // Both lists keep their room from pass to pass: growing one anew every
    // pass cost a large allocation each time, and with it a sweep of the
    // allocator's free lists.
    std::vector<uint32_t>& slots = releasing;
    slots.swap(heldSlots);
    heldSlots.clear();
    const size_t n = slots.size();
    const size_t start = releaseCursor++ % n;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t slot = slots[(start + k) % n];
      ReleaseHeld(slot, false);
      if (holds[slot].packets.empty())
        holds[slot].listed = false;
      else
        heldSlots.push_back(slot);
    }
    slots.clear();
  }

  // Cuts the connections of peers that fell too far behind. What was queued
  // for them goes at once; the seat is held as for any dropped connection,
  // so the device rejoins and its match's script sends it the state.
  void CutLaggards() {
    if (cuts.empty())
      return;
    // The scripts hear of each cut and may send, which can cut others.
    while (!cuts.empty()) {
      ENetPeer* peer = cuts.back();
      cuts.pop_back();
      Conn& c = ConnOf(peer);
      if (!c.cut || !c.connected)
        continue;
      counters.receiversCut.fetch_add(1, std::memory_order_relaxed);
      ++cutsLogged;
      DropWaiting(peer);
      enet_peer_disconnect_now(peer, static_cast<uint32_t>(proto::RefuseReason::kTooFarBehind));
      // ENet reports no event for a peer it dropped on our word.
      OnDisconnect(peer, 0);
    }
    const int64_t t = clock->NowMs();
    if (t - cutLoggedAtMs >= 1000) {
      spdlog::warn("relay: cut {} connection(s) too far behind their match ({} queued in all)",
                   cutsLogged, queuedBytes);
      cutLoggedAtMs = t;
      cutsLogged = 0;
    }
  }

  void SendFromScript(Session& s, int32_t opCode, DeliveryIntent intent, const PacketData& data,
                      const std::vector<int>& targets) {
    if (s.ending)
      return;
    RelayPacket out{opCode, 0, intent, {}, data};
    if (!proto::EncodeMessage(out, scratch)) {
      counters.droppedOversized.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    bool reliable = intent == DeliveryIntent::RELIABLE;
    std::array<ENetPeer*, proto::kMaxPeerId> to{};
    size_t count = 0;
    if (targets.empty()) {
      for (int id = 1; id <= proto::kMaxPeerId; ++id) {
        if (s.peers[id] != nullptr)
          to[count++] = s.peers[id];
      }
    } else {
      std::array<bool, proto::kMaxPeerId + 1> sent{};
      for (int id : targets) {
        if (id < 1 || id > proto::kMaxPeerId || sent[id] || s.peers[id] == nullptr)
          continue;
        sent[id] = true;
        to[count++] = s.peers[id];
      }
    }
    FanOut(scratch, reliable, to, count);
  }

  // ---- scripts -------------------------------------------------------------

  template <typename F>
  void CallScript(Session& s, F&& f) {
    if (s.ending)
      return;
    try {
      f(*s.script, *s.ctx);
      if (!s.ending) {
        s.scriptDueMs = s.script->NextTickMs(nowMs);
        Reschedule(s);
      }
    } catch (const std::exception& e) {
      counters.scriptFailures.fetch_add(1, std::memory_order_relaxed);
      spdlog::error("relay: script of match {} failed: {}", s.matchId, e.what());
      MarkEnding(s);
    }
  }

  // The session's next look: its script's time, a held seat's grace ending,
  // or its idle time if nobody is in it. Looks happen at relay ticks, so
  // anything due by the next tick is taken then.
  void Reschedule(Session& s) {
    int64_t at = s.scriptDueMs;
    bool empty = true;
    for (int id = 1; id <= proto::kMaxPeerId; ++id) {
      if (s.seat[id] == SeatState::kHeld)
        at = std::min(at, s.heldSinceMs[id] + static_cast<int64_t>(cfg.seatGraceMs));
      empty = empty && s.peers[id] == nullptr;
    }
    if (empty)
      at = std::min(at, s.emptySinceMs + static_cast<int64_t>(cfg.sessionIdleTimeoutMs));
    at = std::max(at, nextTickMs);
    if (at >= s.wakeAtMs)
      return;
    s.wakeAtMs = at;
    wakes.push_back({at, &s});
    std::push_heap(wakes.begin(), wakes.end());
  }

  void MarkEnding(Session& s) {
    if (s.ending)
      return;
    s.ending = true;
    endingSessions.push_back(&s);
  }

  // Lets every peer go once its queue is sent; the session itself goes at
  // the end of the poll, when no callback can still be holding it.
  void FinishEndingSessions() {
    if (endingSessions.empty())
      return;
    // Every session marked ending is in the list: none of them may stay in
    // the heap.
    std::erase_if(wakes, [](const Wake& w) { return w.session->ending; });
    std::make_heap(wakes.begin(), wakes.end());
    for (Session* s : endingSessions) {
      for (int id = 1; id <= proto::kMaxPeerId; ++id) {
        ENetPeer* peer = s->peers[id];
        if (peer == nullptr)
          continue;
        DiscardHeld(SlotOf(peer));
        Conn& c = ConnOf(peer);
        c.session = nullptr;
        c.joined = false;
        c.refused = true;
        counters.joinedPeers.fetch_sub(1);
        DisconnectLater(peer, proto::RefuseReason::kSessionEnded);
      }
      std::string id = s->matchId;
      const std::vector<SeatAssignment> endedSeats = std::move(s->seats);
      sessions.erase(id);
      counters.sessionsEnded.fetch_add(1);
      counters.liveSessions.store(sessions.size());
      std::lock_guard lock(pendingMutex);
      const int64_t now = clock->NowMs();
      for (const SeatAssignment& seat : endedSeats) {
        auto seen = seenPlayers.find(seat.userId);
        if (!seat.isBot && seen != seenPlayers.end()) {
          seen->second.live -= std::min<uint32_t>(seen->second.live, 1);
          seen->second.endedAtMs = now;
        }
      }
      reservedIds.erase(id);
      givenUpSeats.erase(id);
      auto seats = reservedSeats.find(id);
      if (seats != reservedSeats.end()) {
        seatsReserved -= seats->second;
        reservedSeats.erase(seats);
      }
    }
    endingSessions.clear();
  }

  // ---- the backend's requests ----------------------------------------------

  void ApplyPending() {
    std::vector<PendingCreate> creates;
    std::vector<std::string> ends;
    {
      std::lock_guard lock(pendingMutex);
      creates.swap(pendingCreates);
      ends.swap(pendingEnds);
    }
    int64_t now = clock->NowMs();
    for (auto& pc : creates) {
      auto s = std::make_unique<Session>();
      s->matchId = pc.matchId;
      s->seats = std::move(pc.seats);
      s->script = std::move(pc.script);
      s->emptySinceMs = now;
      s->scriptDueMs = s->script->NextTickMs(now);
      s->ctx = std::make_unique<Context>(*this, *s);
      Reschedule(*s);
      sessions.emplace(pc.matchId, std::move(s));
    }
    counters.liveSessions.store(sessions.size());
    for (const auto& id : ends) {
      auto it = sessions.find(id);
      if (it != sessions.end())
        MarkEnding(*it->second);
    }
  }

  // ---- events ----------------------------------------------------------------

  void OnConnect(ENetPeer* peer) {
    SetTimeout(peer, counters.overloaded.load());
    DropWaiting(peer);
    DiscardHeld(SlotOf(peer));
    if (cfg.peerPingIntervalMs != 0)
      enet_peer_ping_interval(peer, std::min(cfg.peerPingIntervalMs, cfg.peerTimeoutMinMs));
    Conn& c = ConnOf(peer);
    c = Conn{};
    c.connected = true;
    c.connectedAtMs = clock->NowMs();
    joining.emplace_back(static_cast<uint32_t>(SlotOf(peer)), c.connectedAtMs);
  }

  void Refuse(ENetPeer* peer, proto::RefuseReason reason) {
    Conn& c = ConnOf(peer);
    c.refused = true;
    counters.joinsRefused.fetch_add(1, std::memory_order_relaxed);
    SendControl(peer, proto::Refused{reason});
    DisconnectLater(peer, reason);
  }

  void OnJoin(ENetPeer* peer, const RelayMessage& msg) {
    using proto::RefuseReason;
    const auto* join = std::get_if<proto::JoinRequest>(&msg);
    if (join == nullptr)
      return Refuse(peer, RefuseReason::kBadHandshake);
    if (join->version != proto::kRelayProtocolVersion) {
      return Refuse(peer, RefuseReason::kBadVersion);
    }
    if (counters.joinedPeers.load() >= cfg.maxJoinedPeers) {
      return Refuse(peer, RefuseReason::kFull);
    }
    auto claims = signer->Verify(join->token, clock->NowMs() / 1000);
    // A token names the shard its match was placed on: it opens no other.
    if (!claims || claims->shardId != cfg.shardId)
      return Refuse(peer, RefuseReason::kBadToken);
    auto it = sessions.find(claims->matchId);
    if (it == sessions.end()) {
      // The backend may have opened the session after this poll began; a
      // quick device can then be here first.
      ApplyPending();
      it = sessions.find(claims->matchId);
    }
    if (it == sessions.end() || it->second->ending) {
      return Refuse(peer, RefuseReason::kNoSession);
    }
    Session& s = *it->second;
    bool seatMatches = std::any_of(s.seats.begin(), s.seats.end(), [&](const SeatAssignment& a) {
      return a.peerId == claims->peerId && a.userId == claims->userId;
    });
    if (!seatMatches)
      return Refuse(peer, RefuseReason::kBadToken);
    int id = claims->peerId;
    if (s.expelled[id])
      return Refuse(peer, RefuseReason::kExpelled);
    const int64_t now = clock->NowMs();
    const SeatState before = s.seat[id];
    if (before == SeatState::kGivenUp)
      return Refuse(peer, RefuseReason::kSeatGivenUp);
    if (before != SeatState::kOpen) {
      if (!TakeRejoin(s, id, now)) {
        counters.rejoinsThrottled.fetch_add(1, std::memory_order_relaxed);
        return Refuse(peer, RefuseReason::kRejoinThrottled);
      }
      // The newer connection wins: a phone that moved to another network is
      // back before the relay has noticed that its old address went quiet.
      if (ENetPeer* old = s.peers[id]; old != nullptr) {
        // What the old connection was told arrived still goes to the match.
        ReleaseHeld(SlotOf(old), true);
        if (s.expelled[id])
          return Refuse(peer, RefuseReason::kExpelled);
        Conn& oc = ConnOf(old);
        oc.session = nullptr;
        oc.joined = false;
        oc.refused = true;
        s.peers[id] = nullptr;
        counters.joinedPeers.fetch_sub(1);
        counters.takeovers.fetch_add(1, std::memory_order_relaxed);
        SendControl(old, proto::Refused{RefuseReason::kReplaced});
        DisconnectLater(old, RefuseReason::kReplaced);
      }
      counters.rejoins.fetch_add(1, std::memory_order_relaxed);
    } else {
      s.rejoinsLeft[id] = cfg.rejoinBurst;
      s.rejoinEarnedAtMs[id] = now;
    }

    Conn& c = ConnOf(peer);
    c.session = &s;
    c.peerId = id;
    c.joined = true;
    c.windowStartMs = now;
    proto::Joined joined{id, {}};
    for (int other = 1; other <= proto::kMaxPeerId; ++other) {
      if (s.peers[other] != nullptr)
        joined.present.push_back(other);
    }
    s.peers[id] = peer;
    s.seat[id] = SeatState::kJoined;
    counters.joinedPeers.fetch_add(1);
    counters.joinsAccepted.fetch_add(1, std::memory_order_relaxed);
    SendControl(peer, joined);
    if (pace != 0)
      TellPace(peer, c, pace);
    if (before != SeatState::kOpen) {
      // The others never heard that the seat went; the script tells them
      // what they need to know.
      CallScript(
          s, [&](RelayScript& script, RelayScriptContext& ctx) { script.OnPeerRejoined(ctx, id); });
      return;
    }
    for (int other : joined.present)
      SendControl(s.peers[other], proto::PeerConnected{id});
    CallScript(s,
               [&](RelayScript& script, RelayScriptContext& ctx) { script.OnPeerJoined(ctx, id); });
  }

  // One rejoin of the seat's allowance, which refills one every
  // rejoinRefillMs up to rejoinBurst; false when none is left.
  bool TakeRejoin(Session& s, int id, int64_t now) {
    if (cfg.rejoinRefillMs > 0) {
      int64_t earned = (now - s.rejoinEarnedAtMs[id]) / cfg.rejoinRefillMs;
      if (earned > 0) {
        s.rejoinsLeft[id] =
            static_cast<uint32_t>(std::min<int64_t>(cfg.rejoinBurst, s.rejoinsLeft[id] + earned));
        s.rejoinEarnedAtMs[id] += earned * cfg.rejoinRefillMs;
      }
    }
    if (s.rejoinsLeft[id] == 0)
      return false;
    if (s.rejoinsLeft[id] == cfg.rejoinBurst)
      s.rejoinEarnedAtMs[id] = now;  // a full allowance earns nothing while it waits
    --s.rejoinsLeft[id];
    return true;
  }

  // The seat is not coming back: the others learn it disconnected, the
  // script that it left, and its token no longer opens it.
  void GiveUpSeat(Session& s, int id) {
    s.seat[id] = SeatState::kGivenUp;
    counters.seatsGivenUp.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(pendingMutex);
      givenUpSeats[s.matchId] |= static_cast<uint8_t>(1u << id);
    }
    for (int other = 1; other <= proto::kMaxPeerId; ++other) {
      if (s.peers[other] != nullptr)
        SendControl(s.peers[other], proto::PeerDisconnected{id});
    }
    CallScript(s,
               [&](RelayScript& script, RelayScriptContext& ctx) { script.OnPeerLeft(ctx, id); });
  }

  // True when the relay keeps the packet (held back); the caller destroys
  // it otherwise.
  bool OnReceive(ENetPeer* peer, ENetPacket* packet) {
    Conn& c = ConnOf(peer);
    if (c.refused)
      return false;
    if (packet->dataLength > proto::kMaxMessageBytes) {
      counters.droppedOversized.fetch_add(1, std::memory_order_relaxed);
      if (!c.joined)
        Refuse(peer, proto::RefuseReason::kBadHandshake);
      return false;
    }
    RelayMessage msg;
    bool ok = proto::DecodeMessage({packet->data, packet->dataLength}, msg);
    if (!c.joined) {
      if (!ok)
        Refuse(peer, proto::RefuseReason::kBadHandshake);
      else
        OnJoin(peer, msg);
      return false;
    }
    auto* rp = ok ? std::get_if<RelayPacket>(&msg) : nullptr;
    if (rp == nullptr) {
      counters.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
      Foul(*c.session, peer, c.peerId);
      return false;
    }
    ++c.sentInPace;
    const bool reliable = rp->intent == DeliveryIntent::RELIABLE;
    const bool heldBack = reliable && !holds[SlotOf(peer)].packets.empty();
    // A held-back sender's packets come as fast as the relay lets them
    // (ENet resends what it left unacknowledged, in bursts): that pace is
    // the relay's, not the device's, so it does not count as flooding.
    if (!heldBack && !Admit(peer, c, reliable))
      return false;
    counters.packetsIn.fetch_add(1, std::memory_order_relaxed);
    if (reliable) {
      // Behind what already waits, in order; or waiting itself.
      const uint8_t receivers = ReceiversOf(c.peerId, rp->targets);
      if (heldBack || HoldsBack(*c.session, receivers)) {
        Hold(peer, packet, receivers);
        return true;
      }
    }
    Route(*c.session, peer, c.peerId, *rp);
    return false;
  }

  // The per-peer packet limit. A peer past it is told once; its unreliable
  // packets are dropped, its reliable ones are not (ENet has acknowledged
  // them to the sender: dropping them here would lose them in silence). A
  // peer still over the limit after the grace is disconnected from its
  // match; a window below the limit forgives it. While the relay thread is
  // behind, unreliable packets past half the limit are dropped too.
  bool Admit(ENetPeer* peer, Conn& c, bool reliable) {
    const int64_t now = clock->NowMs();
    const uint32_t limit = cfg.maxPacketsPerPeerPerSecond;
    if (now - c.windowStartMs >= 1000) {
      if (c.packetsInWindow <= limit)
        c.overLimit = false;
      c.windowStartMs = now;
      c.packetsInWindow = 0;
    }
    ++c.packetsInWindow;
    const bool behind = counters.overloaded.load(std::memory_order_relaxed);
    if (c.packetsInWindow <= limit) {
      if (!reliable && behind && c.packetsInWindow > limit / 2) {
        counters.droppedRateLimited.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      return true;
    }
    if (!c.overLimit) {
      c.overLimit = true;
      c.toldAtMs = now;
      counters.slowDowns.fetch_add(1, std::memory_order_relaxed);
      SendControl(peer, proto::SlowDown{static_cast<uint16_t>(std::min<uint32_t>(limit, 65535))});
    } else if (now - c.toldAtMs >= cfg.floodGraceMs) {
      counters.floodDisconnects.fetch_add(1, std::memory_order_relaxed);
      spdlog::warn("relay: peer {} of match {} went on flooding; disconnecting it", c.peerId,
                   c.session != nullptr ? c.session->matchId : std::string());
      c.refused = true;
      SendControl(peer, proto::Refused{proto::RefuseReason::kFlooding});
      DisconnectLater(peer, proto::RefuseReason::kFlooding);
      return false;
    }
    if (!reliable) {
      counters.droppedRateLimited.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    counters.overLimitRelayed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Whether the relay thread keeps up: a poll that stopped with datagrams
  // still waiting was behind. Behind for overloadMs in a row starts shedding;
  // keeping up as long ends it.
  // A relay thread that is behind leaves datagrams in its socket until the
  // kernel drops them, its peers' acknowledgements among them: a peer then
  // seems silent through no fault of its own, and ENet would drop players by
  // the hundred. While behind, a peer has overloadTimeoutFactor times as
  // long to be heard.
  void SetTimeout(ENetPeer* peer, bool overloaded) {
    const uint32_t k = overloaded ? std::max<uint32_t>(1, cfg.overloadTimeoutFactor) : 1;
    enet_peer_timeout(peer, 0, cfg.peerTimeoutMinMs * k, cfg.peerTimeoutMaxMs * k);
  }

  void SetTimeouts(bool overloaded) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].connected)
        SetTimeout(&host->peers[i], overloaded);
    }
  }

  void TellPace(ENetPeer* peer, Conn& c, uint32_t packetsPerSecond) {
    c.toldPace = packetsPerSecond;
    counters.pacesSent.fetch_add(1, std::memory_order_relaxed);
    SendControl(peer,
                proto::Pace{static_cast<uint16_t>(std::min<uint32_t>(packetsPerSecond, 65535))});
  }

  // Whether the relay was busy over the last period and what pace devices
  // should keep for the next one; tells the devices whose pace changed.
  void JudgePace(int64_t now) {
    if (cfg.pacePeriodMs == 0 || now - paceJudgedAtMs < static_cast<int64_t>(cfg.pacePeriodMs))
      return;
    const double seconds = static_cast<double>(now - paceJudgedAtMs) / 1000.0;
    paceJudgedAtMs = now;
    // Dropped: more than one datagram in a hundred that came. Its share of
    // the core, on the steady clock: a relay well below full may take more.
    const uint64_t drops = SocketDrops(host->socket);
    const uint64_t received = counters.datagramsReceived.load(std::memory_order_relaxed);
    const uint64_t droppedNow = drops - std::min(drops, paceDropsSeen);
    const bool dropped = droppedNow * 100 > received - std::min(received, paceReceivedSeen);
    paceDropsSeen = drops;
    paceReceivedSeen = received;
    const auto steadyNow = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(steadyNow - paceSteadyAt).count();
    const double used = std::chrono::duration<double>(passTime - pacePassTime).count();
    paceSteadyAt = steadyNow;
    pacePassTime = passTime;
    const double share = wall > 0 ? used / wall : 1;
    const uint64_t in = counters.packetsIn.load(std::memory_order_relaxed);
    const size_t senders = std::max<size_t>(1, counters.joinedPeers.load());
    const double perSender =
        static_cast<double>(in - std::min(in, paceInSeen)) / seconds / static_cast<double>(senders);
    paceInSeen = in;
    const bool busy = dropped || behindInPace || pressedInPace || heldPackets != 0;
    behindInPace = false;
    pressedInPace = false;
    busyPeriods = busy ? busyPeriods + 1 : 0;
    const uint32_t floor = std::max<uint32_t>(1, cfg.minPacePerSecond);
    uint32_t next = pace;
    // A busy period alone may be a burst that passes: pacing starts once the
    // shard stays busy.
    const bool pacing = pace != 0 || busyPeriods >= std::max<uint32_t>(1, cfg.paceAfterBusyPeriods);
    if (busy && pacing) {
      const double from = pace == 0 ? perSender : static_cast<double>(pace);
      next = std::max(floor, static_cast<uint32_t>(from * 0.75));
    } else if (!busy && pace != 0 && share < 0.85) {
      // Well below its core, half as much again; near it, a fifth.
      next = pace + std::max<uint32_t>(1, share < 0.7 ? pace / 2 : pace / 5);
    }
    if (next >= cfg.maxPacketsPerPeerPerSecond)
      next = 0;
    if (next != pace && next == 0)
      spdlog::info("relay: the relay keeps up again; devices are no longer paced");
    else if (next != pace)
      spdlog::log(pace == 0 ? spdlog::level::warn : spdlog::level::info,
                  "relay: busy; devices paced at {} packets a second", next);
    pace = next;
    counters.pace.store(pace, std::memory_order_relaxed);
    if (busy && pace == 0) {
      // Busy but not pacing yet: what each device sends keeps counting, so
      // that the pace, once it starts, goes to those that sent more than it
      // over the whole busy stretch.
      unjudgedSeconds += seconds;
      return;
    }
    // Whoever was told keeps hearing the pace as it changes; the others only
    // once they send more than it.
    const double allowed = static_cast<double>(pace) * (seconds + unjudgedSeconds);
    unjudgedSeconds = 0;
    for (size_t slot = 0; slot < conns.size(); ++slot) {
      Conn& c = conns[slot];
      const uint32_t sent = c.sentInPace;
      c.sentInPace = 0;
      if (!c.joined || c.refused || c.cut)
        continue;
      const bool wants = pace != 0 && (c.toldPace != 0 || static_cast<double>(sent) > allowed);
      const uint32_t tell = wants ? pace : 0;
      if (tell != c.toldPace)
        TellPace(&host->peers[slot], c, tell);
    }
  }

  void NoteLoad(bool behindNow) {
    const int64_t now = clock->NowMs();
    if (behindNow != lastBehind) {
      lastBehind = behindNow;
      loadSinceMs = now;
    }
    const bool overloaded = counters.overloaded.load();
    if (!overloaded && behindNow && now - loadSinceMs >= cfg.overloadMs) {
      counters.overloaded.store(true);
      counters.overloadEpisodes.fetch_add(1);
      SetTimeouts(true);
      spdlog::warn("relay: the relay thread is behind; taking no new sessions for now");
    } else if (overloaded && !behindNow && now - loadSinceMs >= cfg.overloadMs) {
      counters.overloaded.store(false);
      SetTimeouts(false);
      spdlog::info("relay: the relay thread has caught up");
    }
  }

  // The relay, not the client, says who sent a packet, and a packet never
  // goes back to its sender. The script sees every packet first and may
  // keep it from the others: it referees the round.
  void Route(Session& s, ENetPeer* sender, int from, RelayPacket& in) {
    DropKind verdict = DropKind::kNone;
    CallScript(s, [&](RelayScript& script, RelayScriptContext& ctx) {
      verdict = script.OnPacket(ctx, from, in.opCode, in.data, in.targets);
    });
    if (s.ending)
      return;
    if (verdict != DropKind::kNone) {
      size_t kind = std::min(static_cast<size_t>(verdict), kDropKinds - 1);
      counters.droppedByScript[kind].fetch_add(1, std::memory_order_relaxed);
      if (IsFoul(verdict))
        Foul(s, sender, from);
      return;
    }
    RelayPacket out{in.opCode, from, in.intent, {}, std::move(in.data)};
    if (!proto::EncodeMessage(out, scratch)) {
      counters.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    bool reliable = in.intent == DeliveryIntent::RELIABLE;
    std::array<ENetPeer*, proto::kMaxPeerId> to{};
    size_t count = 0;
    if (in.targets.empty()) {
      for (int id = 1; id <= proto::kMaxPeerId; ++id) {
        if (id != from && s.peers[id] != nullptr)
          to[count++] = s.peers[id];
      }
    } else {
      for (int id : in.targets) {  // ascending and distinct: the codec saw to that
        if (id != 0 && id != from && s.peers[id] != nullptr)
          to[count++] = s.peers[id];
      }
    }
    FanOut(scratch, reliable, to, count);
  }

  // A peer that keeps breaking the rules leaves the match for good: its seat
  // is closed to it, so a new connection with the same token is refused too.
  void Foul(Session& s, ENetPeer* peer, int id) {
    Conn& c = ConnOf(peer);
    // Counted by seat, not by connection: coming back does not wipe them.
    if (++s.fouls[id] <= cfg.maxFoulsPerPeer || !c.joined)
      return;
    counters.peersExpelled.fetch_add(1, std::memory_order_relaxed);
    spdlog::warn("relay: peer {} of match {} expelled after {} fouls", id, s.matchId, s.fouls[id]);
    s.expelled[id] = true;
    DiscardHeld(SlotOf(peer));
    c.refused = true;
    SendControl(peer, proto::Refused{proto::RefuseReason::kExpelled});
    DisconnectLater(peer, proto::RefuseReason::kExpelled);
    // The seat is empty from now on; ENet's disconnect event finds the
    // connection already detached.
    c.joined = false;
    c.session = nullptr;
    s.peers[id] = nullptr;
    counters.joinedPeers.fetch_sub(1);
    GiveUpSeat(s, id);
  }

  void OnDisconnect(ENetPeer* peer, uint32_t data) {
    DropWaiting(peer);
    // Its held packets were acknowledged to it: they go to the match first.
    ReleaseHeld(SlotOf(peer), true);
    Conn& c = ConnOf(peer);
    Session* s = c.joined ? c.session : nullptr;
    int id = c.peerId;
    // The relay itself sent it away (flooding): it does not get to come back.
    const bool sentAway = c.refused;
    c = Conn{};
    if (s == nullptr)
      return;
    s->peers[id] = nullptr;
    counters.joinedPeers.fetch_sub(1);
    const int64_t now = clock->NowMs();
    if (std::all_of(s->peers.begin(), s->peers.end(), [](ENetPeer* p) { return p == nullptr; }))
      s->emptySinceMs = now;
    if (data == proto::kLeavingDisconnectData || sentAway || cfg.seatGraceMs == 0)
      return GiveUpSeat(*s, id);
    s->seat[id] = SeatState::kHeld;
    s->heldSinceMs[id] = now;
    counters.seatsHeld.fetch_add(1, std::memory_order_relaxed);
    CallScript(*s,
               [&](RelayScript& script, RelayScriptContext& ctx) { script.OnPeerAway(ctx, id); });
  }

  void Handle(ENetEvent& ev) {
    // A service call that comes back with a connection made or lost may not
    // have made its last walk: what it queued (acknowledgements among it)
    // waits for the flush.
    if (ev.type == ENET_EVENT_TYPE_CONNECT || ev.type == ENET_EVENT_TYPE_DISCONNECT)
      unsent = true;
    switch (ev.type) {
      case ENET_EVENT_TYPE_CONNECT:
        OnConnect(ev.peer);
        break;
      case ENET_EVENT_TYPE_RECEIVE:
        if (!OnReceive(ev.peer, ev.packet))
          enet_packet_destroy(ev.packet);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        // ENet's own timeout reports no data; a device that leaves says why.
        if (ev.data == 0 && ConnOf(ev.peer).connected && !ConnOf(ev.peer).refused)
          counters.peersTimedOut.fetch_add(1, std::memory_order_relaxed);
        OnDisconnect(ev.peer, ev.data);
        break;
      case ENET_EVENT_TYPE_NONE:
        break;
    }
  }

  // ---- time ------------------------------------------------------------------

  void RunTimers() {
    int64_t now = clock->NowMs();
    if (now < nextTickMs)
      return;
    nextTickMs = now + cfg.tickIntervalMs;
    JudgePace(now);
    // Only the sessions that are due: the others' scripts and seats are not
    // touched, which at hundreds of sessions a shard was a cache miss each,
    // a hundred times a second.
    while (!wakes.empty() && wakes.front().atMs <= now) {
      std::pop_heap(wakes.begin(), wakes.end());
      const Wake w = wakes.back();
      wakes.pop_back();
      Session& s = *w.session;
      if (w.atMs != s.wakeAtMs || s.ending)
        continue;
      s.wakeAtMs = kNever;
      if (s.scriptDueMs <= now) {
        CallScript(s,
                   [&](RelayScript& script, RelayScriptContext& ctx) { script.OnTick(ctx, now); });
      }
      for (int seat = 1; seat <= proto::kMaxPeerId && !s.ending; ++seat) {
        if (s.seat[seat] == SeatState::kHeld && now - s.heldSinceMs[seat] >= cfg.seatGraceMs)
          GiveUpSeat(s, seat);
      }
      bool empty =
          std::all_of(s.peers.begin(), s.peers.end(), [](ENetPeer* p) { return p == nullptr; });
      if (empty && now - s.emptySinceMs >= cfg.sessionIdleTimeoutMs)
        MarkEnding(s);
      if (!s.ending)
        Reschedule(s);
    }
    // A connection that never sends its join holds a slot of the peer table.
    while (!joining.empty()) {
      const auto [slot, at] = joining.front();
      Conn& c = conns[slot];
      if (!c.connected || c.joined || c.refused || c.connectedAtMs != at) {
        joining.pop_front();
        continue;
      }
      if (now - at < static_cast<int64_t>(cfg.joinTimeoutMs))
        break;
      joining.pop_front();
      Refuse(&host->peers[slot], proto::RefuseReason::kBadHandshake);
    }
  }

  // In the second after any peer connects or goes, ENet sends every
  // connected peer the host's bandwidth limits again, one reliable command
  // each. This host sets no limits (a peer learns that when it connects),
  // and with thousands of peers and players coming and going all the time
  // that was a burst of thousands of datagrams out and their acks back
  // every second, holding up every session's clock by tens of
  // milliseconds. So the host never asks for it.
  // One pass, without waiting (Poll waits for traffic itself).
  int Service(ENetEvent& ev) {
    host->recalculateBandwidthLimits = 0;
    const auto start = std::chrono::steady_clock::now();
    const int r = enet_host_service(host, &ev, 0);
    enetTime += std::chrono::steady_clock::now() - start;
    return r;
  }

  void Flush() {
    const auto start = std::chrono::steady_clock::now();
    enet_host_flush(host);
    enetTime += std::chrono::steady_clock::now() - start;
  }

  // Nothing to look after: no session, nobody connected, nothing asked for.
  // A packet still wakes the service at once, so a shard may then wait long.
  bool Idle() {
    if (host == nullptr || !sessions.empty() || host->connectedPeers > 0)
      return false;
    std::lock_guard lock(pendingMutex);
    return pendingCreates.empty() && pendingEnds.empty();
  }

  // Waits until a datagram is there or timeoutMs have passed, but, when it
  // may wait at all, not less than until minPassIntervalUs after the last
  // pass began: the next pass then takes everything that came meanwhile.
  void WaitForTraffic(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    if (timeoutMs > 0) {
      const auto start = Clock::now();
      const auto deadline = start + std::chrono::milliseconds(timeoutMs);
      const auto earliest =
          std::min(lastPassAt + std::chrono::microseconds(cfg.minPassIntervalUs), deadline);
      if (start < earliest)
        std::this_thread::sleep_until(earliest);
      pollfd socket{host->socket, POLLIN, 0};
      for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                      static_cast<long>(left.count() % 1'000'000'000)};
        if (ppoll(&socket, 1, &wait, nullptr) != 0)
          break;  // a datagram, or a signal: service now
      }
    }
    lastPassAt = Clock::now();
  }

  // The pass's time split between ENet and the relay, what came in by
  // kind, and (every 100 ms) what the kernel dropped at the socket.
  void PublishPassFigures(std::chrono::steady_clock::time_point passStart) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    const auto end = std::chrono::steady_clock::now();
    passTime += end - passStart;
    const auto enetSoFar = duration_cast<microseconds>(enetTime).count();
    const auto passSoFar = duration_cast<microseconds>(passTime).count();
    counters.enetUs.store(static_cast<uint64_t>(enetSoFar), std::memory_order_relaxed);
    counters.relayUs.store(static_cast<uint64_t>(std::max<int64_t>(0, passSoFar - enetSoFar)),
                           std::memory_order_relaxed);
    counters.acksIn.store(commandCounts.acks, std::memory_order_relaxed);
    counters.pingsIn.store(commandCounts.pings, std::memory_order_relaxed);
    counters.reliableIn.store(commandCounts.reliable, std::memory_order_relaxed);
    counters.otherCommandsIn.store(commandCounts.other, std::memory_order_relaxed);
    if (end - dropsReadAt >= std::chrono::milliseconds(100)) {
      dropsReadAt = end;
      const uint64_t drops = SocketDrops(host->socket);
      counters.socketDrops.store(drops - std::min(drops, socketDropsAtStart),
                                 std::memory_order_relaxed);
    }
  }

  // Whether a datagram waits in the host's socket.
  bool Readable() const {
    pollfd socket{host->socket, POLLIN, 0};
    return poll(&socket, 1, 0) > 0;
  }

  void Poll(int timeoutMs) {
    if (host == nullptr)
      return;
    // Our own wait, not the service's: ENet's would walk the peer table
    // again on every datagram that comes.
    WaitForTraffic(timeoutMs);
    const auto passStart = std::chrono::steady_clock::now();
    passUs =
        std::chrono::duration_cast<std::chrono::microseconds>(passStart.time_since_epoch()).count();
    tCommandCounts = &commandCounts;
    nowMs = clock->NowMs();
    ApplyPending();
    ENetEvent ev;
    // Each service call walks the whole peer table twice (sending before
    // and after it reads), the flush once more. A call only to learn that
    // nothing more came cost two walks a poll: the socket says so instead,
    // and what the events queued goes out with the flush.
    unsent = false;
    int r = Service(ev);
    bool behind = false;
    for (int round = 0; r > 0;) {
      do {
        Handle(ev);
        CutLaggards();
      } while (enet_host_check_events(host, &ev) > 0);
      Refill();
      if (++round >= cfg.maxServiceRoundsPerPoll) {
        behind = true;
        break;
      }
      if (!Readable())
        break;
      // More came meanwhile: the relay is busy, and what it routes from
      // here on waits a little to go out together.
      coalescing = cfg.coalesceUs != 0 && cfg.maxHandedBytesPerPeer != 0;
      if (StagedDue())
        HandStaged();
      // The sessions' clocks do not wait for it, and
      // the other relay threads of this core get a turn (at the same
      // real-time priority one that never blocks would keep the core):
      // shards side by side take turns instead of waiting out each other's
      // bursts.
      nowMs = clock->NowMs();
      if (nowMs >= nextTickMs) {
        RunTimers();
        CutLaggards();
      }
      sched_yield();
      unsent = false;
      r = Service(ev);
      nowMs = clock->NowMs();
    }
    NoteLoad(behind);
    behindInPace = behindInPace || behind;
    RunTimers();
    CutLaggards();
    FinishEndingSessions();
    Refill();
    ReleaseHeld();
    CutLaggards();
    coalescing = false;
    HandStaged();
    HandBatches();
    // The service's last walk sent everything queued before it; a flush is
    // only for what came after.
    if (unsent)
      Flush();
    unsent = false;
    PublishPassFigures(passStart);
    counters.queuedBytes.store(queuedBytes, std::memory_order_relaxed);
    counters.queuedBytesPeak.store(peakQueuedBytes, std::memory_order_relaxed);
    counters.waitingPackets.store(waitingPackets, std::memory_order_relaxed);
    counters.heldPackets.store(heldPackets, std::memory_order_relaxed);
    counters.heldBytes.store(heldBytes, std::memory_order_relaxed);
    counters.heldBytesPeak.store(peakHeldBytes, std::memory_order_relaxed);
    counters.backPressure.store(UnderPressure(), std::memory_order_relaxed);
    pressedInPace = pressedInPace || UnderPressure();
    // ENet's own counts of datagrams, resends and acknowledgements included.
    counters.datagramsSent.fetch_add(host->totalSentPackets, std::memory_order_relaxed);
    counters.datagramsReceived.fetch_add(host->totalReceivedPackets, std::memory_order_relaxed);
    host->totalSentPackets = 0;
    host->totalReceivedPackets = 0;
  }
};

RelayServer::RelayServer(RelayConfig config, std::shared_ptr<RelayClock> clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->clock = clock ? std::move(clock) : std::make_shared<SystemRelayClock>();
}

RelayServer::~RelayServer() = default;

bool RelayServer::Start() {
  Impl& m = *impl_;
  if (m.host != nullptr)
    return true;
  if (m.cfg.tokenSecret.empty()) {
    spdlog::error("relay: no token secret configured; refusing to start");
    return false;
  }
  m.signer = std::make_unique<MatchTokenSigner>(m.cfg.tokenSecret);
  InitEnetOnce();
  ENetAddress address{};
  if (enet_address_set_host_ip(&address, m.cfg.bindAddress.c_str()) != 0 &&
      enet_address_set_host(&address, m.cfg.bindAddress.c_str()) != 0) {
    spdlog::error("relay: cannot resolve bind address {}", m.cfg.bindAddress);
    return false;
  }
  address.port = m.cfg.port;
  size_t slots = m.cfg.EffectivePeerSlots();
  // ENet grants each connecting device a window of incoming bandwidth / 64 KiB
  // times 4 KiB (at least 4 KiB), and the device also keeps what it sends
  // under that bandwidth; the relay asks for no limit of its own otherwise.
  const size_t windowUnits =
      m.cfg.peerSendWindowBytes == 0
          ? 0
          : std::max<size_t>(1, m.cfg.peerSendWindowBytes / ENET_PROTOCOL_MINIMUM_WINDOW_SIZE);
  const auto windowBandwidth = static_cast<enet_uint32>(
      std::min<size_t>(windowUnits * ENET_PEER_WINDOW_SIZE_SCALE, 0xFFFFFFFFu));
  m.host = enet_host_create(&address, slots, proto::kChannelCount, windowBandwidth, 0);
  if (m.host == nullptr) {
    spdlog::error("relay: cannot bind {}:{}", m.cfg.bindAddress, m.cfg.port);
    return false;
  }
  enet_socket_set_option(m.host->socket, ENET_SOCKOPT_RCVBUF, m.cfg.socketBufferBytes);
  enet_socket_set_option(m.host->socket, ENET_SOCKOPT_SNDBUF, m.cfg.socketBufferBytes);
  // ENet would otherwise reassemble fragments up to 32 MiB before we could
  // look at a packet. Twice our own limit, so that a slightly oversized
  // message still reaches us to be dropped and counted; past that ENet drops
  // the fragments and only the sender's own reliable channel stalls.
  m.host->maximumPacketSize = 2 * proto::kMaxMessageBytes;
  m.host->duplicatePeers = std::min(m.cfg.maxPeersPerAddress, kEnetMaxPeers);
  // ENet counts what the relay holds back for a sender as waiting for us,
  // and acknowledges nothing more from it past this. It counts too what it
  // took from the device out of order (at most a send window) and cannot
  // hand over until the packet before it comes: past a hold alone, those
  // could fill the room the next packet in order needed, and the sender's
  // channel stood still until its device gave up.
  if (m.cfg.backPressureBytes != 0 && m.cfg.maxHeldBytesPerPeer != 0) {
    const size_t window = windowUnits == 0 ? size_t{ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE}
                                           : windowUnits * ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;
    m.host->maximumWaitingData = m.cfg.maxHeldBytesPerPeer + window;
  }
  m.host->intercept = &CountCommands;
  m.socketDropsAtStart = SocketDrops(m.host->socket);
  m.paceDropsSeen = m.socketDropsAtStart;
  m.paceJudgedAtMs = m.clock->NowMs();
  m.conns.assign(slots, Impl::Conn{});
  m.queues.assign(slots, Impl::Queue{});
  m.holds.assign(slots, Impl::Holding{});
  for (size_t i = 0; i < slots; ++i) {
    m.queues[i].owner = &m;
    m.queues[i].slot = static_cast<uint32_t>(i);
  }
  m.port.store(m.host->address.port);
  spdlog::info("relay: listening on {}:{} with {} peer slots", m.cfg.bindAddress,
               m.host->address.port, slots);
  return true;
}

uint16_t RelayServer::Port() const {
  return impl_->port.load();
}

bool RelayServer::CreateSession(const std::string& matchId, std::vector<SeatAssignment> seats,
                                std::unique_ptr<RelayScript>&& script, bool laterRound) {
  Impl& m = *impl_;
  bool valid = !matchId.empty() && matchId.size() <= MatchTokenSigner::kMaxIdBytes && script &&
               !seats.empty() && seats.size() <= static_cast<size_t>(proto::kMaxPeerId);
  std::set<int> peerIds;
  std::set<std::string> users;
  size_t people = 0;
  for (const auto& seat : seats) {
    people += seat.isBot ? 0 : 1;
    valid = valid && seat.peerId >= 1 && seat.peerId <= proto::kMaxPeerId && !seat.userId.empty() &&
            peerIds.insert(seat.peerId).second && users.insert(seat.userId).second;
  }
  std::lock_guard lock(m.pendingMutex);
  const int64_t now = m.clock->NowMs();
  const bool behind = m.counters.overloaded.load();
  if (valid && behind) {
    // Behind, the shard takes no new match, but the next round of a match
    // it already plays goes on here: one of its people sat in a session of
    // this shard that is still open or ended lately.
    const bool playsHere =
        laterRound && std::any_of(seats.begin(), seats.end(), [&](const SeatAssignment& seat) {
          auto seen = m.seenPlayers.find(seat.userId);
          return !seat.isBot && seen != m.seenPlayers.end() &&
                 (seen->second.live > 0 ||
                  now - seen->second.endedAtMs <= static_cast<int64_t>(m.cfg.laterRoundWithinMs));
        });
    if (!playsHere) {
      m.counters.overloadRefusals.fetch_add(1);
      m.counters.sessionsRefused.fetch_add(1);
      return false;
    }
  }
  if (!valid || m.reservedIds.size() >= m.cfg.maxSessions || m.reservedIds.count(matchId) != 0) {
    m.counters.sessionsRefused.fetch_add(1);
    return false;
  }
  if (behind)
    m.counters.laterRoundsWhileBehind.fetch_add(1);
  for (const SeatAssignment& seat : seats) {
    if (!seat.isBot)
      ++m.seenPlayers[seat.userId].live;
  }
  // Those who have not played here for a while are forgotten now and then.
  if (m.seenPlayers.size() > 2 * m.seenPrunedSize + 1024) {
    std::erase_if(m.seenPlayers, [&](const auto& entry) {
      return entry.second.live == 0 &&
             now - entry.second.endedAtMs > static_cast<int64_t>(m.cfg.laterRoundWithinMs);
    });
    m.seenPrunedSize = m.seenPlayers.size();
  }
  m.reservedIds.insert(matchId);
  m.reservedSeats[matchId] = people;
  m.seatsReserved += people;
  m.pendingCreates.push_back({matchId, std::move(seats), std::move(script)});
  return true;
}

bool RelayServer::SeatOpen(const std::string& matchId, int peerId) const {
  if (peerId < 1 || peerId > proto::kMaxPeerId)
    return false;
  std::lock_guard lock(impl_->pendingMutex);
  if (impl_->reservedIds.count(matchId) == 0)
    return false;
  auto it = impl_->givenUpSeats.find(matchId);
  return it == impl_->givenUpSeats.end() || (it->second & (1u << peerId)) == 0;
}

void RelayServer::EndSession(const std::string& matchId) {
  std::lock_guard lock(impl_->pendingMutex);
  impl_->pendingEnds.push_back(matchId);
}

void RelayServer::Poll(int timeoutMs) {
  impl_->Poll(timeoutMs);
}

void RelayServer::Run() {
  // Stop() may come before this thread gets here; it still ends the loop.
  // An idle shard waits longer: a server runs a shard per core, and most of
  // them wait for their first match most of the time.
  constexpr int kBusyWaitMs = 2;
  constexpr int kIdleWaitMs = 50;
  while (!impl_->stopping.load())
    impl_->Poll(impl_->Idle() ? kIdleWaitMs : kBusyWaitMs);
}

void RelayServer::Stop() {
  impl_->stopping.store(true);
}

RelayLoad RelayServer::Load() const {
  std::lock_guard lock(impl_->pendingMutex);
  return {impl_->reservedIds.size(), impl_->seatsReserved, impl_->cfg.maxSessions,
          impl_->cfg.maxJoinedPeers};
}

const std::string& RelayServer::ShardId() const {
  return impl_->cfg.shardId;
}

RelayStats RelayServer::Stats() const {
  const Counters& c = impl_->counters;
  RelayStats s;
  s.packetsIn = c.packetsIn.load();
  s.packetsDelivered = c.packetsDelivered.load();
  s.droppedMalformed = c.droppedMalformed.load();
  s.droppedOversized = c.droppedOversized.load();
  s.droppedRateLimited = c.droppedRateLimited.load();
  s.joinsAccepted = c.joinsAccepted.load();
  s.joinsRefused = c.joinsRefused.load();
  s.sessionsRefused = c.sessionsRefused.load();
  s.sessionsEnded = c.sessionsEnded.load();
  s.scriptFailures = c.scriptFailures.load();
  s.overLimitRelayed = c.overLimitRelayed.load();
  s.slowDowns = c.slowDowns.load();
  s.floodDisconnects = c.floodDisconnects.load();
  s.overloadRefusals = c.overloadRefusals.load();
  s.overloadEpisodes = c.overloadEpisodes.load();
  s.overloaded = c.overloaded.load();
  s.shedUnreliable = c.shedUnreliable.load();
  s.receiversCut = c.receiversCut.load();
  s.queuedBytes = c.queuedBytes.load();
  s.queuedBytesPeak = c.queuedBytesPeak.load();
  s.waitingPackets = c.waitingPackets.load();
  s.packetsHeld = c.packetsHeld.load();
  s.holdsFull = c.holdsFull.load();
  s.heldDropped = c.heldDropped.load();
  s.heldPackets = c.heldPackets.load();
  s.heldBytes = c.heldBytes.load();
  s.heldBytesPeak = c.heldBytesPeak.load();
  s.backPressure = c.backPressure.load();
  s.datagramsSent = c.datagramsSent.load();
  s.datagramsReceived = c.datagramsReceived.load();
  s.socketDrops = c.socketDrops.load();
  s.pace = c.pace.load();
  s.pacesSent = c.pacesSent.load();
  s.acksIn = c.acksIn.load();
  s.pingsIn = c.pingsIn.load();
  s.reliableIn = c.reliableIn.load();
  s.otherCommandsIn = c.otherCommandsIn.load();
  s.enetUs = c.enetUs.load();
  s.relayUs = c.relayUs.load();
  s.peersExpelled = c.peersExpelled.load();
  for (size_t k = 0; k < kDropKinds; ++k)
    s.droppedByScript[k] = c.droppedByScript[k].load();
  s.seatsHeld = c.seatsHeld.load();
  s.peersTimedOut = c.peersTimedOut.load();
  s.laterRoundsWhileBehind = c.laterRoundsWhileBehind.load();
  s.rejoins = c.rejoins.load();
  s.takeovers = c.takeovers.load();
  s.rejoinsThrottled = c.rejoinsThrottled.load();
  s.seatsGivenUp = c.seatsGivenUp.load();
  s.liveSessions = c.liveSessions.load();
  s.joinedPeers = c.joinedPeers.load();
  return s;
}

}  // namespace qv::relay
