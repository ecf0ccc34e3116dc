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
//   relay_bench                                        # modest run, well under a minute
//   relay_bench --peers 4000 --seconds 20 --client-processes 6   # the big run
//   relay_bench --peers 3000 --rates 10,15,20,25 --server-cpu 2 --client-cpus 3-12
//
// Offered load is peers x rate x (5 x reliable share + unreliable share)
// deliveries per second; raise --rate to find where a server saturates.
// "lost" counts RELIABLE copies not yet in when the drain (up to 5 s after
// sending stops, ended early once nothing more arrives) is over; below
// saturation it must be 0.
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
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv/bench/process.h"
#include "qv/protocol/match_packets.h"
#include "qv/protocol/relay_codec.h"
#include "qv/server/relay/match_token.h"
#include "qv/server/relay/relay_server.h"

namespace {

using namespace qv;
using proto::DeliveryIntent;
using proto::PacketData;
using SteadyClock = std::chrono::steady_clock;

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
  std::vector<int> handedKib;    // relay variants; empty: the default
  std::vector<int> pressureMib;  // relay variants of the back-pressure mark; empty: the default
  int heldKib = -1;              // what a held-back sender may have waiting; -1: the default
};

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
    }
  }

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
};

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
};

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
void ClientLoop(std::vector<Client>& clients, const Options& opt, Shared& shared, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  const int64_t periodNs = static_cast<int64_t>(1e9 / opt.rate);
  constexpr int64_t kSweepNs = 50'000'000;
  std::vector<uint8_t> bytes;
  bool started = false;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < clients.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].host->socket, &e);
  }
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
        c.peer = nullptr;
        break;
      } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        proto::RelayMessage m;
        if (proto::DecodeMessage({ev.packet->data, ev.packet->dataLength}, m)) {
          if (std::holds_alternative<proto::Joined>(m) && !c.ready) {
            c.ready = true;
            shared.ready.fetch_add(1);
          } else if (auto* p = std::get_if<proto::RelayPacket>(&m)) {
            (p->intent == DeliveryIntent::RELIABLE ? shared.gotReliable : shared.gotUnreliable)
                .fetch_add(1, std::memory_order_relaxed);
            Record(shared, NowNs() - p->data.GetLong(2).value_or(0));
          }
        }
        enet_packet_destroy(ev.packet);
      }
    }
  };
  for (auto& c : clients)
    service(c);  // sends the connect
  std::vector<epoll_event> ready(1024);
  size_t sweep = 0;
  int64_t sweptAtNs = NowNs();
  while (!shared.stopAll.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 1);
    for (int i = 0; i < n; ++i)
      service(clients[ready[static_cast<size_t>(i)].data.u64]);
    int64_t now = NowNs();
    // Every host once per sweep period, a slice at a time.
    auto slice = static_cast<size_t>(static_cast<double>(clients.size()) *
                                     static_cast<double>(now - sweptAtNs) / kSweepNs);
    if (slice > 0) {
      sweptAtNs = now;
      for (size_t k = 0; k < std::min(slice, clients.size()); ++k) {
        service(clients[sweep]);
        sweep = (sweep + 1) % clients.size();
      }
    }
    if (!started && shared.go.load()) {
      started = true;
      for (auto& c : clients)
        c.nextSendNs = now + static_cast<int64_t>(coin(rng) * periodNs);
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
      enet_peer_send(
          c.peer, reliable ? proto::kReliableChannel : proto::kUnreliableChannel,
          enet_packet_create(bytes.data(), bytes.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0));
      (reliable ? shared.sentReliable : shared.sentUnreliable)
          .fetch_add(1, std::memory_order_relaxed);
      enet_host_flush(c.host);
    }
  }
  close(ep);
}

struct Result {
  double deliveriesPerSecond = 0, p50Ms = 0, p99Ms = 0, serverRssMb = 0;
  uint64_t reliableSent = 0, reliableExpected = 0, reliableGot = 0, unreliableSent = 0,
           unreliableGot = 0, disconnected = 0;
  int ready = 0;
};

double ResidentMb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stod(line.substr(6)) / 1024;
  return 0;
}

