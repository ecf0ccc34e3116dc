// Relay throughput and latency against a bare ENet fan-out server.
//
// Rooms of six clients each send a round's packet mix: mostly RELIABLE small
// packets to the whole room, some UNRELIABLE time stamps to the script (which
// answers the sender). The same clients run first against a bare fan-out
// server with no checks (written here), then against our relay, each server
// on one thread, the clients in other processes (one thread each). With
// several --rates, each server runs at each rate and the ratio is taken at
// each one's saturation point (the rate with the most deliveries). Prints
// figures; asserts nothing.
//
// --traffic picks what the relay is sent. "anchor" is the mix above, judged
// by a script that only answers the time stamps. "round" plays the game's
// rounds on the real round script, referee on: each round its own session
// with its own tokens, as the server opens them; the devices answer the roll
// call, ask for the letter, stop their wheel, send their words when the
// first seat presses stop, announce each vote step a tick after the last one
// ended, and in each step vote once on every other seat's answer, --rate
// votes a second, then leave when the winners come and join the next round.
// The votes (reliable, the anchor packet's size, relayed by the script to the
// five others) are the bulk; the round's clock ticks every 1/--rate s and a
// vote step lasts six ticks, so a step has room for its five votes. The bare
// server is always sent the anchor mix.
//
//   relay_bench                                        # modest run, well under a minute
//   relay_bench --peers 4000 --seconds 20 --client-processes 6   # the big run
//   relay_bench --peers 3000 --rates 10,15,20,25 --server-cpu 2 --client-cpus 3-12
//   relay_bench --peers 3000 --rates 10,40 --traffic anchor,round --unreliable-share 0
//
// Offered load is peers x rate x (5 x reliable share + unreliable share)
// deliveries per second; raise --rate to find where a server saturates.
// "lost" counts RELIABLE copies not yet in when the drain (up to 5 s after
// sending stops, ended early once nothing more arrives) is over; below
// saturation it must be 0. "in window" counts only what arrived while the
// clients were sending: rounds keep their clocks ticking after that, so the
// round traffic's ratio is taken on it, for both servers.
#include <enet/enet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "qv/bench/process.h"
#include "qv/protocol/match_packets.h"
#include "qv/protocol/relay_codec.h"
#include "qv/server/relay/match_token.h"
#include "qv/server/relay/relay_server.h"
#include "qv/server/round/round_script.h"

namespace {

using namespace qv;
using proto::DeliveryIntent;
using proto::PacketData;
using SteadyClock = std::chrono::steady_clock;
namespace pkt = proto::pkt;

constexpr int kRoomSize = 6;
// Traffic shaped like the game's: reliable votes to the session and
// unreliable time stamps to the script, carrying the bench's own sequence
// number and send time.
constexpr int32_t kOpVote = proto::pkt::vote::kOp;
constexpr int32_t kOpStamp = proto::pkt::time_stamp::kOp;
constexpr std::string_view kHeader = proto::kCategories[1].header;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

struct Options {
  int peers = 600;
  double seconds = 5;
  double rate = 10;  // packets per client per second
  double unreliableShare = 0.1;
  int clientThreads = 4;  // client processes, one thread each
  std::string mode = "both";
  std::vector<double> rates;  // several: find where each server saturates
  std::string serverCpu, clientCpus;
  int shards = 1;
  std::vector<int> handedKib;     // relay variants; empty: the default
  std::vector<int> pressureMib;   // relay variants of the back-pressure mark; empty: the default
  int heldKib = -1;               // what a held-back sender may have waiting; -1: the default
  std::vector<int> windowKib;     // relay variants of the devices' send window; empty: the default
  int heldProgressMs = -1;        // a held-back sender's least pace; -1: the default
  std::vector<int> minPassUs;     // relay variants of the least time between passes; empty: default
  std::vector<int> pacedBatchMs;  // relay variants of the paced batch interval; empty: default
  std::vector<int> coalesceUs;    // relay variants of how long a busy relay gathers copies
  std::vector<std::string> traffic{"anchor"};
  bool timeline = false;  // a line a second: who disconnected, what is queued, held, behind
  // Reliable packets a client hands ENet unacknowledged at most; the rest it
  // keeps itself. 0: everything to ENet at once.
  int deviceQueue = 0;
};

// What the relay's clients send (the bare server always gets the anchor mix).
enum class Traffic { kAnchor, kRound };

// The round traffic's clock: a tick every 1/rate s (10 ms at the least, the
// relay's own tick), six to a vote step.
int64_t RoundTickMs(double rate) {
  return std::max<int64_t>(10, std::llround(1000.0 / rate));
}

round::RoundConfig BenchRoundConfig(double rate) {
  round::RoundConfig c;
  c.tickMs = RoundTickMs(rate);
  c.voteStepTicks = 6;
  // Word entry ends when the first seat presses stop; the ticks are spare.
  c.wordEntryTicks = 41;
  // Every device waits for the others to connect before it answers the roll
  // call, and the clients connect before the measured time begins.
  c.joinTimeoutMs = 120'000;
  c.rollCallTimeoutMs = 120'000;
  // The devices do not report points; the results go out a tick later.
  c.resultsTimeoutMs = c.tickMs;
  c.endGraceMs = 5'000;  // the devices leave once the winners are in
  // The lead-in as the server derives it from its tick. The late-vote
  // window is the server's at its one-second tick: the round's clock runs
  // fast here, but a loaded relay's delay does not shrink with it, and a
  // vote it delays by 100 ms still counts in a real round.
  c.voteLeadInMs = std::max<int64_t>(1, c.tickMs / 2);
  c.lateVoteMs = std::max<int64_t>(c.voteLeadInMs, round::RoundConfig{}.tickMs / 2);
  c.referee = true;
  return c;
}

// The seat's user id in room `room`, the same in every round.
std::string UserOf(int room, int id) {
  return "u" + std::to_string(room) + "-" + std::to_string(id);
}

std::string MatchOf(int room, int round) {
  return "m" + std::to_string(room) + "r" + std::to_string(round);
}

constexpr int kMaxRooms = 40000 / kRoomSize + 1;
// The vote packet's send time, in a field the vote does not use.
constexpr int kVoteSentField = 5;

void PinThisThread(const std::string& cpus) {
  if (cpus.empty())
    return;
  cpu_set_t set = qv::bench::CpuSet(cpus);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// ---- the bare fan-out server ------------------------------------------------

class BareServer {
 public:
  explicit BareServer(size_t slots) {
    ENetAddress a{};
    enet_address_set_host_ip(&a, "127.0.0.1");
    host_ = enet_host_create(&a, slots, proto::kChannelCount, 0, 0);
    enet_socket_set_option(host_->socket, ENET_SOCKOPT_RCVBUF, 4 << 20);
    enet_socket_set_option(host_->socket, ENET_SOCKOPT_SNDBUF, 4 << 20);
    roomOf_.assign(slots, -1);
  }
  ~BareServer() { enet_host_destroy(host_); }
  uint16_t Port() const { return host_->address.port; }

  void Run(std::atomic<bool>& stop) {
    while (!stop.load()) {
      ENetEvent ev;
      int r = enet_host_service(host_, &ev, 2);
      for (int round = 0; r > 0;) {
        do {
          Handle(ev);
        } while (enet_host_check_events(host_, &ev) > 0);
        if (++round >= 64)
          break;
        r = enet_host_service(host_, &ev, 0);
      }
      enet_host_flush(host_);
      sent_.fetch_add(host_->totalSentPackets, std::memory_order_relaxed);
      received_.fetch_add(host_->totalReceivedPackets, std::memory_order_relaxed);
      host_->totalSentPackets = 0;
      host_->totalReceivedPackets = 0;
    }
  }
  // UDP datagrams out and in so far, resends and acknowledgements included.
  uint64_t DatagramsSent() const { return sent_.load(); }
  uint64_t DatagramsReceived() const { return received_.load(); }

 private:
  void Handle(ENetEvent& ev) {
    size_t slot = static_cast<size_t>(ev.peer - host_->peers);
    if (ev.type == ENET_EVENT_TYPE_CONNECT) {
      int room = static_cast<int>(ev.data);
      if (rooms_.size() <= static_cast<size_t>(room))
        rooms_.resize(room + 1);
      rooms_[room].push_back(ev.peer);
      roomOf_[slot] = room;
    } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT && roomOf_[slot] >= 0) {
      auto& members = rooms_[roomOf_[slot]];
      members.erase(std::remove(members.begin(), members.end(), ev.peer), members.end());
      roomOf_[slot] = -1;
    } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
      ENetPacket* p = ev.packet;
      if (ev.channelID == proto::kUnreliableChannel) {
        enet_peer_send(ev.peer, proto::kUnreliableChannel, p);  // answer the stamp
      } else if (roomOf_[slot] >= 0) {
        for (ENetPeer* member : rooms_[roomOf_[slot]]) {
          if (member != ev.peer)
            enet_peer_send(member, proto::kReliableChannel, p);
        }
      }
      if (p->referenceCount == 0)
        enet_packet_destroy(p);
    }
  }

