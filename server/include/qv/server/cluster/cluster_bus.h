#pragma once
// What several backend nodes share through Redis: which node each signed-in
// player is connected to (presence), messages from one node to another (a
// notification for a player connected elsewhere, the answer to a forwarded
// call), the list of matchmaking calls and the lease that makes one node at
// a time the matchmaker, and the nodes that are alive.
//
// Keys (all under "qv:"):
//   qv:nodes               sorted set: node id -> when it counts as gone (ms)
//   qv:presence:<user>     set of the node ids the player is connected to
//   qv:node:<node>         pub/sub channel of one node
//   qv:matchmaker          the lease: the matchmaker's node id, with an expiry
//   qv:mm:calls            list of matchmaking calls waiting for the matchmaker
//   qv:relays              hash: relay process -> its last registration, as it signed it
//   qv:seat:<user>         the player's latest match and seat, signed, for a player
//                          who comes back through any node
// Every message a node publishes or queues is signed with cluster.secret, so
// that nothing but a node of this cluster can make another deliver or act.
//
// Redis is reached from threads of the bus's own (one connection each); the
// network thread hears of messages, calls and lease changes through post,
// and never waits for Redis: where other players are connected it answers
// from what the bus last learned, asking Redis again in the background.
//
// Messages to a node carry the sender's node id and a number counting up per
// receiver, so that a receiver sees the messages it missed (its subscription
// was down while they were published: pub/sub keeps nothing) and counts and
// logs them; a sender counts and logs the messages that reached no node.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/server/cluster/redis.h"
#include "qv/server/common/metrics.h"

namespace qv::server::cluster {

struct ClusterBusOptions {
  RedisEndpoint redis;
  std::string secret;
  std::string nodeId;  // unique per process start
  // A node that has not said it is alive for this long is gone.
  int64_t nodeLifetimeMs = 5'000;
  int64_t heartbeatMs = 1'000;
  // The matchmaker's lease: renewed every third of it; another node takes it
  // once it lapses.
  int64_t leaseMs = 3'000;
  bool seekLease = true;
  // A queued call older than this is dropped by the matchmaker unread: its
  // caller has been answered UNAVAILABLE already.
  int64_t callMaxAgeMs = 10'000;
  std::chrono::milliseconds redisTimeout{500};
};

class ClusterBus {
 public:
  using PostFn = std::function<void(std::function<void()>)>;
  using ClockFn = std::function<int64_t()>;  // milliseconds since 1970
  using JsonFn = std::function<void(const nlohmann::json&)>;
  using LeaseFn = std::function<void(bool held)>;

  ClusterBus(ClusterBusOptions options, PostFn post, ClockFn nowMs);
  ~ClusterBus();
  ClusterBus(const ClusterBus&) = delete;
  ClusterBus& operator=(const ClusterBus&) = delete;

  // Set before Start(); each runs on the network thread (through post).
  void OnMessage(JsonFn fn) { onMessage_ = std::move(fn); }  // sent to this node
  void OnCall(JsonFn fn) { onCall_ = std::move(fn); }  // a queued call, while the lease is held
  void OnLease(LeaseFn fn) { onLease_ = std::move(fn); }
  // Every registration of a relay process any node took, after each
  // heartbeat; runs on the bus's thread.
  using RelaysFn = std::function<void(const std::vector<std::string>& wires)>;
  void OnRelays(RelaysFn fn) { onRelays_ = std::move(fn); }

  // Starts the threads; Redis need not be up yet (they keep trying).
  void Start();
  // Releases the lease, takes this node's presence out and joins the threads.
  void Stop();

  const std::string& NodeId() const { return options_.nodeId; }

  // Any thread; the work is queued for the bus's thread.
  void SignedIn(const std::string& userId);   // the player's first connection here
  void SignedOut(const std::string& userId);  // its last one went
  // Sends message to every other live node the player is connected to.
  void Route(const std::string& userId, nlohmann::json message);
  void SendTo(const std::string& nodeId, nlohmann::json message);
  // Queues a call for the matchmaker; failed runs (through post) when Redis
  // could not take it.
  void Enqueue(nlohmann::json call, std::function<void()> failed);
  // Shares a relay process's registration (as it signed it) with every node.
  void ShareRelay(const std::string& relay, const std::string& wire);

