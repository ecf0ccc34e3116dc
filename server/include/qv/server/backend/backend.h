#pragma once
// The backend's logic, apart from any socket: connections and their
// sessions, the operation table, the custom event table and the notifications
// pushed to online players. Everything here runs on the network thread; work
// that touches storage goes to the storage worker and its answer comes back
// through `post`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/server/backend/messages.h"
#include "qv/server/backend/storage_worker.h"
#include "qv/server/common/config.h"
#include "qv/server/common/metrics.h"

namespace qv::server {

// One client connection as the transport offers it to the backend.
class ConnectionSink {
 public:
  virtual ~ConnectionSink() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
};

// Several backend nodes: where else a player is connected, and the way a
// notification reaches its connections there. Called on the network thread.
class NotificationRouter {
 public:
  virtual ~NotificationRouter() = default;
  virtual void SignedIn(const std::string& userId) = 0;   // its first connection here
  virtual void SignedOut(const std::string& userId) = 0;  // its last one here went
  // Takes the notification to the player's connections on other nodes.
  virtual void Route(const std::string& userId, const std::string& notify,
                     const nlohmann::json& data) = 0;
  // What the router last learned: never waits for another node or a store.
  virtual bool OnlineElsewhere(const std::string& userId) = 0;
  // Learns afresh where these players are, then runs done on the network
  // thread (also when it could not).
  virtual void LookUp(std::vector<std::string> userIds, std::function<void()> done) = 0;
};

struct BackendOptions {
  std::size_t maxMessageBytes = 64 * 1024;
  RateLimit rateLimit;
  int64_t sessionLifetimeMs = int64_t{30} * 24 * 3600 * 1000;
  std::size_t maxInFlight = 256;  // unanswered requests per connection
};

// What an operation or event answers.
struct Result {
  bool ok = true;
  nlohmann::json response = nlohmann::json::object();
  std::string code;
  std::string message;
  static Result Ok(nlohmann::json response = nlohmann::json::object()) {
    return {true, std::move(response), {}, {}};
  }
  static Result Fail(std::string code, std::string message) {
    return {false, nlohmann::json::object(), std::move(code), std::move(message)};
  }
};

using Reply = std::function<void(Result)>;

struct Call {
  uint64_t connection = 0;
  std::string userId;  // empty before sign-in
  nlohmann::json args;
};
// The call is the handler's to take from (its arguments may be moved out).
using OpHandler = std::function<void(Call&, Reply)>;

// A custom event: the attributes of logEvent in, "scriptData" out.
struct EventCall {
  uint64_t connection = 0;
  std::string userId;
  nlohmann::json attributes;
};
using EventHandler = std::function<void(const EventCall&, Reply)>;

class BackendCore {
 public:
  using PostFn = std::function<void(std::function<void()>)>;
  using ClockFn = std::function<int64_t()>;  // milliseconds

  BackendCore(BackendOptions options, StorageWorker& storage, PostFn post, ClockFn nowMs);
  BackendCore(const BackendCore&) = delete;
  BackendCore& operator=(const BackendCore&) = delete;

  // Transport side, network thread only.
  uint64_t Connect(std::shared_ptr<ConnectionSink> sink);
  void Receive(uint64_t connection, std::string_view text);
  void Disconnect(uint64_t connection);

  // Sends a notification to every connection of the player, here and (with a
  // router) on other nodes; callable from any thread. Players who are not
  // online miss it.
  void Push(const std::string& userId, const std::string& notify, nlohmann::json data);
  // A notification another node routed here: this node's connections only.
  // Network thread.
  void DeliverLocal(const std::string& userId, const std::string& notify,
                    const nlohmann::json& data);
  // Here or elsewhere (as last learned from the other nodes, which may lag
  // by about a second); never waits. Network thread.
  bool IsOnline(const std::string& userId) const;
  // Runs done on the network thread once IsOnline answers for these players
  // as the other nodes have them now (at once without other nodes).
  void LookUpPresence(std::vector<std::string> userIds, std::function<void()> done);
  bool IsOnlineHere(const std::string& userId) const { return online_.count(userId) > 0; }
  // Set before any connection comes.
  void SetRouter(std::shared_ptr<NotificationRouter> router) { router_ = std::move(router); }
  // The hash of the session a connection signed in with (empty when it has
  // not): it names the device for per-device records such as push ids.
  std::string SessionKey(uint64_t connection) const;  // network thread