  ENetHost* host_;
  std::atomic<uint64_t> sent_{0}, received_{0};
  std::vector<std::vector<ENetPeer*>> rooms_;
  std::vector<int> roomOf_;
};

// The relay's side of the mix: answer time stamps, ignore the rest.
class StampScript final : public relay::RelayScript {
 public:
  void OnPeerJoined(relay::RelayScriptContext&, int) override {}
  void OnPeerLeft(relay::RelayScriptContext&, int) override {}
  relay::DropKind OnPacket(relay::RelayScriptContext& ctx, int from, int32_t op,
                           const PacketData& data, const std::vector<int>&) override {
    if (op == kOpStamp)
      ctx.Send(op, DeliveryIntent::UNRELIABLE, data, {from});
    return relay::DropKind::kNone;
  }
  void OnTick(relay::RelayScriptContext&, int64_t) override {}
};

// ---- clients ---------------------------------------------------------------

struct Client {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  std::string token;  // empty against the bare server
  bool ready = false;
  int64_t nextSendNs = 0;
  int32_t seq = 0;
  // With --device-queue: reliable packets with ENet and not yet acknowledged,
  // and those the device keeps itself meanwhile, as made (send time inside).
  int withEnet = 0;
  std::deque<ENetPacket*> own;
  // The relay's pace, kept as the game's client keeps it: past it, packets
  // wait on the device in order and go as turns come, a tenth of a second's
  // worth together.
  uint32_t pace = 0;
  double turns = 0;
  int64_t turnsAtNs = 0;
  std::deque<std::pair<uint8_t, ENetPacket*>> paced;
};

// Hands the client's paced packets to ENet as far as its pace allows.
bool SendPaced(Client& c, int64_t now) {
  if (c.paced.empty())
    return false;
  if (c.pace != 0) {
    const double most = std::max(1.0, static_cast<double>(c.pace) / 10.0);
    c.turns = std::min(
        most, c.turns + static_cast<double>(now - c.turnsAtNs) * static_cast<double>(c.pace) / 1e9);
  }
  c.turnsAtNs = now;
  // A tenth of a second's turns together, as the game's client sends them.
  if (c.pace != 0 && c.turns < std::min(std::max(1.0, static_cast<double>(c.pace) / 10.0),
                                        static_cast<double>(c.paced.size())))
    return false;
  bool sent = false;
  while (!c.paced.empty() && (c.pace == 0 || c.turns >= 1)) {
    if (c.pace != 0)
      c.turns -= 1;
    enet_peer_send(c.peer, c.paced.front().first, c.paced.front().second);
    c.paced.pop_front();
    sent = true;
  }
  return sent;
}

// Latency histogram: 10 µs steps up to 100 ms, then 1 ms steps up to 10 s.
constexpr int kFineBuckets = 10000, kCoarseBuckets = 9900;

// Everything the client processes share with this one: an anonymous shared
// mapping made before the fork, lock-free atomics only.
struct Shared {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stopSending{false}, stopAll{false};
  std::atomic<int64_t> sendUntilNs{0};
  std::atomic<uint64_t> sentReliable{0}, sentUnreliable{0}, gotReliable{0}, gotUnreliable{0};
  std::atomic<uint64_t> disconnected{0};  // clients the server let go or timed out
  std::array<std::atomic<uint64_t>, kFineBuckets + kCoarseBuckets + 1> latency{};
  // Deliveries that arrived while the clients were sending.
  std::atomic<uint64_t> gotInWindow{0};
  // Round traffic: votes sent and relayed, rounds played to their winners,
  // refusals by reason, and the round each room's devices have reached (the
  // bench opens the sessions ahead of them).
  std::atomic<uint64_t> votesSent{0}, votesGot{0}, votesInWindow{0}, roundsPlayed{0};
  std::array<std::atomic<uint64_t>, 16> refused{};
  // Disconnects the device did not ask for, by ENet's disconnect data (the
  // relay's refusal reason; 0 for a timeout).
  std::array<std::atomic<uint64_t>, 16> disconnectData{};
  std::array<std::atomic<int>, kMaxRooms> roomRound{};
  // Anchor clients, for the timeline: their reliable packets the server has
  // acknowledged (what was sent and is not is the clients' own backlog), and
  // each client process's CPU time and its longest gap between two passes
  // over its hosts since the timeline last looked.
  std::atomic<uint64_t> ackedReliable{0};
  // Pace messages the anchor clients heard, and packets waiting on them for
  // their pace now (each process its own slot).
  std::atomic<uint64_t> pacesHeard{0};
  std::array<std::atomic<int64_t>, 64> pacedWaiting{};
  std::array<std::atomic<int64_t>, 64> clientCpuNs{}, clientGapNs{};
};

// The client process's view of Shared, for ENet's free callback.
Shared* gClientShared = nullptr;

// ENet frees a reliable packet once it is acknowledged (flagged sent).
void OnClientPacketFreed(ENetPacket* p) {
  if ((p->flags & ENET_PACKET_FLAG_RELIABLE) != 0 && (p->flags & ENET_PACKET_FLAG_SENT) != 0)
    gClientShared->ackedReliable.fetch_add(1, std::memory_order_relaxed);
  if (p->userData != nullptr)
    --*static_cast<int*>(p->userData);
}

int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void Record(Shared& shared, int64_t ns) {
  int64_t us = std::max<int64_t>(0, ns / 1000);
  size_t b = us < 100000
                 ? static_cast<size_t>(us / 10)
                 : std::min<size_t>(kFineBuckets + static_cast<size_t>((us - 100000) / 1000),
                                    kFineBuckets + kCoarseBuckets);
  shared.latency[b].fetch_add(1, std::memory_order_relaxed);
}

double PercentileMs(const Shared& shared, double q) {
  uint64_t total = 0;
  for (auto& b : shared.latency)
    total += b.load();
  if (total == 0)
    return 0;
  auto want = static_cast<uint64_t>(q * static_cast<double>(total - 1));
  uint64_t seen = 0;
  for (size_t i = 0; i < shared.latency.size(); ++i) {
    seen += shared.latency[i].load();
    if (seen > want)
      return i < kFineBuckets ? static_cast<double>(i) * 0.01
                              : 100.0 + static_cast<double>(i - kFineBuckets);
  }
  return 10000;
}

// One client process: its share of the clients on one thread. It waits on
// epoll over its clients' sockets and services a client's ENet host only when
// its socket has data, it has a packet to send, or every 50 ms for ENet's
// resends and pings: servicing every host on every pass cost a system call
// per host per pass and made the load generator the limit.
// Waits on the sockets of a process's client hosts: services the hosts that
// heard something, and every host once per sweep period a slice at a time, so
// that ENet's resends and pings also go out for hosts that hear nothing.
class HostPump {
 public:
  explicit HostPump(size_t hosts) : ep_(epoll_create1(EPOLL_CLOEXEC)), hosts_(hosts) {}
  HostPump(const HostPump&) = delete;
  HostPump& operator=(const HostPump&) = delete;
  ~HostPump() { close(ep_); }

  void Watch(size_t host, ENetSocket socket) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = host;
    epoll_ctl(ep_, EPOLL_CTL_ADD, socket, &e);
  }

  // One pass, waiting at most 1 ms; returns the time after the ready hosts.
  template <class Service>
  int64_t Pass(Service&& service) {
    int n = epoll_wait(ep_, ready_.data(), static_cast<int>(ready_.size()), 1);
    for (int i = 0; i < n; ++i)
      service(static_cast<size_t>(ready_[static_cast<size_t>(i)].data.u64));
    const int64_t now = NowNs();
    auto slice = static_cast<size_t>(static_cast<double>(hosts_) *
                                     static_cast<double>(now - sweptAtNs_) / kSweepNs);
    if (slice > 0) {
      sweptAtNs_ = now;
      for (size_t k = 0; k < std::min(slice, hosts_); ++k) {
        service(sweep_);
        sweep_ = (sweep_ + 1) % hosts_;
      }
    }
    return now;
  }

 private:
  static constexpr int64_t kSweepNs = 50'000'000;
  int ep_;
  size_t hosts_;
  std::vector<epoll_event> ready_ = std::vector<epoll_event>(1024);
  size_t sweep_ = 0;
  int64_t sweptAtNs_ = NowNs();
};