// Connects every client from other processes (to the relay when tokens are
// given), lets them send for opt.seconds, then drains until every reliable
// packet is in or 5 s pass. The server runs in this process, so its resident
// memory is this process's.
Result RunClients(const Options& opt, const std::vector<uint16_t>& ports,
                  const std::function<std::string(int room, int peerId)>& tokenFor) {
  int rooms = (opt.peers + kRoomSize - 1) / kRoomSize;
  int total = rooms * kRoomSize;
  int processes = std::max(1, opt.clientThreads);
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED)
    return {};
  auto* shared = new (mem) Shared();
  std::vector<std::string> tokens(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i)
    tokens[i] = tokenFor ? tokenFor(i / kRoomSize, i % kRoomSize + 1) : "";
  std::vector<pid_t> children;
  for (int k = 0; k < processes; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      if (!opt.clientCpus.empty())
        qv::bench::Pin(opt.clientCpus);
      ENetAddress a{};
      enet_address_set_host_ip(&a, "127.0.0.1");
      std::vector<Client> mine;
      for (int i = k; i < total; i += processes) {
        a.port = ports[static_cast<size_t>(i / kRoomSize) % ports.size()];  // room r: server r % N
        Client c;
        c.host = enet_host_create(nullptr, 1, proto::kChannelCount, 0, 0);
        c.token = tokens[i];
        c.peer = enet_host_connect(c.host, &a, proto::kChannelCount,
                                   static_cast<enet_uint32>(i / kRoomSize));
        enet_peer_timeout(c.peer, 0, 10000, 30000);
        mine.push_back(std::move(c));
      }
      ClientLoop(mine, opt, *shared, 1234u + static_cast<unsigned>(k));
      _exit(0);  // the hosts go with the process
    }
    children.push_back(pid);
  }
  Result r;
  auto sampleRss = [&] { r.serverRssMb = std::max(r.serverRssMb, ResidentMb()); };
  auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (shared->ready.load() < total && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r.ready = shared->ready.load();
  int64_t start = NowNs();
  shared->sendUntilNs.store(start + static_cast<int64_t>(opt.seconds * 1e9));
  shared->go.store(true);
  while (NowNs() < shared->sendUntilNs.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sampleRss();
  }
  shared->stopSending.store(true);
  int64_t sendEnd = NowNs();
  // Drain: reliable packets still in flight may arrive late but must arrive.
  auto drainUntil = SteadyClock::now() + std::chrono::seconds(5);
  uint64_t lastGot = 0;
  while (SteadyClock::now() < drainUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    sampleRss();
    uint64_t got = shared->gotReliable.load();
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
  r.deliveriesPerSecond =
      static_cast<double>(r.reliableGot + r.unreliableGot) / ((sendEnd - start) / 1e9);
  r.p50Ms = PercentileMs(*shared, 0.50);
  r.p99Ms = PercentileMs(*shared, 0.99);
  shared->~Shared();
  munmap(mem, sizeof(Shared));
  return r;
}

void Print(const char* name, const Options& opt, const Result& r) {
  std::printf(
      "%-6s rate=%.0f/s peers=%d ready=%d deliveries/s=%.0f p50=%.2fms p99=%.2fms reliable "
      "sent=%llu expected=%llu got=%llu lost=%lld unreliable sent=%llu answered=%llu "
      "disconnected=%llu server rss=%.0fMiB\n",
      name, opt.rate, ((opt.peers + kRoomSize - 1) / kRoomSize) * kRoomSize, r.ready,
      r.deliveriesPerSecond, r.p50Ms, r.p99Ms, static_cast<unsigned long long>(r.reliableSent),
      static_cast<unsigned long long>(r.reliableExpected),
      static_cast<unsigned long long>(r.reliableGot),
      static_cast<long long>(r.reliableExpected) - static_cast<long long>(r.reliableGot),
      static_cast<unsigned long long>(r.unreliableSent),
      static_cast<unsigned long long>(r.unreliableGot),
      static_cast<unsigned long long>(r.disconnected), r.serverRssMb);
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
  app.add_option("--mode", opt.mode, "both, bare or relay")
      ->check(CLI::IsMember({"both", "bare", "relay"}));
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

  Result bestBare, bestOurs;
  double bestBareRate = 0, bestOursRate = 0;
  const int roomsPerShard = (rooms + opt.shards - 1) / opt.shards;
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
      for (auto& server : servers) {
        threads.emplace_back([&, s = server.get()] {
          PinThisThread(opt.serverCpu);
          s->Run(stop);
        });
      }
      Result bare = RunClients(opt, ports, nullptr);
      stop.store(true);
      for (auto& th : threads)
        th.join();
      Print("bare", opt, bare);
      if (bare.deliveriesPerSecond > bestBare.deliveriesPerSecond) {
        bestBare = bare;
        bestBareRate = rate;
      }
    }
    if (opt.mode == "bare")
      continue;
    struct Variant {
      int handedKib, pressureMib;
      bool operator==(const Variant&) const = default;
    };
    const relay::RelayConfig defaults;
    std::vector<int> handed = opt.handedKib, pressure = opt.pressureMib;
    if (handed.empty())
      handed.push_back(static_cast<int>(defaults.maxHandedBytesPerPeer / 1024));
    if (pressure.empty())
      pressure.push_back(static_cast<int>(defaults.backPressureBytes >> 20));
    std::vector<Variant> variants;
    for (int h : handed) {
      for (int p : pressure)
        variants.push_back({h, p});
    }
    for (const Variant& variant : variants) {
      const int handedKib = variant.handedKib;
      relay::RelayConfig cfg;
      cfg.tokenSecret = "bench-secret-not-for-production";
      cfg.maxSessions = static_cast<size_t>(roomsPerShard) + 1;
      cfg.maxJoinedPeers = static_cast<size_t>(roomsPerShard) * kRoomSize;
      cfg.maxHandedBytesPerPeer = static_cast<size_t>(std::max(0, handedKib)) * 1024;
      cfg.backPressureBytes = static_cast<size_t>(std::max(0, variant.pressureMib)) << 20;
      if (opt.heldKib >= 0)
        cfg.maxHeldBytesPerPeer = static_cast<size_t>(opt.heldKib) * 1024;
      std::vector<std::unique_ptr<relay::RelayServer>> servers;
      std::vector<uint16_t> ports;
      for (int k = 0; k < opt.shards; ++k) {
        cfg.shardId = opt.shards > 1 ? "s" + std::to_string(k) : "";
        servers.push_back(std::make_unique<relay::RelayServer>(cfg));
        if (!servers.back()->Start())
          return 1;
        ports.push_back(servers.back()->Port());
      }
      for (int room = 0; room < rooms; ++room) {
        std::vector<relay::SeatAssignment> seats;
        for (int id = 1; id <= kRoomSize; ++id) {
          seats.push_back({"u" + std::to_string(room) + "-" + std::to_string(id), id, false});
        }
        servers[static_cast<size_t>(room % opt.shards)]->CreateSession(
            "m" + std::to_string(room), seats, std::make_unique<StampScript>());
      }
      relay::MatchTokenSigner signer(cfg.tokenSecret);
      auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() +
                    3600;
      std::vector<std::thread> threads;
      for (auto& server : servers) {
        threads.emplace_back([&, s = server.get()] {
          PinThisThread(opt.serverCpu);
          s->Run();
        });
      }
      Result ours = RunClients(opt, ports, [&](int room, int id) {
        return signer.Issue({"m" + std::to_string(room),
                             "u" + std::to_string(room) + "-" + std::to_string(id), id, expiry,
                             opt.shards > 1 ? "s" + std::to_string(room % opt.shards) : ""});
      });
      for (auto& server : servers)
        server->Stop();
      for (auto& th : threads)
        th.join();
      std::string name = "relay";
      if (!opt.handedKib.empty())
        name += "/" + std::to_string(handedKib) + "k";
      if (!opt.pressureMib.empty())
        name += "/bp" + std::to_string(variant.pressureMib) + "M";
      Print(name.c_str(), opt, ours);
      relay::RelayStats st;
      for (auto& server : servers) {
        relay::RelayStats one = server->Stats();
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
        st.queuedBytesPeak += one.queuedBytesPeak;  // the peaks' sum: at most this at once
        st.packetsHeld += one.packetsHeld;
        st.holdsFull += one.holdsFull;
        st.heldDropped += one.heldDropped;
        st.heldBytesPeak += one.heldBytesPeak;
      }
      std::printf(
          "relay stats: in=%llu delivered=%llu malformed=%llu oversized=%llu unreliable over the "
          "limit=%llu reliable over the limit (delivered)=%llu slow-downs=%llu flood "
          "disconnects=%llu overload episodes=%llu sessions refused while behind=%llu joins "
          "refused=%llu unreliable shed=%llu cut too far behind=%llu queued peak=%.1fMiB held "
          "back=%llu holds full=%llu held dropped=%llu held peak=%.1fMiB\n",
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
          static_cast<double>(st.heldBytesPeak) / (1024.0 * 1024.0));
      // The saturation point is the default relay's.
      if (variant == variants.front() && ours.deliveriesPerSecond > bestOurs.deliveriesPerSecond) {
        bestOurs = ours;
        bestOursRate = rate;
      }
    }
  }
  if (opt.mode == "both" && bestBare.deliveriesPerSecond > 0) {
    std::printf(
        "saturation: bare %.0f deliveries/s at %.0f/s per client, relay %.0f at %.0f/s; "
        "ratio relay/bare at saturation = %.3f\n",
        bestBare.deliveriesPerSecond, bestBareRate, bestOurs.deliveriesPerSecond, bestOursRate,
        bestOurs.deliveriesPerSecond / bestBare.deliveriesPerSecond);
  }
  enet_deinitialize();
  return 0;
}
