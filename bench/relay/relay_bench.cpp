// Relay throughput and latency against a bare ENet fan-out server.
//
// Rooms of six clients each send a round's packet mix: mostly RELIABLE small
// packets to the whole room, some UNRELIABLE time stamps to the script (which
// answers the sender). The same clients run first against a bare fan-out
// server with no checks (written here), then against our relay, each server
// on one thread, the clients on other threads of this process. Prints
// figures; asserts nothing.
//
//   relay_bench                                        # modest run, well under a minute
//   relay_bench --peers 4000 --seconds 20 --client-threads 6   # the big run
//
// Offered load is peers x rate x (5 x reliable share + unreliable share)
// deliveries per second; raise --rate to find where a server saturates.
// "lost" counts RELIABLE copies not yet in when the drain (up to 5 s after
// sending stops, ended early once nothing more arrives) is over; below
// saturation it must be 0.
#include <enet/enet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "qv/protocol/relay_codec.h"
#include "qv/server/relay/match_token.h"
#include "qv/server/relay/relay_server.h"

namespace {

using namespace qv;
using proto::DeliveryIntent;
using proto::PacketData;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRoomSize = 6;
constexpr int32_t kOpVote = 11;
constexpr int32_t kOpStamp = 101;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

struct Options {
  int peers = 600;
  double seconds = 5;
  double rate = 10;  // packets per client per second
  double unreliableShare = 0.1;
  int clientThreads = 4;
  std::string mode = "both";
};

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

struct Tally {
  uint64_t sentReliable = 0, sentUnreliable = 0, gotReliable = 0, gotUnreliable = 0;
  std::vector<int64_t> latencyNs;
};

struct Shared {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stopSending{false}, stopAll{false};
  std::atomic<uint64_t> gotReliable{0};  // tells the drain when to stop
  int64_t sendUntilNs = 0;
};

void ClientThread(std::vector<Client>& clients, const Options& opt, Shared& shared, Tally& tally,
                  unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  const int64_t periodNs = static_cast<int64_t>(1e9 / opt.rate);
  std::vector<uint8_t> bytes;
  tally.latencyNs.reserve(1 << 20);
  bool started = false;
  while (!shared.stopAll.load(std::memory_order_relaxed)) {
    bool busy = false;
    int64_t now = NowNs();
    if (!started && shared.go.load()) {
      started = true;
      for (auto& c : clients)
        c.nextSendNs = now + static_cast<int64_t>(coin(rng) * periodNs);
    }
    bool sending = started && !shared.stopSending.load(std::memory_order_relaxed);
    for (auto& c : clients) {
      ENetEvent ev;
      while (enet_host_service(c.host, &ev, 0) > 0) {
        busy = true;
        if (ev.type == ENET_EVENT_TYPE_CONNECT && c.token.empty()) {
          c.ready = true;
          shared.ready.fetch_add(1);
        } else if (ev.type == ENET_EVENT_TYPE_CONNECT) {
          proto::EncodeMessage(proto::JoinRequest{proto::kRelayProtocolVersion, c.token}, bytes);
          enet_peer_send(c.peer, proto::kReliableChannel,
                         enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
          proto::RelayMessage m;
          if (proto::DecodeMessage({ev.packet->data, ev.packet->dataLength}, m)) {
            if (std::holds_alternative<proto::Joined>(m) && !c.ready) {
              c.ready = true;
              shared.ready.fetch_add(1);
            } else if (auto* p = std::get_if<proto::RelayPacket>(&m)) {
              if (p->intent == DeliveryIntent::RELIABLE) {
                tally.gotReliable++;
                shared.gotReliable.fetch_add(1, std::memory_order_relaxed);
              } else {
                tally.gotUnreliable++;
              }
              tally.latencyNs.push_back(NowNs() - p->data.GetLong(2).value_or(0));
            }
          }
          enet_packet_destroy(ev.packet);
        }
      }
      if (sending && now >= c.nextSendNs && now < shared.sendUntilNs) {
        busy = true;
        c.nextSendNs += periodNs;
        bool reliable = coin(rng) >= opt.unreliableShare;
        proto::RelayPacket p;
        p.opCode = reliable ? kOpVote : kOpStamp;
        p.intent = reliable ? DeliveryIntent::RELIABLE : DeliveryIntent::UNRELIABLE;
        if (!reliable)
          p.targets = {0};
        p.data.SetInt(1, ++c.seq).SetLong(2, NowNs()).SetString(3, "ANIMAL");
        proto::EncodeMessage(p, bytes);
        enet_peer_send(c.peer, reliable ? proto::kReliableChannel : proto::kUnreliableChannel,
                       enet_packet_create(bytes.data(), bytes.size(),
                                          reliable ? ENET_PACKET_FLAG_RELIABLE : 0));
        (reliable ? tally.sentReliable : tally.sentUnreliable)++;
        enet_host_flush(c.host);
      }
    }
    if (!busy)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct Result {
  double deliveriesPerSecond = 0, p50Ms = 0, p99Ms = 0;
  uint64_t reliableSent = 0, reliableExpected = 0, reliableGot = 0, unreliableSent = 0,
           unreliableGot = 0;
  int ready = 0;
};

// Connects every client (to the relay when tokens are given), lets them send
// for opt.seconds, then drains until every reliable packet is in or 5 s pass.
Result RunClients(const Options& opt, uint16_t port,
                  const std::function<std::string(int room, int peerId)>& tokenFor) {
  int rooms = (opt.peers + kRoomSize - 1) / kRoomSize;
  int total = rooms * kRoomSize;
  int threads = std::max(1, opt.clientThreads);
  std::vector<std::vector<Client>> perThread(threads);
  ENetAddress a{};
  enet_address_set_host_ip(&a, "127.0.0.1");
  a.port = port;
  for (int i = 0; i < total; ++i) {
    Client c;
    c.host = enet_host_create(nullptr, 1, proto::kChannelCount, 0, 0);
    int room = i / kRoomSize, peerId = i % kRoomSize + 1;
    c.token = tokenFor ? tokenFor(room, peerId) : "";
    c.peer = enet_host_connect(c.host, &a, proto::kChannelCount, static_cast<enet_uint32>(room));
    enet_peer_timeout(c.peer, 0, 10000, 30000);
    perThread[i % threads].push_back(std::move(c));
  }
  Shared shared;
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(ClientThread, std::ref(perThread[t]), std::cref(opt), std::ref(shared),
                      std::ref(tallies[t]), 1234u + t);
  }
  auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (shared.ready.load() < total && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Result r;
  r.ready = shared.ready.load();
  int64_t start = NowNs();
  shared.sendUntilNs = start + static_cast<int64_t>(opt.seconds * 1e9);
  shared.go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
  shared.stopSending.store(true);
  int64_t sendEnd = NowNs();
  // Drain: reliable packets still in flight may arrive late but must arrive.
  auto drainUntil = SteadyClock::now() + std::chrono::seconds(5);
  uint64_t lastGot = 0;
  while (SteadyClock::now() < drainUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    uint64_t got = shared.gotReliable.load();
    if (got == lastGot && got > 0)
      break;
    lastGot = got;
  }
  shared.stopAll.store(true);
  for (auto& th : pool)
    th.join();

  std::vector<int64_t> lat;
  uint64_t delivered = 0;
  for (auto& t : tallies) {
    r.reliableSent += t.sentReliable;
    r.unreliableSent += t.sentUnreliable;
    r.reliableGot += t.gotReliable;
    r.unreliableGot += t.gotUnreliable;
    lat.insert(lat.end(), t.latencyNs.begin(), t.latencyNs.end());
  }
  delivered = r.reliableGot + r.unreliableGot;
  r.reliableExpected = r.reliableSent * (kRoomSize - 1);
  r.deliveriesPerSecond = delivered / ((sendEnd - start) / 1e9);
  if (!lat.empty()) {
    auto pct = [&](double q) {
      auto k = static_cast<size_t>(q * (lat.size() - 1));
      std::nth_element(lat.begin(), lat.begin() + static_cast<long>(k), lat.end());
      return lat[k] / 1e6;
    };
    r.p50Ms = pct(0.50);
    r.p99Ms = pct(0.99);
  }
  for (auto& list : perThread) {
    for (auto& c : list) {
      enet_peer_reset(c.peer);
      enet_host_destroy(c.host);
    }
  }
  return r;
}

void Print(const char* name, const Options& opt, const Result& r) {
  std::printf(
      "%-6s peers=%d ready=%d deliveries/s=%.0f p50=%.2fms p99=%.2fms reliable sent=%llu "
      "expected=%llu got=%llu lost=%lld unreliable sent=%llu answered=%llu\n",
      name, ((opt.peers + kRoomSize - 1) / kRoomSize) * kRoomSize, r.ready, r.deliveriesPerSecond,
      r.p50Ms, r.p99Ms, static_cast<unsigned long long>(r.reliableSent),
      static_cast<unsigned long long>(r.reliableExpected),
      static_cast<unsigned long long>(r.reliableGot),
      static_cast<long long>(r.reliableExpected) - static_cast<long long>(r.reliableGot),
      static_cast<unsigned long long>(r.unreliableSent),
      static_cast<unsigned long long>(r.unreliableGot));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"Relay throughput and latency against a bare ENet fan-out"};
  app.add_option("--peers", opt.peers, "clients, in rooms of six")->check(CLI::Range(6, 4092));
  app.add_option("--seconds", opt.seconds, "sending time per server")
      ->check(CLI::Range(0.5, 120.0));
  app.add_option("--rate", opt.rate, "packets per client per second")
      ->check(CLI::Range(0.1, 100.0));
  app.add_option("--unreliable-share", opt.unreliableShare, "share of time stamps to the script")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--client-threads", opt.clientThreads)->check(CLI::Range(1, 64));
  app.add_option("--mode", opt.mode, "both, bare or relay")
      ->check(CLI::IsMember({"both", "bare", "relay"}));
  CLI11_PARSE(app, argc, argv);
  enet_initialize();
  int rooms = (opt.peers + kRoomSize - 1) / kRoomSize;
  std::printf("rooms=%d rate=%.1f/s per client unreliable=%.0f%% seconds=%.1f client threads=%d\n",
              rooms, opt.rate, opt.unreliableShare * 100, opt.seconds, opt.clientThreads);

  Result bare, ours;
  if (opt.mode != "relay") {
    BareServer server(relay::kEnetMaxPeers);
    std::atomic<bool> stop{false};
    std::thread th([&] { server.Run(stop); });
    bare = RunClients(opt, server.Port(), nullptr);
    stop.store(true);
    th.join();
    Print("bare", opt, bare);
  }
  if (opt.mode != "bare") {
    relay::RelayConfig cfg;
    cfg.tokenSecret = "bench-secret-not-for-production";
    cfg.maxSessions = static_cast<size_t>(rooms) + 1;
    cfg.maxJoinedPeers = static_cast<size_t>(rooms) * kRoomSize;
    relay::RelayServer server(cfg);
    if (!server.Start())
      return 1;
    for (int room = 0; room < rooms; ++room) {
      std::vector<relay::SeatAssignment> seats;
      for (int id = 1; id <= kRoomSize; ++id) {
        seats.push_back({"u" + std::to_string(room) + "-" + std::to_string(id), id, false});
      }
      server.CreateSession("m" + std::to_string(room), seats, std::make_unique<StampScript>());
    }
    relay::MatchTokenSigner signer(cfg.tokenSecret);
    auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() +
                  3600;
    std::thread th([&] { server.Run(); });
    ours = RunClients(opt, server.Port(), [&](int room, int id) {
      return signer.Issue({"m" + std::to_string(room),
                           "u" + std::to_string(room) + "-" + std::to_string(id), id, expiry});
    });
    server.Stop();
    th.join();
    Print("relay", opt, ours);
    auto s = server.Stats();
    std::printf(
        "relay stats: in=%llu delivered=%llu malformed=%llu oversized=%llu rate-limited=%llu "
        "joins refused=%llu\n",
        static_cast<unsigned long long>(s.packetsIn),
        static_cast<unsigned long long>(s.packetsDelivered),
        static_cast<unsigned long long>(s.droppedMalformed),
        static_cast<unsigned long long>(s.droppedOversized),
        static_cast<unsigned long long>(s.droppedRateLimited),
        static_cast<unsigned long long>(s.joinsRefused));
  }
  if (opt.mode == "both" && bare.deliveriesPerSecond > 0) {
    std::printf("ratio relay/bare deliveries/s = %.3f\n",
                ours.deliveriesPerSecond / bare.deliveriesPerSecond);
  }
  enet_deinitialize();
  return 0;
}