  // The player's latest match and seat (what a device coming back through
  // any node needs to be offered its match again), kept for ttlMs. Queued.
  void ShareSeat(const std::string& userId, const nlohmann::json& seat, int64_t ttlMs);
  // The seat shared last for the player; nullopt when there is none, its
  // signature is wrong or Redis did not answer. Blocking, with a short
  // timeout: any thread but the network thread.
  std::optional<nlohmann::json> SharedSeat(const std::string& userId);

  // Whether the player is connected to another live node, as last learned:
  // never waits. An answer older than a second (or none) is asked for again
  // in the background, so a caller that keeps asking sees a change within
  // about a second. Any thread.
  bool OnlineElsewhere(const std::string& userId);
  // Asks Redis where these players are now, then runs done through post
  // (also when Redis could not be asked): OnlineElsewhere answers from
  // that. For an answer that must be right the first time (a friend list).
  void LookUp(std::vector<std::string> userIds, std::function<void()> done);
  // The player sent a call from that node just now: connected there.
  void NoteOnline(const std::string& userId, const std::string& nodeId);

  bool LeaseHeld() const { return leaseHeld_.load(); }
  bool RedisUp() const { return redisUp_.load(); }
  // Messages from other nodes this node missed, as their numbers show.
  uint64_t MessagesLost() const { return lost_.load(); }
  // Messages this node sent that reached no node (no Redis, no subscriber).
  uint64_t MessagesUndelivered() const { return undelivered_.load(); }
  std::vector<std::string> LiveNodes() const;
  void CollectMetrics(MetricsText& out) const;

  // Wire form of a message: signature, a space, the JSON text.
  static std::string Seal(const std::string& secret, const nlohmann::json& message);
  static std::optional<nlohmann::json> Open(const std::string& secret, const std::string& wire);

 private:
  void BusLoop();
  void SubscriberLoop();
  void CallLoop();
  void Heartbeat(RedisConnection& redis);
  void KeepLease(RedisConnection& redis);
  void SetLease(bool held);
  void Queue(std::function<void(RedisConnection&)> job);
  // Publishes message to one node, numbered for it; bus thread. The
  // subscriber count Redis gave, or nullopt when Redis did not answer.
  std::optional<int64_t> Publish(RedisConnection& redis, const std::string& nodeId,
                                 nlohmann::json message);
  void FetchPresence(RedisConnection& redis, const std::vector<std::string>& userIds);
  // Forgets presence not asked for in a long while; bus thread.
  void PrunePresence(int64_t now);
  // Counts a message that reached no node and logs it (every few seconds).
  void Undelivered(const std::string& nodeId, const char* why);
  // A receiver's check of a message's number against the last from its sender.
  // Takes the numbering fields off the message.
  void CheckSequence(std::map<std::string, uint64_t>& last, nlohmann::json& message);

  ClusterBusOptions options_;
  PostFn post_;
  ClockFn now_;
  JsonFn onMessage_, onCall_;
  LeaseFn onLease_;
  RelaysFn onRelays_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(RedisConnection&)>> jobs_;
  std::set<std::string> present_;  // players connected here, kept for a Redis that lost them
  std::set<std::string> liveNodes_;
  // Where other players are connected, as Redis last said (or a call from
  // their node showed), and the players being asked for now.
  struct Presence {
    std::set<std::string> nodes;
    int64_t atMs = 0;  // when learned
  };
  std::unordered_map<std::string, Presence> presence_;
  std::unordered_set<std::string> asking_;
  bool stopping_ = false;
  bool registered_ = false;
  int64_t leaseUntilMs_ = 0;  // our own reckoning of the lease we hold

  std::atomic<bool> leaseHeld_{false};
  std::atomic<bool> redisUp_{false};
  std::atomic<uint64_t> sent_{0}, received_{0}, refused_{0}, failures_{0}, callsTaken_{0},
      callsStale_{0}, leaseTakes_{0}, lost_{0}, undelivered_{0}, resubscribed_{0};
  std::atomic<int64_t> lostLoggedAt_{0}, undeliveredLoggedAt_{0};

  std::map<std::string, uint64_t> sequenceTo_;  // the last number sent to each node; bus thread
  std::mutex seatsMutex_;
  std::unique_ptr<RedisConnection> seats_;  // SharedSeat's, under seatsMutex_
  std::thread bus_, subscriber_, calls_;
};

// Node ids: the name an operator gave (or "node"), a dash and random hex.
std::string NewNodeId(const std::string& name);

}  // namespace qv::server::cluster
