#include "qv/net/enet_realtime_session.h"

#include <enet/enet.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>

#include "qv/protocol/relay_codec.h"

namespace qv::net {
namespace {

void InitEnetOnce() {
  static std::once_flag once;
  std::call_once(once, [] { enet_initialize(); });
}

}  // namespace

struct EnetRealtimeSession::Impl {
  enum class State { kIdle, kConnecting, kJoining, kJoined, kClosed };

  EnetRealtimeOptions options;
  std::string hostName;
  int port = 0;
  std::string token;
  PeerHandler onConnect, onDisconnect;
  ReadyHandler onReady;
  PacketHandler onPacket;

  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  State state = State::kIdle;
  int peerId = 0;
  int refusal = 0;
  std::vector<uint8_t> scratch;
  // The relay's pace (packets a second; 0: none). Packets past it wait here
  // in order, reliable ones to go as the pace allows, unreliable ones only
  // if a turn is free when they come.
  uint32_t pace = 0;
  double turns = 0;
  int64_t turnsAtMs = 0;
  struct Waiting {
    uint8_t channel;
    ENetPacket* packet;
  };
  std::deque<Waiting> waiting;
  std::minstd_rand rng{std::random_device{}()};

  ~Impl() { Destroy(); }

  int64_t NowMs() const {
    if (options.nowMs)
      return options.nowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // A tenth of a second's packets may go at once.
  double MaxTurns() const { return std::max(1.0, static_cast<double>(pace) / 10.0); }

  // Sends what waits, as far as the pace allows (all of it without one).
  // Paced, it sends a tenth of a second's turns together (or all that waits,
  // if less): a few packets to a datagram instead of one each.
  void SendWaiting() {
    if (pace != 0) {
      const int64_t now = NowMs();
      turns = std::min(MaxTurns(), turns + static_cast<double>(now - turnsAtMs) *
                                               static_cast<double>(pace) / 1000.0);
      turnsAtMs = now;
      if (turns < std::min(MaxTurns(), static_cast<double>(waiting.size())))
        return;
    }
    while (!waiting.empty() && (pace == 0 || turns >= 1)) {
      if (pace != 0)
        turns -= 1;
      Waiting w = waiting.front();
      waiting.pop_front();
      if (peer == nullptr || enet_peer_send(peer, w.channel, w.packet) != 0)
        enet_packet_destroy(w.packet);
    }
  }

  void SetPace(uint32_t packetsPerSecond) {
    SendWaiting();  // what the old pace allowed so far
    // The relay tells its devices all at once: each starts at a turn of its
    // own, so that they do not all send in the same instant ever after.
    if (pace == 0 && packetsPerSecond != 0)
      turns = std::uniform_real_distribution<double>(0, 1)(rng);
    pace = packetsPerSecond;
    turnsAtMs = NowMs();
    turns = std::min(turns, MaxTurns());
    SendWaiting();
  }

  void DropWaiting() {
    for (const Waiting& w : waiting)
      enet_packet_destroy(w.packet);
    waiting.clear();
  }

  void Destroy() {
    DropWaiting();
    if (peer != nullptr)
      enet_peer_disconnect_now(peer, 0);
    peer = nullptr;
    if (host != nullptr)
      enet_host_destroy(host);
    host = nullptr;
  }

  // A session that never got ready reports it once; a joined one that loses
  // the relay also tells the game it is no longer ready.
  void Fail(const char* why) {
    bool wasOpen = state != State::kClosed && state != State::kIdle;
    spdlog::info("realtime: session closed: {}", why);
    state = State::kClosed;
    if (peer != nullptr) {
      enet_peer_disconnect_later(peer, 0);
      enet_host_flush(host);
    }
    if (wasOpen && onReady)
      onReady(false);
  }

  void Connect() {
    if (state != State::kIdle)
      return;
    InitEnetOnce();
    host = enet_host_create(nullptr, 1, proto::kChannelCount, 0, 0);
    ENetAddress address{};
    bool resolved = host != nullptr && port > 0 && port <= 65535 &&
                    (enet_address_set_host_ip(&address, hostName.c_str()) == 0 ||
                     enet_address_set_host(&address, hostName.c_str()) == 0);
    if (resolved) {
      address.port = static_cast<enet_uint16>(port);
      peer = enet_host_connect(host, &address, proto::kChannelCount, proto::kRelayProtocolVersion);
    }
    state = State::kConnecting;
    if (peer == nullptr)
      return Fail("cannot reach the relay address");
    enet_peer_timeout(peer, 0, options.timeoutMinMs, options.timeoutMaxMs);
    enet_host_flush(host);
  }

  void OnMessage(const proto::RelayMessage& msg) {
    if (const auto* p = std::get_if<proto::RelayPacket>(&msg)) {
      if (state == State::kJoined && onPacket)
        onPacket(RTPacket{p->opCode, p->sender, p->data});
    } else if (const auto* j = std::get_if<proto::Joined>(&msg)) {
      if (state != State::kJoining)
        return;
      state = State::kJoined;
      peerId = j->peerId;
      if (onReady)
        onReady(true);
      for (int other : j->present) {
        if (state == State::kJoined && onConnect)
          onConnect(other);
      }
    } else if (const auto* c = std::get_if<proto::PeerConnected>(&msg)) {
      if (state == State::kJoined && onConnect)
        onConnect(c->peerId);
    } else if (const auto* d = std::get_if<proto::PeerDisconnected>(&msg)) {
      if (state == State::kJoined && onDisconnect)
        onDisconnect(d->peerId);
    } else if (const auto* slow = std::get_if<proto::SlowDown>(&msg)) {
      // The game sends a few packets a second; this means a fault here.
      spdlog::warn("realtime: the relay asks to slow down (limit {} packets a second)",
                   slow->packetsPerSecond);
    } else if (const auto* p = std::get_if<proto::Pace>(&msg)) {
      SetPace(p->packetsPerSecond);
    } else if (const auto* r = std::get_if<proto::Refused>(&msg)) {
      spdlog::info("realtime: relay refused the session (reason {})", static_cast<int>(r->reason));
      refusal = static_cast<int>(r->reason);
      Fail("refused");
    }
  }

  void Poll() {
    if (host == nullptr)
      return;
    ENetEvent ev;
    // Callbacks may disconnect; stop servicing as soon as the session closed.
    while (state != State::kClosed && host != nullptr && enet_host_service(host, &ev, 0) > 0) {
      switch (ev.type) {
        case ENET_EVENT_TYPE_CONNECT: {
          state = State::kJoining;
          proto::JoinRequest join{proto::kRelayProtocolVersion, token};
          if (!proto::EncodeMessage(join, scratch))
            return Fail("access token too long");
          enet_peer_send(
              peer, proto::kReliableChannel,
              enet_packet_create(scratch.data(), scratch.size(), ENET_PACKET_FLAG_RELIABLE));
          break;
        }
        case ENET_EVENT_TYPE_RECEIVE: {
          proto::RelayMessage msg;
          bool ok = proto::DecodeMessage({ev.packet->data, ev.packet->dataLength}, msg);
          enet_packet_destroy(ev.packet);
          if (ok)
            OnMessage(msg);  // a malformed message from the relay is dropped
          break;
        }
        case ENET_EVENT_TYPE_DISCONNECT:
          peer = nullptr;
          Fail("the relay closed the connection");
          break;
        case ENET_EVENT_TYPE_NONE:
          break;
      }
    }
    if (host != nullptr && state == State::kJoined)
      SendWaiting();
    if (host != nullptr)
      enet_host_flush(host);
  }

  void Send(int32_t opCode, DeliveryIntent intent, const PacketData& data,
            const std::vector<int>& targets) {
    if (state != State::kJoined)
      return;
    proto::RelayPacket p{opCode, 0, intent, targets, data};
    // The wire wants targets ascending and distinct; the game may list them
    // in any order.
    std::sort(p.targets.begin(), p.targets.end());
    p.targets.erase(std::unique(p.targets.begin(), p.targets.end()), p.targets.end());
    if (!proto::EncodeMessage(p, scratch)) {
      spdlog::warn("realtime: packet {} dropped: over the relay's limits", opCode);
      return;
    }
    bool reliable = intent == DeliveryIntent::RELIABLE;
    const uint8_t channel = reliable ? proto::kReliableChannel : proto::kUnreliableChannel;
    ENetPacket* packet = enet_packet_create(scratch.data(), scratch.size(),
                                            reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (packet == nullptr)
      return;
    if (pace != 0 || !waiting.empty()) {
      SendWaiting();
      if (!reliable && (!waiting.empty() || turns < 1)) {
        enet_packet_destroy(packet);  // no turn free: lost, as it may be on the way
        return;
      }
      waiting.push_back({channel, packet});
      SendWaiting();
      return;
    }
    if (enet_peer_send(peer, channel, packet) != 0)
      enet_packet_destroy(packet);
  }
};

EnetRealtimeSession::EnetRealtimeSession(EnetRealtimeOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

EnetRealtimeSession::~EnetRealtimeSession() = default;

void EnetRealtimeSession::configure(const std::string& host, int port,
                                    const std::string& accessToken, PeerHandler onPlayerConnect,
                                    PeerHandler onPlayerDisconnect, ReadyHandler onReady,
                                    PacketHandler onPacket) {
  impl_->hostName = host;
  impl_->port = port;
  impl_->token = accessToken;
  impl_->onConnect = std::move(onPlayerConnect);
  impl_->onDisconnect = std::move(onPlayerDisconnect);
  impl_->onReady = std::move(onReady);
  impl_->onPacket = std::move(onPacket);
}

void EnetRealtimeSession::connect() {
  impl_->Connect();
}

void EnetRealtimeSession::disconnect() {
  Impl& m = *impl_;
  if (m.state == Impl::State::kClosed || m.state == Impl::State::kIdle)
    return;
  m.state = Impl::State::kClosed;
  // What waited for the pace goes now, before the goodbye.
  m.pace = 0;
  m.SendWaiting();
  if (m.peer != nullptr) {
    // Let queued packets (the leave packet 400) go out before the goodbye,
    // which tells the relay not to hold the seat for us.
    enet_peer_disconnect_later(m.peer, proto::kLeavingDisconnectData);
    enet_host_flush(m.host);
  }
}

void EnetRealtimeSession::sendData(int32_t opCode, DeliveryIntent intent, const PacketData& data,
                                   const std::vector<int>& targets) {
  impl_->Send(opCode, intent, data, targets);
}

void EnetRealtimeSession::Poll() {
  Impl& m = *impl_;
  if (m.state == Impl::State::kClosed) {
    // Keep servicing so the goodbye handshake completes; deliver nothing.
    if (m.host == nullptr)
      return;
    ENetEvent ev;
    while (m.host != nullptr && enet_host_service(m.host, &ev, 0) > 0) {
      if (ev.type == ENET_EVENT_TYPE_RECEIVE)
        enet_packet_destroy(ev.packet);
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT)
        m.peer = nullptr;
    }
    return;
  }
  m.Poll();
}

int EnetRealtimeSession::refusal() const {
  return impl_->refusal;
}

int EnetRealtimeSession::PeerId() const {
  return impl_->state == Impl::State::kJoined ? impl_->peerId : 0;
}

uint32_t EnetRealtimeSession::Pace() const {
  return impl_->pace;
}

size_t EnetRealtimeSession::WaitingForPace() const {
  return impl_->waiting.size();
}

RealtimeFactory MakeEnetRealtimeFactory(EnetRealtimeOptions options) {
  return [options] { return std::make_unique<EnetRealtimeSession>(options); };
}

}  // namespace qv::net