void ClientLoop(std::vector<Client>& clients, const Options& opt, Shared& shared, unsigned seed,
                int process) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  const int64_t periodNs = static_cast<int64_t>(1e9 / opt.rate);
  std::vector<uint8_t> bytes;
  bool started = false;
  HostPump pump(clients.size());
  for (size_t i = 0; i < clients.size(); ++i)
    pump.Watch(i, clients[i].host->socket);
  auto service = [&](Client& c) {
    ENetEvent ev;
    while (c.peer != nullptr && enet_host_service(c.host, &ev, 0) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT && c.token.empty()) {
        c.ready = true;
        shared.ready.fetch_add(1);
      } else if (ev.type == ENET_EVENT_TYPE_CONNECT) {
        proto::EncodeMessage(proto::JoinRequest{proto::kRelayProtocolVersion, c.token}, bytes);
        enet_peer_send(c.peer, proto::kReliableChannel,
                       enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
      } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
        shared.disconnected.fetch_add(1);
        shared.disconnectData[std::min<size_t>(ev.data, shared.disconnectData.size() - 1)]
            .fetch_add(1);
        c.peer = nullptr;
        break;
      } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        proto::RelayMessage m;
        if (proto::DecodeMessage({ev.packet->data, ev.packet->dataLength}, m)) {
          if (std::holds_alternative<proto::Joined>(m) && !c.ready) {
            c.ready = true;
            shared.ready.fetch_add(1);
          } else if (const auto* pace = std::get_if<proto::Pace>(&m)) {
            const int64_t now = NowNs();
            SendPaced(c, now);
            if (c.pace == 0 && pace->packetsPerSecond != 0)
              c.turns = std::uniform_real_distribution<double>(0, 1)(rng);  // as the game does
            c.pace = pace->packetsPerSecond;
            c.turnsAtNs = now;
            shared.pacesHeard.fetch_add(1, std::memory_order_relaxed);
          } else if (auto* p = std::get_if<proto::RelayPacket>(&m)) {
            (p->intent == DeliveryIntent::RELIABLE ? shared.gotReliable : shared.gotUnreliable)
                .fetch_add(1, std::memory_order_relaxed);
            const int64_t now = NowNs();
            if (started && now < shared.sendUntilNs.load(std::memory_order_relaxed))
              shared.gotInWindow.fetch_add(1, std::memory_order_relaxed);
            Record(shared, now - p->data.GetLong(2).value_or(0));
          }
        }
        enet_packet_destroy(ev.packet);
      }
    }
  };
  for (auto& c : clients)
    service(c);  // sends the connect
  const auto slot = static_cast<size_t>(process) % shared.clientCpuNs.size();
  int64_t lastPass = NowNs(), cpuAt = lastPass;
  while (!shared.stopAll.load(std::memory_order_relaxed)) {
    const int64_t now = pump.Pass([&](size_t i) { service(clients[i]); });
    const int64_t gap = now - lastPass;
    lastPass = now;
    if (gap > shared.clientGapNs[slot].load(std::memory_order_relaxed))
      shared.clientGapNs[slot].store(gap, std::memory_order_relaxed);
    if (now - cpuAt >= 100'000'000) {
      cpuAt = now;
      shared.clientCpuNs[slot].store(ProcessCpuNs(), std::memory_order_relaxed);
    }
    if (!started && shared.go.load()) {
      started = true;
      for (auto& c : clients)
        c.nextSendNs = now + static_cast<int64_t>(coin(rng) * periodNs);
    }
    // What waits for the pace goes as turns come.
    int64_t waitingForPace = 0;
    for (auto& c : clients) {
      if (c.peer != nullptr && SendPaced(c, now))
        enet_host_flush(c.host);
      waitingForPace += static_cast<int64_t>(c.paced.size());
    }
    shared.pacedWaiting[slot].store(waitingForPace, std::memory_order_relaxed);
    // What the devices keep themselves goes to ENet as it acknowledges.
    for (auto& c : clients) {
      if (c.peer == nullptr || c.own.empty() || c.withEnet >= opt.deviceQueue)
        continue;
      while (!c.own.empty() && c.withEnet < opt.deviceQueue) {
        ++c.withEnet;
        enet_peer_send(c.peer, proto::kReliableChannel, c.own.front());
        c.own.pop_front();
      }
      enet_host_flush(c.host);
    }
    bool sending = started && !shared.stopSending.load(std::memory_order_relaxed);
    const int64_t sendUntil = shared.sendUntilNs.load(std::memory_order_relaxed);
    if (!sending)
      continue;
    for (auto& c : clients) {
      if (c.peer == nullptr || now < c.nextSendNs || now >= sendUntil)
        continue;
      c.nextSendNs += periodNs;
      bool reliable = coin(rng) >= opt.unreliableShare;
      proto::RelayPacket p;
      p.opCode = reliable ? kOpVote : kOpStamp;
      p.intent = reliable ? DeliveryIntent::RELIABLE : DeliveryIntent::UNRELIABLE;
      if (!reliable)
        p.targets = {0};
      p.data.SetInt(1, ++c.seq).SetLong(2, NowNs()).SetString(3, std::string(kHeader));
      proto::EncodeMessage(p, bytes);
      ENetPacket* packet =
          enet_packet_create(bytes.data(), bytes.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
      packet->freeCallback = &OnClientPacketFreed;
      (reliable ? shared.sentReliable : shared.sentUnreliable)
          .fetch_add(1, std::memory_order_relaxed);
      if (c.pace != 0 || !c.paced.empty()) {
        SendPaced(c, now);
        if (!reliable && (!c.paced.empty() || c.turns < 1)) {
          enet_packet_destroy(packet);  // no turn free
          continue;
        }
        c.paced.emplace_back(proto::kReliableChannel, packet);
        if (!reliable)
          c.paced.back().first = proto::kUnreliableChannel;
        SendPaced(c, now);
      } else if (reliable && opt.deviceQueue > 0) {
        packet->userData = &c.withEnet;
        c.own.push_back(packet);
      } else {
        enet_peer_send(c.peer, reliable ? proto::kReliableChannel : proto::kUnreliableChannel,
                       packet);
      }
      enet_host_flush(c.host);
    }
  }
}

// ---- round traffic clients ---------------------------------------------------

using TokenFor = std::function<std::string(int room, int round, int peerId)>;

// One simulated device playing rounds back to back in its room.
struct RoundDevice {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  ENetAddress relay{};
  int room = 0, id = 0, round = 0;
  bool everJoined = false, leaving = false, noSession = false, done = false;
  int64_t connectAtNs = 0;  // a connect is due then (0: none)
  // The running round.
  bool rollCallWaiting = false;  // a roll call came before the measured time
  uint8_t answersIn = 0;         // bit s: seat s's words have arrived
  int step = 0;                  // vote steps opened so far
  bool stepOpen = false;
  uint8_t votedOn = 0;  // bit s: voted on seat s in the open step
  int64_t nextVoteNs = 0;
  int64_t announceAtNs = 0;  // the announcement of step announceStep is due then (0: none)
  int announceStep = 0;
};

