#pragma once
// The realtime relay: one ENet host carrying the numbered packets of many
// matches, one session per match, each with its relay-side script as peer 0.
//
// Threads: Poll, Run and everything a script does happen on one thread.
// CreateSession, EndSession, Stop, Stats and Port may be called from any
// thread (the backend creates sessions from its own).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv/server/relay/relay_clock.h"
#include "qv/server/relay/relay_config.h"
#include "qv/server/relay/relay_script.h"

namespace qv::relay {

struct RelayStats {
  uint64_t packetsIn = 0;           // match packets accepted from peers
  uint64_t packetsDelivered = 0;    // copies handed to peers (script sends included)
  uint64_t droppedMalformed = 0;    // did not decode, or the wrong kind at the wrong time
  uint64_t droppedOversized = 0;    // larger than a message may be
  uint64_t droppedRateLimited = 0;  // unreliable packets over a peer's limit
  uint64_t overLimitRelayed = 0;    // reliable packets over the limit, delivered all the same
  uint64_t slowDowns = 0;           // slow-down messages sent
  uint64_t floodDisconnects = 0;    // peers disconnected for flooding past the grace
  uint64_t overloadRefusals = 0;    // sessions refused while the relay thread was behind
  uint64_t overloadEpisodes = 0;    // times the relay thread fell behind
  bool overloaded = false;          // behind right now
  uint64_t shedUnreliable = 0;      // unreliable copies not queued for a peer over its share
  uint64_t receiversCut = 0;        // peers cut for falling too far behind their match
  size_t queuedBytes = 0;           // queued for peers now (packets and ENet's bookkeeping)
  size_t queuedBytesPeak = 0;       // the most queued at once so far
  size_t waitingPackets = 0;        // reliable copies waiting in the relay for room in a window
  uint64_t datagramsSent = 0;       // UDP datagrams out, resends and acknowledgements included
  uint64_t datagramsReceived = 0;   // UDP datagrams in
  // Datagrams the kernel dropped at the relay's socket for want of room in
  // its receive buffer (the relay thread read too slowly); they never reach
  // ENet, whatever they carried.
  uint64_t socketDrops = 0;
  // Pacing: the pace devices are asked to keep now (packets a second; 0:
  // none), and how many Pace messages were sent.
  uint32_t pace = 0;
  uint64_t pacesSent = 0;
  // What the datagrams that came in carried, command by command:
  // acknowledgements, pings, reliable packets (resends included), the rest.
  uint64_t acksIn = 0;
  uint64_t pingsIn = 0;
  uint64_t reliableIn = 0;
  uint64_t otherCommandsIn = 0;
  // The relay thread's time, in microseconds: inside ENet's service and
  // flush (its sends, resends and acknowledgements, and reading datagrams),
  // and in the relay's own handling of what came (routing, scripts).
  uint64_t enetUs = 0;
  uint64_t relayUs = 0;
  // Later rounds of matches on the shard opened while it was behind.
  uint64_t laterRoundsWhileBehind = 0;
  // Back-pressure: packets held with their sender while the queues they are
  // for drain, times a sender's hold filled (ENet then left its packets
  // unacknowledged on the device for a while), held packets dropped because
  // their session ended or their sender was expelled first, and now.
  uint64_t packetsHeld = 0;
  uint64_t holdsFull = 0;
  uint64_t heldDropped = 0;
  size_t heldPackets = 0;
  size_t heldBytes = 0;
  size_t heldBytesPeak = 0;
  bool backPressure = false;  // more than backPressureBytes queued right now
  uint64_t joinsAccepted = 0;
  uint64_t joinsRefused = 0;
  uint64_t sessionsRefused = 0;
  uint64_t sessionsEnded = 0;
  uint64_t scriptFailures = 0;    // a script threw; its session was ended
  uint64_t seatsHeld = 0;         // connections that dropped without a goodbye
  uint64_t peersTimedOut = 0;     // of those, connections ENet found silent (its timeout)
  uint64_t rejoins = 0;           // seats joined again (a takeover included)
  uint64_t takeovers = 0;         // rejoins that pushed out a connection still open
  uint64_t rejoinsThrottled = 0;  // refused: the seat came back too often
  uint64_t seatsGivenUp = 0;      // left on purpose, or the grace ran out
  // Packets of players that the session's script kept from the others, by
  // the reason it gave (index: DropKind; [0] stays 0).
  std::array<uint64_t, kDropKinds> droppedByScript{};
  uint64_t peersExpelled = 0;  // disconnected for breaking the rules too often
  size_t liveSessions = 0;
  size_t joinedPeers = 0;
};

// What the backend weighs when it places a match: sessions and people's seats
// promised (open or about to open) against the limits. Bots hold no seat on
// the relay. The relay itself refuses sessions past maxSessions and joins past
// maxSeats; placement keeps new matches off a shard before it gets there.
struct RelayLoad {
  size_t sessions = 0;
  size_t seats = 0;
  size_t maxSessions = 0;
  size_t maxSeats = 0;
  // True when a match of `people` more seats would pass a limit.
  bool Full(size_t people) const { return sessions >= maxSessions || seats + people > maxSeats; }
  // The fuller of the two measures, 0 (idle) to 1 (full).
  double Fill() const {
    double a = maxSessions ? static_cast<double>(sessions) / static_cast<double>(maxSessions) : 1;
    double b = maxSeats ? static_cast<double>(seats) / static_cast<double>(maxSeats) : 1;
    return a > b ? a : b;
  }
};

class RelayServer {
 public:
  // The clock defaults to the system clock.
  explicit RelayServer(RelayConfig config, std::shared_ptr<RelayClock> clock = nullptr);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds the host. False when the address cannot be bound or the token
  // secret is empty.
  bool Start();
  uint16_t Port() const;

  // Opens the session of a match. Refused (false) when the relay is full,
  // the match already has a session, or the seats are not 1 to 6 distinct
  // peer ids of distinct users, or there is no script. The script is taken
  // only when the session is opened: a refused one stays with the caller.
  // While the relay thread is behind, only a later round (not a match's
  // first) whose people played on this shard lately is opened.
  bool CreateSession(const std::string& matchId, std::vector<SeatAssignment> seats,
                     std::unique_ptr<RelayScript>&& script, bool laterRound = false);
  void EndSession(const std::string& matchId);
  // Whether the seat of peerId in the match can still be joined: the session
  // lives and the seat has not been given up. Any thread.
  bool SeatOpen(const std::string& matchId, int peerId) const;

  // Waits up to timeoutMs for a datagram (and, when it may wait, until
  // RelayConfig::minPassIntervalUs after the last pass began), then services
  // the host once, runs due script ticks and sends what was queued.
  void Poll(int timeoutMs);
  // Polls until Stop() is called.
  void Run();
  void Stop();

  RelayStats Stats() const;
  RelayLoad Load() const;
  const std::string& ShardId() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::relay
