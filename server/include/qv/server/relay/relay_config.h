#pragma once
// Every tunable of the relay in one place. Defaults suit one machine; the
// server's settings file overrides them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::relay {

// One ENet host addresses at most 4,095 peers (its peer id has 12 bits).
inline constexpr size_t kEnetMaxPeers = 4095;

struct RelayConfig {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;  // 0: the system picks one; read it back with RelayServer::Port()

  // HMAC key of the per-match access tokens, shared with the backend. A
  // setting, never a constant; an empty secret keeps the relay from starting.
  std::string tokenSecret;
  // This relay's name among the shards the backend places matches on; a
  // token signed for another shard is refused.
  std::string shardId;

  // Load limits. Sessions past maxSessions and joins past maxJoinedPeers are
  // refused so that running matches keep their share of the one relay thread.
  size_t maxSessions = 500;
  size_t maxJoinedPeers = 3000;
  // ENet walks every slot of its peer table on each service call, so the
  // table is sized to need: the joined peers plus room for handshakes and
  // refusals, capped at what one host can address. 0: derive it.
  size_t peerSlots = 0;
  // How many connections one address may hold; loopback load tests need
  // thousands, a public relay wants a small number.
  size_t maxPeersPerAddress = kEnetMaxPeers;

  // Default kernel buffers (256 KiB) overflow under a few thousand peers and
  // ENet then loses datagrams it has to resend; 4 MiB held in load tests.
  int socketBufferBytes = 4 * 1024 * 1024;

