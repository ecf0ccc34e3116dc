#pragma once
// The game's relay session over ENet. One ENet client host per session;
// Poll() services it with a zero timeout, so every callback runs on the
// caller's (the game's main) thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "qv/platform/realtime.h"

namespace qv::net {

struct EnetRealtimeOptions {
  // How long ENet tries to reach the relay, and how long a silent relay is
  // kept before the session counts as lost: a round ticks every second, so
  // a player learns within a few seconds that the match is gone.
  uint32_t timeoutMinMs = 3000;
  uint32_t timeoutMaxMs = 6000;
  // The clock a pace the relay asks for is kept by, in milliseconds; empty:
  // the steady clock.
  std::function<int64_t()> nowMs;
};

class EnetRealtimeSession final : public RealtimeSession {
 public:
  explicit EnetRealtimeSession(EnetRealtimeOptions options = {});
  ~EnetRealtimeSession() override;

  void configure(const std::string& host, int port, const std::string& accessToken,
                 PeerHandler onPlayerConnect, PeerHandler onPlayerDisconnect, ReadyHandler onReady,
                 PacketHandler onPacket) override;
  void connect() override;
  void disconnect() override;
  void sendData(int32_t opCode, DeliveryIntent intent, const PacketData& data,
                const std::vector<int>& targets) override;
  void Poll() override;
  int refusal() const override;

  // Own peer id once joined, 0 before.
  int PeerId() const;
  // The pace the relay asked for (packets a second; 0: none), and how many
  // packets wait on this device for it.
  uint32_t Pace() const;
  size_t WaitingForPace() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

RealtimeFactory MakeEnetRealtimeFactory(EnetRealtimeOptions options = {});

}  // namespace qv::net