void RoundClientLoop(std::vector<RoundDevice>& devices, const Options& opt, Shared& shared,
                     unsigned seed, const TokenFor& tokenFor) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  const int64_t periodNs = static_cast<int64_t>(1e9 / opt.rate);
  const int64_t tickNs = RoundTickMs(opt.rate) * 1'000'000;
  std::vector<uint8_t> bytes;
  bool started = false;
  int64_t sendUntil = 0;
  auto send = [&](RoundDevice& d, int32_t op, PacketData data) {
    proto::RelayPacket p;
    p.opCode = op;
    p.intent = DeliveryIntent::RELIABLE;
    p.data = std::move(data);
    proto::EncodeMessage(p, bytes);
    enet_peer_send(d.peer, proto::kReliableChannel,
                   enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(d.host);
  };
  auto connect = [&](RoundDevice& d) {
    d.connectAtNs = 0;
    d.leaving = d.noSession = d.rollCallWaiting = d.stepOpen = false;
    d.answersIn = 0;
    d.step = 0;
    d.votedOn = 0;
    d.announceAtNs = 0;
    d.peer = enet_host_connect(d.host, &d.relay, proto::kChannelCount, 0);
    if (d.peer != nullptr)
      enet_peer_timeout(d.peer, 0, 10000, 30000);
    else
      d.connectAtNs = NowNs() + 10'000'000;
  };
  auto onPacket = [&](RoundDevice& d, const proto::RelayPacket& p, int64_t now) {
    (p.intent == DeliveryIntent::RELIABLE ? shared.gotReliable : shared.gotUnreliable)
        .fetch_add(1, std::memory_order_relaxed);
    const bool inWindow = started && now < sendUntil;
    if (inWindow)
      shared.gotInWindow.fetch_add(1, std::memory_order_relaxed);
    switch (p.opCode) {
      case pkt::roll_call::kOp:
        d.rollCallWaiting = true;  // answered in the loop once the measured time began
        break;
      case pkt::game_start::kOp:
        send(d, pkt::letter_request::kOp, PacketData().SetInt(pkt::letter_request::kLanguage, 0));
        break;
      case pkt::letter::kOp:
        send(d, pkt::spinner_stopped::kOp, PacketData().SetInt(pkt::spinner_stopped::kMark, 1));
        break;
      case pkt::word_entry_start::kOp:
        if (d.id == 1)
          send(d, pkt::stop_pressed::kOp, PacketData().SetInt(pkt::stop_pressed::kMark, 1));
        break;
      case pkt::word_entry_over::kOp: {
        PacketData words;
        for (int c = 0; c < proto::kCategoryCount; ++c)
          words.SetString(pkt::answers::AnswerField(c), "word" + std::to_string(c));
        send(d, pkt::answers::kOp, std::move(words));
        d.announceAtNs = now + tickNs;
        d.announceStep = 1;
        break;
      }
      case pkt::answers::kOp:
        if (p.sender >= 1 && p.sender <= kRoomSize)
          d.answersIn = static_cast<uint8_t>(d.answersIn | (1u << p.sender));
        break;
      case pkt::votes_open::kOp:
        d.step++;
        d.stepOpen = true;
        d.votedOn = 0;
        d.nextVoteNs = now + static_cast<int64_t>(coin(rng) * 0.5 * static_cast<double>(periodNs));
        break;
      case pkt::vote::kOp:
        shared.votesGot.fetch_add(1, std::memory_order_relaxed);
        if (inWindow)
          shared.votesInWindow.fetch_add(1, std::memory_order_relaxed);
        if (auto sent = p.data.GetLong(kVoteSentField))
          Record(shared, now - *sent);
        break;
      case pkt::vote_step_over::kOp:
        d.stepOpen = false;
        if (d.step < proto::kCategoryCount) {
          d.announceAtNs = now + tickNs;
          d.announceStep = d.step + 1;
        }
        break;
      case pkt::winners::kOp:
        if (d.id == 1)  // once a room
          shared.roundsPlayed.fetch_add(1, std::memory_order_relaxed);
        d.leaving = true;
        enet_peer_disconnect_later(d.peer, proto::kLeavingDisconnectData);
        break;
      default:
        break;
    }
  };
  auto service = [&](RoundDevice& d) {
    ENetEvent ev;
    while (d.peer != nullptr && enet_host_service(d.host, &ev, 0) > 0) {
      const int64_t now = NowNs();
      if (ev.type == ENET_EVENT_TYPE_CONNECT) {
        proto::EncodeMessage(
            proto::JoinRequest{proto::kRelayProtocolVersion, tokenFor(d.room, d.round, d.id)},
            bytes);
        enet_peer_send(d.peer, proto::kReliableChannel,
                       enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
      } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
        d.peer = nullptr;
        if (d.noSession) {
          d.connectAtNs = now + 20'000'000;  // not open yet: the same round again
          break;
        }
        if (!d.leaving) {
          shared.disconnected.fetch_add(1);
          shared.disconnectData[std::min<size_t>(ev.data, shared.disconnectData.size() - 1)]
              .fetch_add(1);
        }
        // On to the next round, as long as the measured time lasts.
        d.round++;
        int seen = shared.roomRound[static_cast<size_t>(d.room)].load();
        while (
            seen < d.round &&
            !shared.roomRound[static_cast<size_t>(d.room)].compare_exchange_weak(seen, d.round)) {
        }
        if (started && now >= sendUntil)
          d.done = true;
        else
          d.connectAtNs = now;
        break;
      } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        proto::RelayMessage m;
        if (proto::DecodeMessage({ev.packet->data, ev.packet->dataLength}, m)) {
          if (std::holds_alternative<proto::Joined>(m)) {
            if (!d.everJoined) {
              d.everJoined = true;
              shared.ready.fetch_add(1);
            }
          } else if (auto* r = std::get_if<proto::Refused>(&m)) {
            auto why = static_cast<size_t>(r->reason);
            shared.refused[std::min(why, shared.refused.size() - 1)].fetch_add(1);
            d.noSession = r->reason == proto::RefuseReason::kNoSession;
          } else if (auto* p = std::get_if<proto::RelayPacket>(&m)) {
            onPacket(d, *p, now);
          }
        }
        enet_packet_destroy(ev.packet);
      }
    }
  };
  HostPump pump(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    pump.Watch(i, devices[i].host->socket);
    connect(devices[i]);
    service(devices[i]);
  }
  while (!shared.stopAll.load(std::memory_order_relaxed)) {
    const int64_t now = pump.Pass([&](size_t i) { service(devices[i]); });
    if (!started && shared.go.load()) {
      started = true;
      sendUntil = shared.sendUntilNs.load();
    }
    const bool sending = started && now < sendUntil;
    for (auto& d : devices) {
      if (d.done)
        continue;
      if (d.peer == nullptr) {
        if (d.connectAtNs != 0 && now >= d.connectAtNs)
          connect(d);
        continue;
      }
      if (d.rollCallWaiting && sending) {
        d.rollCallWaiting = false;
        send(d, pkt::human_count::kOp, PacketData().SetInt(pkt::human_count::kCount, kRoomSize));
      }
      // Every device announces every step, as phones do: the first one in
      // opens it, the others arrive late.
      if (d.announceAtNs != 0 && now >= d.announceAtNs) {
        d.announceAtNs = 0;
        send(d, pkt::vote_step_begun::kOp,
             PacketData().SetInt(pkt::vote_step_begun::kStep, d.announceStep));
      }
      if (!d.stepOpen || !sending || now < d.nextVoteNs)
        continue;
      // Once on every other seat whose words are in.
      int target = 0;
      for (int t = 1; t <= kRoomSize && target == 0; ++t)
        if (t != d.id && (d.answersIn & (1u << t)) && !(d.votedOn & (1u << t)))
          target = t;
      if (target == 0)
        continue;
      d.votedOn = static_cast<uint8_t>(d.votedOn | (1u << target));
      d.nextVoteNs += periodNs;
      send(d, pkt::vote::kOp,
           PacketData()
               .SetInt(pkt::vote::kTarget, target)
               .SetInt(pkt::vote::kValue, coin(rng) < 0.8 ? 1 : 0)
               .SetString(pkt::vote::kCategory,
                          std::string(proto::kCategories[static_cast<size_t>(d.step - 1)].header))
               .SetLong(kVoteSentField, NowNs()));
      shared.votesSent.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

struct Result {
  double deliveriesPerSecond = 0, inWindowPerSecond = 0, p50Ms = 0, p99Ms = 0, serverRssMb = 0;
  uint64_t reliableSent = 0, reliableExpected = 0, reliableGot = 0, unreliableSent = 0,
           unreliableGot = 0, disconnected = 0;
  // Round traffic only.
  uint64_t votesSent = 0, votesGot = 0, rounds = 0, expelled = 0;
  double votesPerSecond = 0;  // vote deliveries while the clients were sending
  std::array<uint64_t, 16> refused{}, disconnectData{};
  int ready = 0;
  // While the clients sent: the server threads' CPU in cores (1.0: one core
  // full, the saturation of a server pinned to one), and the client
  // processes' CPU in cores, with the busiest one's share of its own.
  double serverCores = -1, clientCores = 0, busiestClient = 0;
  // Datagrams the kernel dropped for full receive buffers while the clients
  // sent, on the whole machine (other programs' too).
  int64_t udpBufferDrops = -1;
};

// The machine's count of UDP datagrams dropped for a full receive buffer.
int64_t UdpReceiveBufferErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp:", 0) != 0)
      continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors")
        return std::stoll(value);
  }
  return -1;
}

double ResidentMb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stod(line.substr(6)) / 1024;
  return 0;
}

