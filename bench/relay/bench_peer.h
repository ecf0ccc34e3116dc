#pragma once
// Pieces the relay benches share: a simulated device's ENet link to the relay
// (one host and one peer, as on a phone), sending match messages on the
// channel their intent asks for, thread CPU time and percentiles.

#include <enet/enet.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "qv/protocol/relay_codec.h"

namespace qv::bench {

inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// CPU time a thread has used so far, read from any thread.
inline double ThreadCpuSeconds(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0)
    return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The value at quantile q (0..1) of samples, which it reorders.
template <typename T>
T Quantile(std::vector<T>& samples, double q) {
  if (samples.empty())
    return T{};
  auto k = static_cast<size_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(k), samples.end());
  return samples[k];
}

// One device's connection to the relay.
class RelayLink {
 public:
  RelayLink() = default;
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;
  ~RelayLink() { Close(); }

  // Starts connecting; the join goes out on the connect event (OnConnected).
  bool Connect(const ENetAddress& relay, uint32_t timeoutMaxMs = 30000) {
    if (host_ == nullptr)
      host_ = enet_host_create(nullptr, 1, proto::kChannelCount, 0, 0);
    if (host_ == nullptr)
      return false;
    peer_ = enet_host_connect(host_, &relay, proto::kChannelCount, 0);
    if (peer_ == nullptr)
      return false;
    enet_peer_timeout(peer_, 0, 10000, timeoutMaxMs);
    return true;
  }

  void Join(const std::string& token) {
    Send(proto::JoinRequest{proto::kRelayProtocolVersion, token}, true);
  }

  // A match packet from this device; empty targets: every other player and
  // the script.
  void SendPacket(int32_t opCode, proto::DeliveryIntent intent, proto::PacketData data,
                  std::vector<int> targets = {}) {
    proto::RelayPacket p;
    p.opCode = opCode;
    p.intent = intent;
    p.targets = std::move(targets);
    p.data = std::move(data);
    Send(p, intent == proto::DeliveryIntent::RELIABLE);
  }

  // Asks the relay to let go once what is queued has left: the player
  // leaves, so the relay gives the seat up instead of holding it.
  void Leave() {
    if (peer_ != nullptr)
      enet_peer_disconnect_later(peer_, proto::kLeavingDisconnectData);
  }

  // Drops the connection at once, without telling the relay.
  void Reset() {
    if (peer_ != nullptr)
      enet_peer_reset(peer_);
    peer_ = nullptr;
  }

  void Close() {
    Reset();
    if (host_ != nullptr)
      enet_host_destroy(host_);
    host_ = nullptr;
  }

  // Next event without waiting; false when there is none.
  bool Service(ENetEvent& ev) { return host_ != nullptr && enet_host_service(host_, &ev, 0) > 0; }
  void Flush() {
    if (host_ != nullptr)
      enet_host_flush(host_);
  }
  // How long the link may hear nothing before ENet pings (ENet's default:
  // 500 ms).
  void PingInterval(uint32_t ms) {
    if (peer_ != nullptr)
      enet_peer_ping_interval(peer_, ms);
  }
  void Forget() { peer_ = nullptr; }  // after its disconnect event
  bool Connected() const { return peer_ != nullptr; }
  // The link's UDP socket, for waiting on several links at once; -1 before
  // the first Connect.
  int Socket() const { return host_ != nullptr ? static_cast<int>(host_->socket) : -1; }

 private:
  void Send(const proto::RelayMessage& msg, bool reliable) {
    if (peer_ == nullptr || !proto::EncodeMessage(msg, bytes_))
      return;
    enet_peer_send(
        peer_, reliable ? proto::kReliableChannel : proto::kUnreliableChannel,
        enet_packet_create(bytes_.data(), bytes_.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0));
  }

  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  std::vector<uint8_t> bytes_;
};

}  // namespace qv::bench
