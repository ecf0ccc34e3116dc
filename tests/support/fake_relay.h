#pragma once
// FakeRelayHub and FakeRealtimeSession: an in-memory relay for unit tests
// that follows the rules the game relies on.
//
// Each FakeRealtimeSession is joined to one hub under the peer id it was made
// with (1 to 6, as onMatchFound gives them). The hub, not the sender, stamps
// the sender id on every packet; a packet never comes back to its sender; an
// empty target list reaches every other connected peer and the script; {0}
// reaches the script alone; listed ids reach exactly those peers (the sender
// is skipped even when listed). Sessions get their callbacks (ready, player
// connect/disconnect, packets) only in their own Poll(), in arrival order.
//
// The script is the test's side of the relay, peer 0: it sees what is sent
// to it at once (Received(), and onPacket when set), and Send() delivers as
// peer 0 to the listed peers (empty list: every connected peer).
// With dropUnreliable set, UNRELIABLE packets are lost, as the relay may.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/platform/realtime.h"

namespace qv::test {

class FakeRelayHub;

class FakeRealtimeSession : public RealtimeSession {
 public:
  FakeRealtimeSession(FakeRelayHub& hub, int peerId);
  ~FakeRealtimeSession() override;

  void configure(const std::string& host, int port, const std::string& accessToken,
                 PeerHandler onPlayerConnect, PeerHandler onPlayerDisconnect, ReadyHandler onReady,
                 PacketHandler onPacket) override;
  void connect() override;
  void disconnect() override;
  void sendData(int32_t opCode, DeliveryIntent intent, const PacketData& data,
                const std::vector<int>& targets) override;
  void Poll() override;

  int PeerId() const { return peerId_; }
  bool Connected() const { return connected_; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& AccessToken() const { return token_; }

 private:
  friend class FakeRelayHub;
  void Enqueue(std::function<void()> event) { inbox_.push_back(std::move(event)); }

  FakeRelayHub& hub_;
  int peerId_;
  bool connected_ = false;
  std::string host_, token_;
  int port_ = 0;
  PeerHandler onConnect_, onDisconnect_;
  ReadyHandler onReady_;
  PacketHandler onPacket_;
  std::deque<std::function<void()>> inbox_;
};

class FakeRelayHub {
 public:
  struct Sent {
    int sender;
    std::vector<int> targets;
    RTPacket packet;
    DeliveryIntent intent;
  };

  // A session joined to this hub as peerId; the hub must outlive it.
  std::unique_ptr<FakeRealtimeSession> MakeSession(int peerId) {
    return std::make_unique<FakeRealtimeSession>(*this, peerId);
  }
  // A factory for WorldServices::realtime handing out the given peer ids in
  // turn (then 1, 2, ... again).
  RealtimeFactory Factory(std::vector<int> peerIds);

  // The script endpoint (peer 0).
  const std::vector<RTPacket>& Received() const { return scriptInbox_; }
  void ClearReceived() { scriptInbox_.clear(); }
  std::function<void(const RTPacket&)> onPacket;
  void Send(int32_t opCode, const PacketData& data, const std::vector<int>& targets = {});

  // The relay lets peerId go (it timed out, was expelled, or the session
  // ended): the others see it leave and it reports that it is not ready.
  void Drop(int peerId);
  // Peer ids connected now, in joining order.
  std::vector<int> ConnectedPeers() const;
  // Everything sent through the hub, script packets included.
  const std::vector<Sent>& Log() const { return log_; }
  bool dropUnreliable = false;
  // From now on a join is turned away (the seat is gone): the session
  // reports that it is not ready.
  void RefuseJoins(bool refuse) { refuseJoins_ = refuse; }

 private:
  bool refuseJoins_ = false;
  friend class FakeRealtimeSession;
  void Join(FakeRealtimeSession* s);
  void Leave(FakeRealtimeSession* s);
  void Route(int sender, int32_t opCode, DeliveryIntent intent, const PacketData& data,
             const std::vector<int>& targets);

  std::vector<FakeRealtimeSession*> sessions_;
  std::vector<RTPacket> scriptInbox_;
  std::vector<Sent> log_;
};

}  // namespace qv::test