  // Tables later features extend with one call each.
  void RegisterOp(OpSpec shape, OpHandler handler);
  void RegisterEvent(const std::string& eventKey, EventHandler handler);
  // Runs on the network thread after a connection has gone, with the player it
  // was signed in as (empty when it never signed in); matchmaking uses it to
  // take a player who left out of its queue.
  using DisconnectFn = std::function<void(uint64_t connection, const std::string& userId)>;
  void OnDisconnect(DisconnectFn fn);

  // Runs work on a storage thread and replies on the network thread once
  // what it wrote is committed (in one transaction with other requests:
  // group commit). Requests with the same key (a player's id) keep their
  // order. An exception undoes what the work wrote and becomes an INTERNAL
  // answer (its text is logged, not sent); a request that waited past the
  // storage queue limit is answered UNAVAILABLE without running.
  // loadsStats: the work loads statsUser's statistics, which the storage may
  // then read together with those of other requests of the group.
  // findsDevice: the work looks that device up (Storage::PrefetchDevices).
  void WithStorage(std::string statsUser, std::function<Result(qv::server::Storage&)> work,
                   Reply reply, bool loadsStats = false, std::string findsDevice = {});
  StorageWorker& Worker() { return storage_; }
  int64_t NowMs() const { return nowMs_(); }

  // Connections, requests, errors and latencies by op, refused messages by
  // kind and notifications for /metrics; network thread.
  void CollectMetrics(MetricsText& out) const;

  // Marks the connection as signed in (after a successful sign-in op).
  void SignIn(uint64_t connection, const std::string& userId, const std::string& tokenHash);

  // A new session for userId, saved on the storage thread (call it inside a
  // WithStorage job): the token goes to the client, only its hash is kept.
  // Every sign-in op issues its session here, then calls SignIn with the hash.
  struct IssuedSession {
    std::string token;
    std::string tokenHash;
  };
  IssuedSession IssueSession(qv::server::Storage& storage, const std::string& userId,
                             int64_t nowMs) const;

 private:
  struct Connection {
    std::shared_ptr<ConnectionSink> sink;
    std::string userId;
    std::string tokenHash;
    double tokens = 0;
    int64_t lastRefillMs = 0;
    int refusals = 0;
    std::size_t inFlight = 0;
    bool closing = false;
  };
  struct Op {
    OpSpec shape;
    OpHandler handler;
  };
  // Only registered ops get figures of their own: a client cannot add labels.
  struct OpFigures {
    uint64_t requests = 0;
    std::map<std::string, uint64_t> errors;  // by error code
    Histogram latency;
  };
  struct Figures {
    uint64_t connectionsOpened = 0;
    std::map<std::string, uint64_t> refused;  // by kind, before any op ran
    uint64_t pushesDelivered = 0;             // copies sent to connections
    uint64_t pushesMissed = 0;                // the player was not online here
    uint64_t pushesRouted = 0;                // handed to the router for other nodes
    std::map<std::string, OpFigures> ops;
  };

  void InstallCoreOps();
  void InstallPlayerStatsEvents();
  bool TakeToken(Connection& c);
  void SignOut(uint64_t id, Connection& c);
  void Answer(uint64_t connection, const nlohmann::json& id, const Result& result);
  void Refused(const char* kind) { ++figures_.refused[kind]; }

  BackendOptions options_;
  StorageWorker& storage_;
  PostFn post_;
  ClockFn nowMs_;
  uint64_t nextConnection_ = 1;
  std::unordered_map<uint64_t, Connection> connections_;
  std::unordered_map<std::string, std::set<uint64_t>> online_;
  std::map<std::string, Op> ops_;
  std::map<std::string, EventHandler> events_;
  std::vector<DisconnectFn> onDisconnect_;
  std::shared_ptr<NotificationRouter> router_;
  Figures figures_;
};

// A new player's statistics: level 1, 25 coins and the level-1 threshold 50,
// without which the first level-up could never happen.
PlayerStats StartingStats();

}  // namespace qv::server
