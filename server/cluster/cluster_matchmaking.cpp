/*
 * Sends matchmaking calls to the one node that holds the lease and brings the answers back.
 * Forward keeps a call's reply function in waiting_ under a number and queues the call on the bus;
 * Answer uses it once, for whichever comes first of the answer, a failed queueing and the timeout.
 * On the lease holder, Take hands calls to the matchmaker or the challenge service, which
 * LeaseChanged makes and drops. No lock guards this state, so the handlers, timers and bus
 * callbacks must all run on one thread.
 */
#include "qv/server/cluster/cluster_matchmaking.h"

#include <spdlog/spdlog.h>

#include "qv/protocol/backend_names.h"

namespace qv::server::cluster {

using nlohmann::json;

namespace {

// Message on the calling node reads these same keys, so both must change together.
json ResultJson(uint64_t callId, const Result& r) {
  return {{"t", "reply"},    {"id", callId},   {"ok", r.ok},
          {"r", r.response}, {"code", r.code}, {"msg", r.message}};
}

// Asks the same list that Install registers from, so the sending and the receiving side agree on
// which names are challenges.
bool IsChallengeOp(const std::string& name) {
  for (const OpSpec& op : ChallengeService::SharedOps())
    if (op.name == name)
      return true;
  return false;
}

// Names not listed, the notification event among them, get the text on challenges. The results are
// string literals, so the callbacks in Forward can keep the pointer.
const char* Unavailable(const std::string& name) {
  return name == "requestMatchmaking" || name == "rt_match" || name == "createBot"
             ? "matchmaking is unavailable, try again"
             : "challenges are unavailable, try again";
}

}  // namespace

ClusterMatchmaking::ClusterMatchmaking(BackendCore& core, ClusterBus& bus, MakeFn make,
                                       ScheduleFn schedule, int64_t answerTimeoutMs)
    : core_(core),
      bus_(bus),
      make_(std::move(make)),
      schedule_(std::move(schedule)),
      answerTimeoutMs_(answerTimeoutMs) {}

// The object must already be owned by a shared_ptr, or weak_from_this gives an empty pointer and
// the handlers do nothing. makeChallenges_ has to be set before, since the challenge calls are
// registered only with it. The handlers hold weak pointers so that core_ does not keep this object
// alive.
void ClusterMatchmaking::Install() {
  std::weak_ptr<ClusterMatchmaking> weak = weak_from_this();
  core_.RegisterOp(Matchmaker::RequestShape(), [weak](const qv::server::Call& call, Reply reply) {
    if (auto self = weak.lock())
      self->Forward("op", proto::backend::op::kRequestMatchmaking, call.connection, call.userId,
                    call.args, std::move(reply));
  });
  for (const char* name : {proto::backend::event::kRtMatch, proto::backend::event::kCreateBot})
    core_.RegisterEvent(name, [weak, name](const EventCall& ev, Reply reply) {
      if (auto self = weak.lock())
        self->Forward("event", name, ev.connection, ev.userId, ev.attributes, std::move(reply));
    });
  if (makeChallenges_) {
    for (OpSpec& shape : ChallengeService::SharedOps()) {
      // Copied first, because the registration below moves shape and its name with it.
      const std::string name = shape.name;
      core_.RegisterOp(std::move(shape), [weak, name](const qv::server::Call& call, Reply reply) {
        if (auto self = weak.lock())
          self->Forward("op", name, call.connection, call.userId, call.args, std::move(reply));
      });
    }
    core_.RegisterEvent(kNotificationEvent, [weak](const EventCall& ev, Reply reply) {
      if (auto self = weak.lock())
        self->Forward("event", kNotificationEvent, ev.connection, ev.userId, ev.attributes,
                      std::move(reply));
    });
  }
  core_.OnDisconnect([weak](uint64_t connection, const std::string& userId) {
    auto self = weak.lock();
    // A connection without a user is not reported, as Take ignores calls that name no user.
    if (self && !userId.empty())
      self->Forward("gone", "", connection, userId, json::object(), nullptr);
  });
}

void ClusterMatchmaking::Forward(const std::string& kind, const std::string& name,
                                 uint64_t connection, const std::string& userId, const json& args,
                                 Reply reply) {
  ++forwarded_;
  // Node and connection together name the player's connection across the cluster. The id stays 0
  // for a call that wants no answer.
  json call = {{"k", kind},   {"name", name}, {"node", bus_.NodeId()}, {"c", connection},
               {"u", userId}, {"a", args},    {"id", uint64_t{0}}};
  // The list travels with the call, so the lease holder uses the friends as this node knows them.
  if (name == "createChallenge" && friends_)
    call["f"] = friends_(userId);
  if (!reply) {
    bus_.Enqueue(std::move(call), [] {});
    return;
  }
  const uint64_t id = nextCall_++;
  call["id"] = id;
  // Stored before the call is queued, so that a failure or an answer finds it however soon it
  // comes.
  waiting_[id] = std::move(reply);
  std::weak_ptr<ClusterMatchmaking> weak = weak_from_this();
  const char* unavailable = Unavailable(name);
  bus_.Enqueue(std::move(call), [weak, id, unavailable] {
    if (auto self = weak.lock())
      self->Answer(id, Result::Fail(errc::kUnavailable, unavailable));
  });
  schedule_(answerTimeoutMs_, [weak, id, unavailable] {
    auto self = weak.lock();
    // The timer is not cancelled when an answer comes, so it runs for each call. This check keeps
    // answered calls out of the timeout count.
    if (!self || !self->waiting_.count(id))
      return;
    ++self->timedOut_;
    self->Answer(id, Result::Fail(errc::kUnavailable, unavailable));
  });
}

void ClusterMatchmaking::Answer(uint64_t callId, Result result) {
  auto it = waiting_.find(callId);
  if (it == waiting_.end())
    return;  // answered already (late answer after a timeout)
  // The entry is removed before the reply runs: the reply may lead to another Forward, which
  // changes waiting_ and could make the iterator invalid.
  Reply reply = std::move(it->second);
  waiting_.erase(it);
  reply(std::move(result));
}

void ClusterMatchmaking::Message(const json& message) {
  if (message.value("t", std::string()) != "reply")
    return;
  const json& r = message.value("r", json::object());
  // Missing fields read as a failure with empty texts, and a response that is not an object
  // becomes an empty one.
  Result result{message.value("ok", false), r.is_object() ? r : json::object(),
                message.value("code", std::string()), message.value("msg", std::string())};
  Answer(message.value("id", uint64_t{0}), std::move(result));
}

// Being told again that the lease is held changes nothing, so a running matchmaker keeps its
// players.
void ClusterMatchmaking::LeaseChanged(bool held) {
  if (held && !active_) {
    if (makeChallenges_) {
      challenges_ = makeChallenges_();
      challenges_->Start();
    }
    active_ = make_();
    active_->Start();
    // The new matchmaker knows none of the old connections. nextConnection_ goes on counting, so
    // an old number is not given out again.
    connections_.clear();
  } else if (!held) {
    // Their timers and storage answers hold weak pointers: nothing of them
    // runs on after this, and the callers of calls in flight time out.
    active_.reset();
    challenges_.reset();
    connections_.clear();
  }
}

// Each node numbers its connections by itself, so 7 may exist on two of them. The keys "a/7" and
// "b/7" get different numbers here, and the same key gets its number back until it is removed.
uint64_t ClusterMatchmaking::LocalConnection(const std::string& node, uint64_t connection) {
  auto [it, added] = connections_.try_emplace(node + "/" + std::to_string(connection), 0);
  if (added)
    it->second = nextConnection_++;
  return it->second;
}

void ClusterMatchmaking::Take(const json& call) {
  if (!active_)
    return;  // the lease went while the call was on its way; the caller times out
  const std::string kind = call.value("k", std::string());
  const std::string name = call.value("name", std::string());
  const std::string node = call.value("node", std::string());
  const std::string userId = call.value("u", std::string());
  const uint64_t callId = call.value("id", uint64_t{0});
  const json args = call.value("a", json::object());
  // Without a node there is nowhere to send an answer, and without a user nobody to match.
  if (node.empty() || userId.empty())
    return;
  const std::string key = node + "/" + std::to_string(call.value("c", uint64_t{0}));
  if (kind == "gone") {
    // Looked up without adding: a connection that made no call here is unknown to the matchmaker,
    // and LocalConnection would store an entry for it that nothing removes.
    auto it = connections_.find(key);
    if (it != connections_.end()) {
      active_->Disconnected(it->second, userId);
      connections_.erase(it);
    }
    return;
  }
  // The call came from the player's node just now: the matchmaker's notices
  // (who is online) need not ask Redis for it.
  bus_.NoteOnline(userId, node);
  const uint64_t connection = LocalConnection(node, call.value("c", uint64_t{0}));
  ClusterBus* bus = &bus_;
  std::weak_ptr<ClusterMatchmaking> weak = weak_from_this();
  // A call from this same node is answered directly, the others through the bus. The bus is held
  // by plain pointer, so it must outlive the replies the matchmaker still keeps.
  Reply reply = [weak, bus, node, callId](Result r) {
    if (node == bus->NodeId()) {
      if (auto self = weak.lock())
        self->Answer(callId, std::move(r));
      return;
    }
    bus->SendTo(node, ResultJson(callId, r));
  };
  if (kind == "op" && name == proto::backend::op::kRequestMatchmaking) {
    active_->RequestMatchmaking(qv::server::Call{connection, userId, args}, std::move(reply));
  } else if (kind == "event" && name == proto::backend::event::kRtMatch) {
    active_->RtMatch(EventCall{connection, userId, args}, std::move(reply));
  } else if (kind == "event" && name == proto::backend::event::kCreateBot) {
    active_->CreateBot(EventCall{connection, userId, args}, std::move(reply));
  } else if (challenges_ && kind == "op" && IsChallengeOp(name)) {
    // Left without a value for the other calls, which is different from the empty list that
    // createChallenge starts with.
    std::optional<std::vector<std::string>> friends;
    if (name == "createChallenge") {
      // Without the host's list from its node, nobody counts as a friend.
      friends.emplace();
      const json f = call.value("f", json::array());
      if (f.is_array())
        for (const json& id : f)
          if (id.is_string())
            friends->push_back(id.get<std::string>());
    }
    challenges_->RunOp(name, qv::server::Call{connection, userId, args}, std::move(reply),
                       std::move(friends));
  } else if (challenges_ && kind == "event" && name == kNotificationEvent) {
    challenges_->RunNotification(EventCall{connection, userId, args}, std::move(reply));
  } else {
    // The reply is not used here, so a caller that waits for one gets its timeout error.
    spdlog::warn("cluster: a matchmaking call of an unknown kind from {}", node);
  }
}

void ClusterMatchmaking::CollectMetrics(MetricsText& out) const {
  out.Counter("qv_cluster_matchmaking_forwarded_total", "matchmaking calls sent to the matchmaker",
              {}, static_cast<double>(forwarded_));
  out.Counter("qv_cluster_matchmaking_timeouts_total",
              "forwarded matchmaking calls the matchmaker did not answer in time", {},
              static_cast<double>(timedOut_));
  out.Gauge("qv_cluster_matchmaking_waiting_answers", "forwarded calls waiting for an answer", {},
            static_cast<double>(waiting_.size()));
  // The matchmaker exists only while the lease is held, so its own numbers appear on that node
  // alone.
  if (active_)
    active_->CollectMetrics(out);
}

}  // namespace qv::server::cluster