// Connects every client from other processes (to the relay when tokenFor is
// given), lets them send for opt.seconds, then drains until every reliable
// packet is in or 5 s pass. The server runs in this process, so its resident
// memory is this process's. tend runs in this process about every 20 ms
// while the clients run (the round traffic opens sessions with it).
// serverCpu, when given, tells the server threads' CPU seconds so far.
Result RunClients(const Options& opt, const std::vector<uint16_t>& ports, Traffic traffic,
                  const TokenFor& tokenFor, const std::function<void(const Shared&)>& tend,
                  const std::function<double()>& serverCpu,
                  const std::function<std::string()>& serverStatus = nullptr) {
  int rooms = (opt.peers + kRoomSize - 1) / kRoomSize;
  int total = rooms * kRoomSize;
  int processes = std::max(1, opt.clientThreads);
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED)
    return {};
  auto* shared = new (mem) Shared();
  std::vector<pid_t> children;
  for (int k = 0; k < processes; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      if (!opt.clientCpus.empty())
        qv::bench::Pin(opt.clientCpus);
      ENetAddress a{};
      enet_address_set_host_ip(&a, "127.0.0.1");
      const unsigned seed = 1234u + static_cast<unsigned>(k);
      if (traffic == Traffic::kRound) {
        std::vector<RoundDevice> mine;
        for (int i = k; i < total; i += processes) {
          RoundDevice d;
          d.relay = a;
          d.relay.port = ports[static_cast<size_t>(i / kRoomSize) % ports.size()];
          d.room = i / kRoomSize;
          d.id = i % kRoomSize + 1;
          d.host = enet_host_create(nullptr, 1, proto::kChannelCount, 0, 0);
          mine.push_back(d);
        }
        RoundClientLoop(mine, opt, *shared, seed, tokenFor);
        _exit(0);
      }
      std::vector<Client> mine;
      for (int i = k; i < total; i += processes) {
        a.port = ports[static_cast<size_t>(i / kRoomSize) % ports.size()];  // room r: server r % N
        Client c;
        c.host = enet_host_create(nullptr, 1, proto::kChannelCount, 0, 0);
        c.token = tokenFor ? tokenFor(i / kRoomSize, 0, i % kRoomSize + 1) : "";
        c.peer = enet_host_connect(c.host, &a, proto::kChannelCount,
                                   static_cast<enet_uint32>(i / kRoomSize));
        enet_peer_timeout(c.peer, 0, 10000, 30000);
        mine.push_back(std::move(c));
      }
      gClientShared = shared;
      ClientLoop(mine, opt, *shared, seed, k);
      _exit(0);  // the hosts go with the process
    }
    children.push_back(pid);
  }
  Result r;
  auto sampleRss = [&] { r.serverRssMb = std::max(r.serverRssMb, ResidentMb()); };
  // The timeline: once a second from the start of sending, the clients'
  // side (disconnects by ENet's disconnect data, where 0 is their own
  // timeout or a disconnect without data; their backlog of reliable packets
  // not yet acknowledged; the busiest client process's CPU and its longest
  // pass) and the server's.
  int64_t lineAt = 0, startNs = 0;
  std::vector<int64_t> cpuBefore(static_cast<size_t>(processes), 0);
  auto timeline = [&] {
    const int64_t now = NowNs();
    if (!opt.timeline || startNs == 0 || now - lineAt < 1'000'000'000)
      return;
    double busiest = 0, longestMs = 0;
    for (size_t k = 0; k < cpuBefore.size(); ++k) {
      const int64_t cpu = shared->clientCpuNs[k].load();
      busiest = std::max(
          busiest, static_cast<double>(cpu - cpuBefore[k]) / static_cast<double>(now - lineAt));
      cpuBefore[k] = cpu;
      longestMs =
          std::max(longestMs, static_cast<double>(shared->clientGapNs[k].exchange(0)) / 1e6);
    }
    lineAt = now;
    std::string drops;
    for (size_t k = 0; k < shared->disconnectData.size(); ++k)
      if (uint64_t n = shared->disconnectData[k].load())
        drops += " " + std::to_string(k) + ":" + std::to_string(n);
    const uint64_t sent = shared->sentReliable.load(), acked = shared->ackedReliable.load();
    int64_t waitingForPace = 0;
    for (const auto& w : shared->pacedWaiting)
      waitingForPace += w.load();
    std::printf(
        "  t=%4.1fs clients: disconnected=%llu (by data:%s) unacked backlog=%llu (waiting for the "
        "pace %lld) paces heard=%llu busiest process cpu=%.0f%% longest pass=%.0fms | server: "
        "%s\n",
        static_cast<double>(now - startNs) / 1e9,
        static_cast<unsigned long long>(shared->disconnected.load()),
        drops.empty() ? " none" : drops.c_str(),
        static_cast<unsigned long long>(sent > acked ? sent - acked : 0),
        static_cast<long long>(waitingForPace),
        static_cast<unsigned long long>(shared->pacesHeard.load()), busiest * 100, longestMs,
        serverStatus ? serverStatus().c_str() : "-");
    std::fflush(stdout);
  };
  // Waits about `ms`, tending the sessions meanwhile.
  auto wait = [&](int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (tend)
        tend(*shared);
      timeline();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (shared->ready.load() < total && SteadyClock::now() < deadline)
    wait(20);
  r.ready = shared->ready.load();
  const double serverCpuAtStart = serverCpu ? serverCpu() : 0;
  const int64_t udpDropsAtStart = UdpReceiveBufferErrors();
  std::vector<double> childCpuAtStart;
  for (pid_t pid : children)
    childCpuAtStart.push_back(qv::bench::ProcessCpuSeconds(pid));
  int64_t start = NowNs();
  startNs = lineAt = start;
  for (size_t k = 0; k < cpuBefore.size(); ++k)
    cpuBefore[k] = shared->clientCpuNs[k].load();
  shared->sendUntilNs.store(start + static_cast<int64_t>(opt.seconds * 1e9));
  shared->go.store(true);
  while (NowNs() < shared->sendUntilNs.load()) {
    wait(100);
    sampleRss();
  }
  shared->stopSending.store(true);
  int64_t sendEnd = NowNs();
  {
    const double window = static_cast<double>(sendEnd - start) / 1e9;
    if (const int64_t drops = UdpReceiveBufferErrors(); drops >= 0 && udpDropsAtStart >= 0)
      r.udpBufferDrops = drops - udpDropsAtStart;
    if (serverCpu)
      r.serverCores = (serverCpu() - serverCpuAtStart) / window;
    for (size_t k = 0; k < children.size(); ++k) {
      const double used = (qv::bench::ProcessCpuSeconds(children[k]) - childCpuAtStart[k]) / window;
      r.clientCores += used;
      r.busiestClient = std::max(r.busiestClient, used);
    }
  }
  // Drain: reliable packets still in flight may arrive late but must arrive.
  auto drainUntil = SteadyClock::now() + std::chrono::seconds(5);
  uint64_t lastGot = 0;
  while (SteadyClock::now() < drainUntil) {
    wait(traffic == Traffic::kRound ? 100 : 250);
    sampleRss();
    // Round clocks tick on; what counts is that the votes are in.
    uint64_t got =
        traffic == Traffic::kRound ? shared->votesGot.load() : shared->gotReliable.load();
    if (got == lastGot && got > 0)
      break;
    lastGot = got;
  }
  shared->stopAll.store(true);
  for (pid_t pid : children)
    waitpid(pid, nullptr, 0);

  r.reliableSent = shared->sentReliable.load();
  r.unreliableSent = shared->sentUnreliable.load();
  r.reliableGot = shared->gotReliable.load();
  r.unreliableGot = shared->gotUnreliable.load();
  r.disconnected = shared->disconnected.load();
  r.reliableExpected = r.reliableSent * (kRoomSize - 1);
  const double seconds = static_cast<double>(sendEnd - start) / 1e9;
  r.deliveriesPerSecond = static_cast<double>(r.reliableGot + r.unreliableGot) / seconds;
  r.inWindowPerSecond = static_cast<double>(shared->gotInWindow.load()) / seconds;
  r.votesSent = shared->votesSent.load();
  r.votesGot = shared->votesGot.load();
  r.votesPerSecond = static_cast<double>(shared->votesInWindow.load()) / seconds;
  r.rounds = shared->roundsPlayed.load();
  for (size_t k = 0; k < r.refused.size(); ++k) {
    r.refused[k] = shared->refused[k].load();
    r.disconnectData[k] = shared->disconnectData[k].load();
  }
  r.p50Ms = PercentileMs(*shared, 0.50);
  r.p99Ms = PercentileMs(*shared, 0.99);
  shared->~Shared();
  munmap(mem, sizeof(Shared));
  return r;
}

void Print(const char* name, const Options& opt, const Result& r) {
  std::printf(
      "%-6s rate=%.0f/s peers=%d ready=%d deliveries/s=%.0f in window=%.0f p50=%.2fms "
      "p99=%.2fms reliable sent=%llu expected=%llu got=%llu lost=%lld unreliable sent=%llu "
      "answered=%llu disconnected=%llu server rss=%.0fMiB\n",
      name, opt.rate, ((opt.peers + kRoomSize - 1) / kRoomSize) * kRoomSize, r.ready,
      r.deliveriesPerSecond, r.inWindowPerSecond, r.p50Ms, r.p99Ms,
      static_cast<unsigned long long>(r.reliableSent),
      static_cast<unsigned long long>(r.reliableExpected),
      static_cast<unsigned long long>(r.reliableGot),
      static_cast<long long>(r.reliableExpected) - static_cast<long long>(r.reliableGot),
      static_cast<unsigned long long>(r.unreliableSent),
      static_cast<unsigned long long>(r.unreliableGot),
      static_cast<unsigned long long>(r.disconnected), r.serverRssMb);
  std::fflush(stdout);
}

// CPU the server threads have used so far, read from this one.
double CpuOf(std::vector<std::thread>& threads) {
  double sum = 0;
  for (auto& th : threads)
    sum += qv::bench::ThreadCpuSeconds(th.native_handle());
  return sum;
}

// CPU the calling thread has used so far.
double ThisThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The server threads' CPU over the whole run (connects, sending, drain), and
// per copy the clients received in it: what a delivery costs the server
// whatever the traffic's pace.
// The shards' figures added up; a peak is the peaks' sum (at most this at
// once), and the relay is behind while any shard is.
relay::RelayStats SumStats(const std::vector<std::unique_ptr<relay::RelayServer>>& servers) {
  relay::RelayStats st;
  for (const auto& server : servers) {
    const relay::RelayStats one = server->Stats();
    st.packetsIn += one.packetsIn;
    st.packetsDelivered += one.packetsDelivered;
    st.droppedMalformed += one.droppedMalformed;
    st.droppedOversized += one.droppedOversized;
    st.droppedRateLimited += one.droppedRateLimited;
    st.overLimitRelayed += one.overLimitRelayed;
    st.slowDowns += one.slowDowns;
    st.floodDisconnects += one.floodDisconnects;
    st.overloadEpisodes += one.overloadEpisodes;
    st.overloadRefusals += one.overloadRefusals;
    st.joinsRefused += one.joinsRefused;
    st.shedUnreliable += one.shedUnreliable;
    st.receiversCut += one.receiversCut;
    st.queuedBytesPeak += one.queuedBytesPeak;
    st.packetsHeld += one.packetsHeld;
    st.holdsFull += one.holdsFull;
    st.heldDropped += one.heldDropped;
    st.heldBytesPeak += one.heldBytesPeak;
    st.joinsAccepted += one.joinsAccepted;
    st.sessionsEnded += one.sessionsEnded;
    st.peersExpelled += one.peersExpelled;
    st.peersTimedOut += one.peersTimedOut;
    st.datagramsSent += one.datagramsSent;
    st.datagramsReceived += one.datagramsReceived;
    st.socketDrops += one.socketDrops;
    st.pacesSent += one.pacesSent;
    st.pace = std::max(st.pace, one.pace);
    st.acksIn += one.acksIn;
    st.pingsIn += one.pingsIn;
    st.reliableIn += one.reliableIn;
    st.otherCommandsIn += one.otherCommandsIn;
    st.enetUs += one.enetUs;
    st.relayUs += one.relayUs;
    st.queuedBytes += one.queuedBytes;
    st.heldBytes += one.heldBytes;
    st.joinedPeers += one.joinedPeers;
    for (size_t k = 0; k < relay::kDropKinds; ++k)
      st.droppedByScript[k] += one.droppedByScript[k];
    st.overloaded = st.overloaded || one.overloaded;
  }
  return st;
}

// Datagrams are the server's own over the whole run (ENet's counts, resends
// and acknowledgements included): the kernel's cost goes by datagram.
void PrintCpu(double seconds, const Result& r, uint64_t datagramsOut, uint64_t datagramsIn) {
  const auto got = static_cast<double>(r.reliableGot + r.unreliableGot);
  std::printf(
      "server cpu: %.2f s, %.2f us a delivery received; datagrams out %.3f and in %.3f a delivery "
      "received (%llu, %llu); while the clients sent: server threads %.0f%% of a core, client "
      "processes %.2f cores (busiest %.0f%% of its core); datagrams dropped for full receive "
      "buffers (whole machine) %lld\n",
      seconds, got > 0 ? seconds * 1e6 / got : 0.0,
      got > 0 ? static_cast<double>(datagramsOut) / got : 0.0,
      got > 0 ? static_cast<double>(datagramsIn) / got : 0.0,
      static_cast<unsigned long long>(datagramsOut), static_cast<unsigned long long>(datagramsIn),
      r.serverCores * 100, r.clientCores, r.busiestClient * 100,
      static_cast<long long>(r.udpBufferDrops));
}

void PrintRounds(const char* name, const Options& opt, const Result& r) {
  std::string refusals, drops;
  for (size_t k = 0; k < r.refused.size(); ++k) {
    if (r.refused[k] != 0)
      refusals += " " + std::to_string(k) + ":" + std::to_string(r.refused[k]);
    if (r.disconnectData[k] != 0)
      drops += " " + std::to_string(k) + ":" + std::to_string(r.disconnectData[k]);
  }
  std::printf(
      "%-6s rate=%.0f votes/s per device in a step peers=%d ready=%d deliveries/s in window=%.0f "
      "(votes %.0f) with the drain=%.0f vote p50=%.2fms p99=%.2fms votes sent=%llu "
      "(%.1f/s per device) relayed copies got=%llu rounds to their winners=%llu disconnected "
      "(not leaving)=%llu by disconnect data:%s refusals by reason:%s server rss=%.0fMiB\n",
      name, opt.rate, ((opt.peers + kRoomSize - 1) / kRoomSize) * kRoomSize, r.ready,
      r.inWindowPerSecond, r.votesPerSecond, r.deliveriesPerSecond, r.p50Ms, r.p99Ms,
      static_cast<unsigned long long>(r.votesSent),
      static_cast<double>(r.votesSent) / opt.seconds /
          static_cast<double>(((opt.peers + kRoomSize - 1) / kRoomSize) * kRoomSize),
      static_cast<unsigned long long>(r.votesGot), static_cast<unsigned long long>(r.rounds),
      static_cast<unsigned long long>(r.disconnected), drops.empty() ? " none" : drops.c_str(),
      refusals.empty() ? " none" : refusals.c_str(), r.serverRssMb);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"Relay throughput and latency against a bare ENet fan-out"};
  app.add_option("--peers", opt.peers, "clients, in rooms of six")->check(CLI::Range(6, 40000));
  app.add_option("--shards", opt.shards,
                 "servers of each kind side by side, each on its own thread (all on --server-cpu); "
                 "room r goes to server r mod N")
      ->check(CLI::Range(1, 16));
  app.add_option("--handed-kib", opt.handedKib,
                 "relay runs, one per value: reliable KiB handed to ENet per peer at a time "
                 "(0: every packet at once)")
      ->delimiter(',');
  app.add_option("--back-pressure-mib", opt.pressureMib,
                 "relay runs, one per value (with each --handed-kib): MiB queued in all past "
                 "which senders into the fullest queues are held back (0: never)")
      ->delimiter(',');
  app.add_option("--held-kib", opt.heldKib,
                 "KiB a held-back sender may have waiting in the relay before ENet stops "
                 "acknowledging its packets");
  app.add_option("--window-kib", opt.windowKib,
                 "relay runs, one per value (with each of the others): the send window the relay "
                 "grants each device, KiB (0: ENet's default)")
      ->delimiter(',');
  app.add_option("--coalesce-us", opt.coalesceUs,
                 "relay runs, one per value (with each of the others, round traffic too): how "
                 "long a busy relay gathers copies to send them together, us (0: never)")
      ->delimiter(',');
  app.add_option("--held-progress-ms", opt.heldProgressMs,
                 "a held-back sender moves a packet on at least this often (0: only as the "
                 "queues drain)");
  app.add_option("--paced-batch-ms", opt.pacedBatchMs,
                 "relay variants: while paced, a peer's copies go out at most this often")
      ->delimiter(',');
  app.add_option("--min-pass-us", opt.minPassUs,
                 "relay variants: least time between two passes over the host, e.g. 1000,10000")
      ->delimiter(',');
  app.add_option("--seconds", opt.seconds, "sending time per server")
      ->check(CLI::Range(0.5, 120.0));
  app.add_option("--rate", opt.rate, "packets per client per second")
      ->check(CLI::Range(0.1, 100.0));
  app.add_option("--rates", opt.rates,
                 "several rates, each server at each: the saturation point is the rate of "
                 "the most deliveries")
      ->delimiter(',');
  app.add_option("--unreliable-share", opt.unreliableShare, "share of time stamps to the script")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--client-processes,--client-threads", opt.clientThreads,
                 "client processes, one thread each")
      ->check(CLI::Range(1, 64));
  app.add_option("--server-cpu", opt.serverCpu, "pin the server's thread, e.g. 2");
  app.add_option("--client-cpus", opt.clientCpus, "pin the client processes, e.g. 3-12");
  app.add_option("--device-queue", opt.deviceQueue,
                 "each client hands ENet at most this many reliable packets not yet "
                 "acknowledged and keeps the rest itself, as an app would (0: all to ENet)");
  app.add_flag("--timeline", opt.timeline,
               "a line a second while sending and draining: disconnects on each side, the "
               "clients' unacknowledged backlog and CPU, the server's queues and holds");
  app.add_option("--mode", opt.mode, "both, bare or relay")
      ->check(CLI::IsMember({"both", "bare", "relay"}));
  app.add_option("--traffic", opt.traffic,
                 "what the relay is sent, one run each: anchor (the mix, a script that answers "
                 "time stamps) or round (rounds of the round script, referee on)")
      ->delimiter(',')
      ->check(CLI::IsMember({"anchor", "round"}));
  CLI11_PARSE(app, argc, argv);
  if (opt.rates.empty())
    opt.rates = {opt.rate};
  enet_initialize();
  int rooms = (opt.peers + kRoomSize - 1) / kRoomSize;
  if ((rooms + opt.shards - 1) / opt.shards * kRoomSize > static_cast<int>(relay::kEnetMaxPeers)) {
    std::fprintf(stderr, "one server takes at most %zu peers: use more --shards\n",
                 relay::kEnetMaxPeers);
    return 2;
  }
  std::printf(
      "rooms=%d shards=%d unreliable=%.0f%% seconds=%.1f client processes=%d server cpu=%s "
      "client cpus=%s\n",
      rooms, opt.shards, opt.unreliableShare * 100, opt.seconds, opt.clientThreads,
      opt.serverCpu.empty() ? "any" : opt.serverCpu.c_str(),
      opt.clientCpus.empty() ? "any" : opt.clientCpus.c_str());

  {
    // What one client sends for one fan-out packet of each traffic.
    std::vector<uint8_t> bytes;
    proto::RelayPacket p;
    p.opCode = kOpVote;
    p.data.SetInt(1, 123456).SetLong(2, NowNs()).SetString(3, std::string(kHeader));
    proto::EncodeMessage(p, bytes);
    const size_t anchor = bytes.size();
    p.data = PacketData()
                 .SetInt(pkt::vote::kTarget, 6)
                 .SetInt(pkt::vote::kValue, 1)
                 .SetString(pkt::vote::kCategory, std::string(kHeader))
                 .SetLong(kVoteSentField, NowNs());
    proto::EncodeMessage(p, bytes);
    std::printf("packet bytes: anchor %zu, round vote %zu\n", anchor, bytes.size());
  }
  struct Best {
    Result r;
    double rate = 0;
    double by = 0;  // the figure it was picked by
  };
  auto keep = [](Best& best, const Result& r, double rate, double by) {
    if (by > best.by)
      best = {r, rate, by};
  };
  Best bareBest, bareInWindow, anchorBest, roundBest;
  std::vector<std::pair<double, Result>> roundRuns;  // by rate, for what came past saturation
  const int roomsPerShard = (rooms + opt.shards - 1) / opt.shards;
  auto shardOf = [&](int room) {
    return opt.shards > 1 ? "s" + std::to_string(room % opt.shards) : std::string();
  };
  for (double rate : opt.rates) {
    opt.rate = rate;
    if (opt.mode != "relay") {
      std::vector<std::unique_ptr<BareServer>> servers;
      std::vector<uint16_t> ports;
      for (int k = 0; k < opt.shards; ++k) {
        servers.push_back(std::make_unique<BareServer>(relay::kEnetMaxPeers));
        ports.push_back(servers.back()->Port());
      }
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      std::atomic<double> cpu{0};
      for (auto& server : servers) {
        threads.emplace_back([&, s = server.get()] {
          PinThisThread(opt.serverCpu);
          s->Run(stop);
          cpu.fetch_add(ThisThreadCpuSeconds());
        });
      }
      Result bare = RunClients(
          opt, ports, Traffic::kAnchor, nullptr, nullptr, [&] { return CpuOf(threads); },
          [&] { return std::string("bare"); });
      stop.store(true);
      for (auto& th : threads)
        th.join();
      Print("bare", opt, bare);
      uint64_t out = 0, in = 0;
      for (const auto& server : servers) {
        out += server->DatagramsSent();
        in += server->DatagramsReceived();
      }
      PrintCpu(cpu.load(), bare, out, in);
      keep(bareBest, bare, rate, bare.deliveriesPerSecond);
      keep(bareInWindow, bare, rate, bare.inWindowPerSecond);
    }
    if (opt.mode == "bare")
      continue;
    for (const std::string& kind : opt.traffic) {
      const Traffic traffic = kind == "round" ? Traffic::kRound : Traffic::kAnchor;
      struct Variant {
        int handedKib, pressureMib, windowKib, minPassUs, pacedBatchMs, coalesceUs;
        bool operator==(const Variant&) const = default;
      };
      const relay::RelayConfig defaults;
      std::vector<int> handed = opt.handedKib, pressure = opt.pressureMib, window = opt.windowKib,
                       pass = opt.minPassUs, batch = opt.pacedBatchMs;
      if (pass.empty())
        pass.push_back(static_cast<int>(defaults.minPassIntervalUs));
      if (batch.empty())
        batch.push_back(static_cast<int>(defaults.pacedBatchMs));
      if (window.empty())
        window.push_back(static_cast<int>(defaults.peerSendWindowBytes / 1024));
      if (handed.empty())
        handed.push_back(static_cast<int>(defaults.maxHandedBytesPerPeer / 1024));
      if (pressure.empty())
        pressure.push_back(static_cast<int>(defaults.backPressureBytes >> 20));
      std::vector<int> coalesce = opt.coalesceUs;
      if (coalesce.empty())
        coalesce.push_back(static_cast<int>(defaults.coalesceUs));
      std::vector<Variant> variants;
      for (int h : handed) {
        for (int pm : pressure) {
          for (int w : window) {
            for (int us : pass) {
              for (int bm : batch) {
                // The --coalesce-us values innermost: round traffic runs the first few.
                for (int c : coalesce)
                  variants.push_back({h, pm, w, us, bm, c});
              }
            }
          }
        }
      }
      // Round traffic: the default relay, or one per --coalesce-us value.
      if (traffic == Traffic::kRound)
        variants.resize(coalesce.size());
      for (const Variant& variant : variants) {
        const int handedKib = variant.handedKib;
        relay::RelayConfig cfg;
        cfg.tokenSecret = "bench-secret-not-for-production";
        cfg.maxSessions = static_cast<size_t>(roomsPerShard) + 1;
        cfg.maxJoinedPeers = static_cast<size_t>(roomsPerShard) * kRoomSize;
        cfg.maxHandedBytesPerPeer = static_cast<size_t>(std::max(0, handedKib)) * 1024;
        cfg.backPressureBytes = static_cast<size_t>(std::max(0, variant.pressureMib)) << 20;
        cfg.peerSendWindowBytes = static_cast<size_t>(std::max(0, variant.windowKib)) * 1024;
        cfg.minPassIntervalUs = static_cast<uint32_t>(std::max(0, variant.minPassUs));
        cfg.pacedBatchMs = static_cast<uint32_t>(std::max(0, variant.pacedBatchMs));
        cfg.coalesceUs = static_cast<uint32_t>(std::max(0, variant.coalesceUs));
        if (opt.heldProgressMs >= 0)
          cfg.heldProgressMs = static_cast<uint32_t>(opt.heldProgressMs);
        if (opt.heldKib >= 0)
          cfg.maxHeldBytesPerPeer = static_cast<size_t>(opt.heldKib) * 1024;
        if (traffic == Traffic::kRound) {
          // The server's own tick for its round scripts; a room's next two
          // rounds are open ahead of it, and a leaving device's slot may
          // still be closing when it connects for the next round.
          cfg.tickIntervalMs = 10;
          cfg.maxSessions = static_cast<size_t>(roomsPerShard) *
                                (4 + static_cast<size_t>(std::ceil(opt.seconds * rate / 3.5))) +
                            16;
          cfg.peerSlots = relay::kEnetMaxPeers;
        }
        std::vector<std::unique_ptr<relay::RelayServer>> servers;
        std::vector<uint16_t> ports;
        for (int k = 0; k < opt.shards; ++k) {
          cfg.shardId = shardOf(k);
          servers.push_back(std::make_unique<relay::RelayServer>(cfg));
          if (!servers.back()->Start())
            return 1;
          ports.push_back(servers.back()->Port());
        }
        auto seatsOf = [&](int room) {
          std::vector<relay::SeatAssignment> seats;
          for (int id = 1; id <= kRoomSize; ++id)
            seats.push_back({UserOf(room, id), id, false});
          return seats;
        };
        const round::RoundConfig roundConfig = BenchRoundConfig(rate);
        // The sessions of the rounds a room can play in the measured time
        // are open before it begins (a round takes at least its five steps
        // of seven ticks), as a server opens a round's session before its
        // players come; a room that goes faster gets more as it goes. A
        // relay that is behind opens no new ones.
        const int roundsAhead =
            traffic == Traffic::kRound
                ? 2 + static_cast<int>(std::ceil(opt.seconds * 1000.0 /
                                                 (35.0 * static_cast<double>(roundConfig.tickMs))))
                : 0;
        auto history = std::make_shared<round::MemoryLetterHistory>();
        std::vector<int> opened(static_cast<size_t>(rooms), 0);  // rounds opened per room
        auto open = [&](int room) {
          const int r = opened[static_cast<size_t>(room)];
          std::vector<round::RoundSeat> seats;
          for (int id = 1; id <= kRoomSize; ++id)
            seats.push_back({UserOf(room, id), UserOf(room, id), id, false});
          auto script = std::make_unique<round::RoundScript>(
              std::move(seats), std::string(1, static_cast<char>('A' + r % 3)), roundConfig,
              history, static_cast<uint32_t>(room * 7919 + r));
          if (servers[static_cast<size_t>(room % opt.shards)]->CreateSession(
                  MatchOf(room, r), seatsOf(room), std::move(script)))
            opened[static_cast<size_t>(room)]++;
        };
        for (int room = 0; room < rooms; ++room) {
          if (traffic == Traffic::kAnchor) {
            servers[static_cast<size_t>(room % opt.shards)]->CreateSession(
                MatchOf(room, 0), seatsOf(room), std::make_unique<StampScript>());
          } else {
            for (int r = 0; r < roundsAhead; ++r)
              open(room);
          }
        }
        std::function<void(const Shared&)> tend;
        if (traffic == Traffic::kRound) {
          tend = [&](const Shared& shared) {
            for (int room = 0; room < rooms; ++room) {
              const int reached = shared.roomRound[static_cast<size_t>(room)].load();
              while (opened[static_cast<size_t>(room)] <= reached + 1) {
                const int before = opened[static_cast<size_t>(room)];
                open(room);
                if (opened[static_cast<size_t>(room)] == before)
                  break;  // refused for now (the relay is behind): try again later
              }
            }
          };
        }
        relay::MatchTokenSigner signer(cfg.tokenSecret);
        auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      3600;
        std::vector<std::thread> threads;
        std::atomic<double> cpu{0};
        for (auto& server : servers) {
          threads.emplace_back([&, s = server.get()] {
            PinThisThread(opt.serverCpu);
            s->Run();
            cpu.fetch_add(ThisThreadCpuSeconds());
          });
        }
        Result ours = RunClients(
            opt, ports, traffic,
            [&](int room, int r, int id) {
              return signer.Issue({MatchOf(room, r), UserOf(room, id), id, expiry, shardOf(room)});
            },
            tend, [&] { return CpuOf(threads); },
            [&, last = relay::RelayStats{}, lastNs = NowNs()]() mutable {
              const relay::RelayStats st = SumStats(servers);
              const bool behind = st.overloaded;
              // The second since the last line: datagrams in and out, those
              // the relay's socket dropped, what came in by kind, and the
              // relay threads' time in ENet and in the relay's own code.
              const int64_t now = NowNs();
              const double secs = std::max(1e-3, static_cast<double>(now - lastNs) / 1e9);
              auto per = [&](uint64_t a, uint64_t b) {
                return static_cast<double>(a - std::min(a, b)) / secs;
              };
              char line[512];
              std::snprintf(
                  line, sizeof line,
                  "timed out=%llu cut=%llu flood=%llu joined=%zu queued=%.1fMiB held=%.1fMiB "
                  "holds full=%llu delivered=%llu dgrams/s in=%.0f out=%.0f socket drops/s=%.0f "
                  "in/s acks=%.0f pings=%.0f reliable=%.0f other=%.0f enet=%.0f%% relay=%.0f%% "
                  "pace=%u%s",
                  static_cast<unsigned long long>(st.peersTimedOut),
                  static_cast<unsigned long long>(st.receiversCut),
                  static_cast<unsigned long long>(st.floodDisconnects), st.joinedPeers,
                  static_cast<double>(st.queuedBytes) / 1048576.0,
                  static_cast<double>(st.heldBytes) / 1048576.0,
                  static_cast<unsigned long long>(st.holdsFull),
                  static_cast<unsigned long long>(st.packetsDelivered),
                  per(st.datagramsReceived, last.datagramsReceived),
                  per(st.datagramsSent, last.datagramsSent), per(st.socketDrops, last.socketDrops),
                  per(st.acksIn, last.acksIn), per(st.pingsIn, last.pingsIn),
                  per(st.reliableIn, last.reliableIn),
                  per(st.otherCommandsIn, last.otherCommandsIn), per(st.enetUs, last.enetUs) / 1e4,
                  per(st.relayUs, last.relayUs) / 1e4, st.pace, behind ? " behind" : "");
              last = st;
              lastNs = now;
              return std::string(line);
            });
        for (auto& server : servers)
          server->Stop();
        for (auto& th : threads)
          th.join();
        std::string name = traffic == Traffic::kRound ? "round" : "relay";
        if (traffic == Traffic::kAnchor && !opt.handedKib.empty())
          name += "/" + std::to_string(handedKib) + "k";
        if (traffic == Traffic::kAnchor && !opt.pressureMib.empty())
          name += "/bp" + std::to_string(variant.pressureMib) + "M";
        if (traffic == Traffic::kAnchor && !opt.windowKib.empty())
          name += "/w" + std::to_string(variant.windowKib) + "k";
        if (traffic == Traffic::kAnchor && !opt.minPassUs.empty())
          name += "/pass" + std::to_string(variant.minPassUs) + "us";
        if (traffic == Traffic::kAnchor && !opt.pacedBatchMs.empty())
          name += "/batch" + std::to_string(variant.pacedBatchMs) + "ms";
        if (!opt.coalesceUs.empty())
          name += "/c" + std::to_string(variant.coalesceUs);
        if (traffic == Traffic::kRound)
          PrintRounds(name.c_str(), opt, ours);
        else
          Print(name.c_str(), opt, ours);
        const relay::RelayStats st = SumStats(servers);
        PrintCpu(cpu.load(), ours, st.datagramsSent, st.datagramsReceived);
        std::printf(
            "relay stats: in=%llu delivered=%llu malformed=%llu oversized=%llu unreliable over "
            "the limit=%llu reliable over the limit (delivered)=%llu slow-downs=%llu flood "
            "disconnects=%llu overload episodes=%llu sessions refused while behind=%llu joins "
            "refused=%llu unreliable shed=%llu cut too far behind=%llu queued peak=%.1fMiB held "
            "back=%llu holds full=%llu held dropped=%llu held peak=%.1fMiB socket drops=%llu paces "
            "sent=%llu\n",
            static_cast<unsigned long long>(st.packetsIn),
            static_cast<unsigned long long>(st.packetsDelivered),
            static_cast<unsigned long long>(st.droppedMalformed),
            static_cast<unsigned long long>(st.droppedOversized),
            static_cast<unsigned long long>(st.droppedRateLimited),
            static_cast<unsigned long long>(st.overLimitRelayed),
            static_cast<unsigned long long>(st.slowDowns),
            static_cast<unsigned long long>(st.floodDisconnects),
            static_cast<unsigned long long>(st.overloadEpisodes),
            static_cast<unsigned long long>(st.overloadRefusals),
            static_cast<unsigned long long>(st.joinsRefused),
            static_cast<unsigned long long>(st.shedUnreliable),
            static_cast<unsigned long long>(st.receiversCut),
            static_cast<double>(st.queuedBytesPeak) / (1024.0 * 1024.0),
            static_cast<unsigned long long>(st.packetsHeld),
            static_cast<unsigned long long>(st.holdsFull),
            static_cast<unsigned long long>(st.heldDropped),
            static_cast<double>(st.heldBytesPeak) / (1024.0 * 1024.0),
            static_cast<unsigned long long>(st.socketDrops),
            static_cast<unsigned long long>(st.pacesSent));
        if (traffic == Traffic::kRound) {
          std::string drops;
          for (size_t k = 1; k < relay::kDropKinds; ++k)
            if (st.droppedByScript[k] != 0)
              drops += " " + std::string(relay::DropKindName(static_cast<relay::DropKind>(k))) +
                       "=" + std::to_string(st.droppedByScript[k]);
          std::printf(
              "round script: joins=%llu sessions ended=%llu kept from the others:%s "
              "expelled=%llu\n",
              static_cast<unsigned long long>(st.joinsAccepted),
              static_cast<unsigned long long>(st.sessionsEnded),
              drops.empty() ? " none" : drops.c_str(),
              static_cast<unsigned long long>(st.peersExpelled));
          ours.expelled = st.peersExpelled;
          if (variant == variants.front()) {  // the saturation point is the first variant's
            keep(roundBest, ours, rate, ours.inWindowPerSecond);
            roundRuns.emplace_back(rate, ours);
          }
        } else if (variant == variants.front()) {
          // The saturation point is the default relay's.
          keep(anchorBest, ours, rate, ours.deliveriesPerSecond);
        }
        std::fflush(stdout);
      }
    }
  }
  if (opt.mode == "both" && bareBest.by > 0 && anchorBest.by > 0) {
    std::printf(
        "saturation: bare %.0f deliveries/s at %.0f/s per client, relay %.0f at %.0f/s; "
        "ratio relay/bare at saturation = %.3f\n",
        bareBest.by, bareBest.rate, anchorBest.by, anchorBest.rate, anchorBest.by / bareBest.by);
  }
  if (opt.mode == "both" && bareInWindow.by > 0 && roundBest.by > 0) {
    std::printf(
        "saturation, in window: bare %.0f deliveries/s at %.0f/s per client, round script %.0f "
        "(votes %.0f) at %.0f votes/s in a step; ratio round/bare at saturation = %.3f (votes "
        "alone %.3f)\n",
        bareInWindow.by, bareInWindow.rate, roundBest.by, roundBest.r.votesPerSecond,
        roundBest.rate, roundBest.by / bareInWindow.by,
        roundBest.r.votesPerSecond / bareInWindow.by);
  }
  if (roundBest.by > 0) {
    // Saturated means the relay's core was full: a closed loop of rounds can
    // also stall on its own round trips with the relay idle.
    std::printf(
        "round script at saturation: server threads %.0f%% of a core, disconnected %llu, "
        "expelled %llu, datagrams dropped for full buffers %lld\n",
        roundBest.r.serverCores * 100, static_cast<unsigned long long>(roundBest.r.disconnected),
        static_cast<unsigned long long>(roundBest.r.expelled),
        static_cast<long long>(roundBest.r.udpBufferDrops));
    for (const auto& [rate, r] : roundRuns) {
      if (rate <= roundBest.rate)
        continue;
      std::printf(
          "  past it, %.0f votes/s in a step: %.0f deliveries/s in window (%.2f of the most), "
          "server threads %.0f%% of a core, disconnected %llu, expelled %llu\n",
          rate, r.inWindowPerSecond, r.inWindowPerSecond / roundBest.by, r.serverCores * 100,
          static_cast<unsigned long long>(r.disconnected),
          static_cast<unsigned long long>(r.expelled));
    }
  }
  enet_deinitialize();
  return 0;
}
