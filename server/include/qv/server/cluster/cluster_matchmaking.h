#pragma once
// Matchmaking across backend nodes. Every node registers the matchmaking
// op, events and disconnect hook as forwarders: the call goes to the queue
// in Redis, and the node that holds the matchmaker's lease runs it through
// its Matchmaker and sends the answer back to the node that asked. The
// matchmaker's notifications reach players wherever they are connected
// through the backend's router. When the lease moves, the new holder starts
// with a fresh matchmaker: players who were waiting ask again.
//
// Friend challenges go the same way: the lease holder runs the one
// challenge service of the cluster (its matchmaker checks "rt_match"
// against it), so a challenge made on one node is answered, listed and
// withdrawn from any other, and only the lease holder expires challenges.
// A new holder loads the running challenges from storage.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "qv/server/backend/backend.h"
#include "qv/server/challenges/challenge_service.h"
#include "qv/server/cluster/cluster_bus.h"
#include "qv/server/matchmaking/matchmaker.h"

namespace qv::server::cluster {

class ClusterMatchmaking : public std::enable_shared_from_this<ClusterMatchmaking> {
 public:
  // make: a new matchmaker with its links set, not installed.
  using MakeFn = std::function<std::shared_ptr<Matchmaker>()>;
  ClusterMatchmaking(BackendCore& core, ClusterBus& bus, MakeFn make, ScheduleFn schedule,
                     int64_t answerTimeoutMs = 5'000);

  // Before Install: the lease holder also runs the challenges, made by
  // make (not installed); it is made before the matchmaker, so the
  // matchmaker's links can find it through ActiveChallenges().
  // friends: the social friends of a player signed in on this node, sent
  // along with the player's createChallenge (only the node that checked
  // the player's token knows them).
  using MakeChallengesFn = std::function<std::shared_ptr<ChallengeService>()>;
  void SetChallenges(MakeChallengesFn make, SocialFriendsFn friends) {
    makeChallenges_ = std::move(make);
    friends_ = std::move(friends);
  }

  // Registers the forwarders on the backend.
  void Install();
  // Network thread, from the bus.
  void LeaseChanged(bool held);
  void Take(const nlohmann::json& call);        // a queued call, on the matchmaker's node
  void Message(const nlohmann::json& message);  // an answer to a call this node forwarded

  // The matchmaker while this node holds the lease, else null.
  std::shared_ptr<Matchmaker> Active() const { return active_; }
  std::shared_ptr<ChallengeService> ActiveChallenges() const { return challenges_; }
  void CollectMetrics(MetricsText& out) const;

 private:
  void Forward(const std::string& kind, const std::string& name, uint64_t connection,
               const std::string& userId, const nlohmann::json& args, Reply reply);
  void Answer(uint64_t callId, Result result);
  uint64_t LocalConnection(const std::string& node, uint64_t connection);

  BackendCore& core_;
  ClusterBus& bus_;
  MakeFn make_;
  ScheduleFn schedule_;
  int64_t answerTimeoutMs_;
  std::shared_ptr<Matchmaker> active_;
  MakeChallengesFn makeChallenges_;
  SocialFriendsFn friends_;
  std::shared_ptr<ChallengeService> challenges_;

  uint64_t nextCall_ = 1;
  std::unordered_map<uint64_t, Reply> waiting_;  // forwarded calls not answered yet
  // The matchmaker's side: other nodes' connections as ids of its own.
  uint64_t nextConnection_ = 1;
  std::map<std::string, uint64_t> connections_;
  uint64_t forwarded_ = 0, timedOut_ = 0;
};

}  // namespace qv::server::cluster
