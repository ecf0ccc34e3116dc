/*
 * Carries packets and peer events between in-memory sessions by queueing closures in each
 * session's inbox, which that session's Poll() runs. A session enters through Join(), sends
 * through Route() and goes out through Leave(), which keep connected_ in step with the hub's list.
 * The script has no inbox of closures: Route() stores its packets and calls onPacket directly.
 */
#include "support/fake_relay.h"

#include <algorithm>

namespace qv::test {

FakeRealtimeSession::FakeRealtimeSession(FakeRelayHub& hub, int peerId)
    : hub_(hub), peerId_(peerId) {}

// Leave() returns early for a session that is not listed, so no check is needed here, but the hub
// must still be alive.
FakeRealtimeSession::~FakeRealtimeSession() {
  hub_.Leave(this);
}

void FakeRealtimeSession::configure(const std::string& host, int port,
                                    const std::string& accessToken, PeerHandler onPlayerConnect,
                                    PeerHandler onPlayerDisconnect, ReadyHandler onReady,
                                    PacketHandler onPacket) {
  host_ = host;
  port_ = port;
  token_ = accessToken;
  onConnect_ = std::move(onPlayerConnect);
  onDisconnect_ = std::move(onPlayerDisconnect);
  onReady_ = std::move(onReady);
  onPacket_ = std::move(onPacket);
}

void FakeRealtimeSession::connect() {
  if (hub_.refuseJoins_) {
    Enqueue([this] {
      if (onReady_)
        onReady_(false);
    });
    return;
  }
  // Joining twice would list the session twice, while Leave() removes one entry.
  if (!connected_)
    hub_.Join(this);
}

void FakeRealtimeSession::disconnect() {
  if (connected_)
    hub_.Leave(this);
}

void FakeRealtimeSession::sendData(int32_t opCode, DeliveryIntent intent, const PacketData& data,
                                   const std::vector<int>& targets) {
  // A session that is not in the relay sends nowhere, as a closed socket would.
  if (connected_)
    hub_.Route(peerId_, opCode, intent, data, targets);
}

void FakeRealtimeSession::Poll() {
  // Handlers may send or disconnect; what they cause waits for the next Poll().
  auto events = std::move(inbox_);
  // The batch is already out of inbox_, so a disconnect() inside a handler does not stop the rest
  // of it.
  inbox_.clear();
  for (auto& e : events)
    e();
}

RealtimeFactory FakeRelayHub::Factory(std::vector<int> peerIds) {
  // Shared so that copies of the factory continue one sequence: ids {3, 5} give 3, 5, 3; an empty
  // list gives 1 to 6, then 1.
  auto next = std::make_shared<size_t>(0);
  return [this, peerIds, next]() -> std::unique_ptr<RealtimeSession> {
    const int id =
        peerIds.empty() ? static_cast<int>(*next % 6) + 1 : peerIds[*next % peerIds.size()];
    ++*next;
    return MakeSession(id);
  };
}

void FakeRelayHub::Join(FakeRealtimeSession* s) {
  s->connected_ = true;
  for (auto* other : sessions_) {
    const int joined = s->peerId_, present = other->peerId_;
    other->Enqueue([other, joined] {
      if (other->onConnect_)
        other->onConnect_(joined);
    });
    s->Enqueue([s, present] {
      if (s->onConnect_)
        s->onConnect_(present);
    });
  }
  // Listed after the loop, so it is not announced to itself. Ready is queued last: peer 3 joining
  // 1 and 2 gets connect 1, connect 2, ready.
  sessions_.push_back(s);
  s->Enqueue([s] {
    if (s->onReady_)
      s->onReady_(true);
  });
}

void FakeRelayHub::Leave(FakeRealtimeSession* s) {
  auto it = std::find(sessions_.begin(), sessions_.end(), s);
  if (it == sessions_.end())
    return;
  sessions_.erase(it);
  s->connected_ = false;
  s->inbox_.clear();
  for (auto* other : sessions_) {
    const int left = s->peerId_;
    other->Enqueue([other, left] {
      if (other->onDisconnect_)
        other->onDisconnect_(left);
    });
  }
}

void FakeRelayHub::Drop(int peerId) {
  for (auto* s : sessions_) {
    if (s->peerId_ != peerId)
      continue;
    // Leave() empties the inbox, so the not-ready event must be queued after it. It also erases
    // from sessions_, which invalidates this loop's iterator, hence the return.
    Leave(s);
    s->Enqueue([s] {
      if (s->onReady_)
        s->onReady_(false);
    });
    return;
  }
}

void FakeRelayHub::Route(int sender, int32_t opCode, DeliveryIntent intent, const PacketData& data,
                         const std::vector<int>& targets) {
  RTPacket packet{opCode, sender, data};
  // Logged before the loss check, so Log() also holds the packets that dropUnreliable discards.
  log_.push_back({sender, targets, packet, intent});
  if (intent == DeliveryIntent::UNRELIABLE && dropUnreliable)
    return;

  const bool everyone = targets.empty();
  auto addressed = [&](int id) {
    return everyone || std::find(targets.begin(), targets.end(), id) != targets.end();
  };
  // onPacket runs before the peers' copies are queued, so a Send() made inside it reaches their
  // inboxes ahead of this packet.
  if (sender != 0 && addressed(0)) {
    scriptInbox_.push_back(packet);
    if (onPacket)
      onPacket(packet);
  }
  for (auto* s : sessions_) {
    if (s->peerId_ == sender || !addressed(s->peerId_))
      continue;
    s->Enqueue([s, packet] {
      if (s->onPacket_)
        s->onPacket_(packet);
    });
  }
}

void FakeRelayHub::Send(int32_t opCode, const PacketData& data, const std::vector<int>& targets) {
  Route(0, opCode, DeliveryIntent::RELIABLE, data, targets);
}

std::vector<int> FakeRelayHub::ConnectedPeers() const {
  std::vector<int> ids;
  for (auto* s : sessions_)
    ids.push_back(s->peerId_);
  return ids;
}

}  // namespace qv::test
