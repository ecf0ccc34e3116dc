#pragma once
// The game's view of the backend's realtime relay: one session per found
// match; numbered packets among peers 1 to 6 and the relay-side script
// (peer 0). Callbacks arrive on the main thread during Poll().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/protocol/packet_data.h"

namespace qv {

using proto::DeliveryIntent;
using proto::PacketData;

struct RTPacket {
  int32_t opCode = 0;
  int sender = 0;
  PacketData data;
};

class RealtimeSession {
 public:
  using PeerHandler = std::function<void(int peerId)>;
  using ReadyHandler = std::function<void(bool ready)>;
  using PacketHandler = std::function<void(const RTPacket&)>;

  virtual ~RealtimeSession() = default;
  virtual void configure(const std::string& host, int port, const std::string& accessToken,
                         PeerHandler onPlayerConnect, PeerHandler onPlayerDisconnect,
                         ReadyHandler onReady, PacketHandler onPacket) = 0;
  virtual void connect() = 0;
  virtual void disconnect() = 0;
  // An empty target list sends to every other peer (the script sees it too);
  // {0} sends to the script alone.
  virtual void sendData(int32_t opCode, DeliveryIntent intent, const PacketData& data,
                        const std::vector<int>& targets) = 0;
  virtual void Poll() = 0;
};

using RealtimeFactory = std::function<std::unique_ptr<RealtimeSession>()>;

}  // namespace qv