  uint32_t tickIntervalMs = 100;           // how often scripts get OnTick
  uint32_t joinTimeoutMs = 5000;           // connect to join message
  uint32_t sessionIdleTimeoutMs = 120000;  // a session with nobody in it ends
  uint32_t peerTimeoutMinMs = 5000;        // ENet's dead-peer detection
  uint32_t peerTimeoutMaxMs = 15000;
  // How long the relay hears nothing from a peer before it pings it; at
  // most peerTimeoutMinMs, 0: ENet's 500 ms. The game's devices ping after
  // 500 ms of silence themselves, so a device that is there is heard from
  // well within this; the relay's own pings were a second exchange of
  // datagrams a device and second at the round's one tick a second (a
  // quarter of a busy shard's datagrams). A device that went silent is
  // pinged, and so timed out, this much later after its last word.
  uint32_t peerPingIntervalMs = 1500;
  // How long the seat of a peer that dropped without a goodbye stays its
  // own: the same user may join again with the seat's token (from any
  // address) until then. 0 gives a dropped seat up at once.
  uint32_t seatGraceMs = 30000;
  // A seat may come back rejoinBurst times in a row, then once every
  // rejoinRefillMs: a device that reconnects in a loop costs the others a
  // state packet each time, so it waits.
  uint32_t rejoinBurst = 4;
  uint32_t rejoinRefillMs = 5000;
  // Packets one peer may send per second; a round sends a few per second, a
  // flood is not a player. Past it the peer is told to slow down and its
  // unreliable packets are dropped; its reliable ones still go through (ENet
  // has acknowledged them to the sender), and a peer still over the limit
  // floodGraceMs after being told is disconnected from its match.
  uint32_t maxPacketsPerPeerPerSecond = 200;
  uint32_t floodGraceMs = 3000;
  // A relay thread that has had more datagrams waiting than one poll reads,
  // poll after poll for this long, is behind: it takes no new sessions and
  // drops the unreliable packets of peers over half the limit, until it has
  // kept up for as long.
  uint32_t overloadMs = 500;
  // Meanwhile its peers' timeouts are this many times as long: it cannot
  // read their acknowledgements in time, so their silence is its own doing.
  uint32_t overloadTimeoutFactor = 3;
  // Every round is a session of its own. While behind, the relay still opens
  // a later round of a match whose people sat in a session here that is
  // open or ended at most this long ago: the matches it plays play on.
  uint32_t laterRoundWithinMs = 120000;
  // What the relay keeps queued for its peers (packets sent and not yet
  // acknowledged, or not yet sent), counted with ENet's own bookkeeping per
  // packet. A peer whose queue would pass maxQueuedBytesPerPeer cannot keep
  // up with its match: its unreliable packets are skipped and, at the next
  // reliable one, its connection is cut so that it rejoins and is sent the
  // match's state afresh instead of growing the relay without end. Past
  // maxQueuedBytes in all, the peers holding more than an equal share are
  // treated the same way.
  size_t maxQueuedBytesPerPeer = 256 * 1024;
  size_t maxQueuedBytes = 64 * 1024 * 1024;
  // Back-pressure, so that an overload that lasts does not reach
  // maxQueuedBytes and cut honest peers. Past backPressureBytes queued in
  // all, a reliable packet whose addressees include a peer holding more
  // than an equal share of it waits, as it came, with its sender (the
  // script has not seen it yet); the sender's later packets wait behind it.
  // They go on, in order, as those queues drain. A receiver that has taken
  // nothing for stalledReceiverMs holds nobody back: it is treated as above
  // (cut at its limit). 0 turns back-pressure off.
  size_t backPressureBytes = 16 * 1024 * 1024;
  // What a held-back sender may have waiting in the relay. Past it ENet
  // stops acknowledging its packets (they stay on the device, which resends
  // them), so nothing is lost and the sender slows to what its match can
  // take. A few of the largest messages; a device's tens of seconds of play.
  // ENet may also hold up to a send window (below) of the sender's packets
  // that came out of order, so a sender has at most this plus the window
  // waiting in the relay.
  size_t maxHeldBytesPerPeer = 12 * 1024;
  // Reliable data a device may have sent to the relay and not yet had
  // acknowledged (its ENet window, which the relay grants at connect; a
  // multiple of 4 KiB, at least 4 KiB). A device whose packets wait with it
  // sends again what was not acknowledged, and the whole window each time:
  // ENet's default of 64 KiB let an overload that lasts spend the relay's
  // core on those resends. A round sends a few small packets a second.
  // ENet also holds a device to 16 times this in bytes a second. 0: ENet's
  // default.
  size_t peerSendWindowBytes = 4 * 1024;
  uint32_t stalledReceiverMs = 5000;
  // However full its match-mates' queues, a held-back sender moves at least
  // one packet on this often (unless a receiver is near its own limit), so
  // that no device goes without an acknowledgement for long enough to give
  // its connection up. 0: only as the queues drain.
  uint32_t heldProgressMs = 500;
  // Reliable bytes handed to ENet for one peer and not yet acknowledged; the
  // rest waits in the relay, in order, until acknowledgements make room.
  // ENet walks everything it holds for a peer on every send pass, skipping
  // what does not fit the peer's window, so a backlog left with it costs
  // the relay thread more the longer it grows. A few KiB keeps a peer's
  // pipe full at round-trip times of tens of milliseconds. 0 hands every
  // packet to ENet at once (kept to compare against).
  size_t maxHandedBytesPerPeer = 4 * 1024;
  // Pacing. Past its saturation the relay used to read fewer datagrams than
  // came, and the kernel dropped the rest at its socket: devices' packets,
  // and with them the acknowledgements and pings that keep connections
  // alive, whoever sent them. So every pacePeriodMs it judges whether it is
  // busy (its socket dropped datagrams, a poll left datagrams waiting, or
  // more than backPressureBytes are queued) and tells each device that sends
  // more than the pace to send at most that many packets a second
  // (proto::Pace). The pace starts at three quarters of what each device
  // sent in the period and shrinks by a quarter each period the relay stays
  // busy, never below minPacePerSecond; each period it keeps up it grows by
  // half (its thread under 70 % of its core) or a fifth (under 85 %), and is
  // lifted (Pace 0) once it reaches
  // maxPacketsPerPeerPerSecond. A device that keeps to it sends the relay
  // what it can read; one that does not is held back and flood-limited as
  // before. 0 turns pacing off.
  uint32_t pacePeriodMs = 1000;
  // Pacing starts only after this many busy periods in a row: one busy
  // second alone (thousands of devices joining and sending at once) passes
  // by itself, and pacing then would hold devices below what they send for
  // the seconds the pace takes to climb back.
  uint32_t paceAfterBusyPeriods = 2;
  uint32_t minPacePerSecond = 4;
  // While devices are paced, a peer's reliable copies go to ENet at most
  // this often, together, so that a datagram carries several instead of
  // one: fewer sends through the kernel and fewer acknowledgements to read,
  // for up to this much more delay. 0: each copy as it comes.
  uint32_t pacedBatchMs = 200;
  // Packets against the rules (as the session's script judges them) that a
  // peer may send in one match before it is disconnected from it for good.
  // Honest devices send none; a few spare ones forgive a bug, not a cheat.
  uint32_t maxFoulsPerPeer = 5;
  // Service rounds per Poll: each round walks the peer table once and reads
  // up to 256 datagrams.
  int maxServiceRoundsPerPoll = 64;
  // Least time from the start of one pass over the host to the next, when
  // Poll may wait at all. Each pass walks ENet's whole peer table; left to
  // itself ENet makes a pass of every datagram that wakes it, and with
  // thousands of peers sending acknowledgements and pings that walk was
  // most of the relay thread's time. Waiting out the rest of the interval
  // lets one pass take everything that came meanwhile, for at most this
  // much more delay. 0: a pass for each wake-up, as ENet does.
  uint32_t minPassIntervalUs = 1000;
  // While a poll has more datagrams to read than one service round takes
  // (the relay is busy), the reliable copies it routes wait here up to this
  // long, in order, and then go to ENet together: a peer then gets the
  // copies of several senders in one datagram, and acknowledges them in
  // one, where each service round (every 256 datagrams read) would have
  // sent each copy alone. The kernel's cost goes by datagram, so a busy
  // relay carries more packets for the same work, for at most this much
  // more delay while it is busy. A poll with nothing more to read sends
  // everything at its end, as without it. 0: copies go with the next
  // service round.
  uint32_t coalesceUs = 5000;

  size_t EffectivePeerSlots() const {
    size_t slots = peerSlots != 0 ? peerSlots : maxJoinedPeers + maxJoinedPeers / 8 + 16;
    return slots < kEnetMaxPeers ? slots : kEnetMaxPeers;
  }
};

}  // namespace qv::relay
