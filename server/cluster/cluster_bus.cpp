/*
 * Joins one server process to the others through Redis: player presence, messages between nodes,
 * the matchmaker's lease and the queue of matchmaking calls. Callers put jobs in a queue under
 * mutex_, and the bus thread runs them on its own connection between heartbeats and lease
 * renewals. A second thread listens on this node's channel, and a third pops matchmaking calls
 * while the lease is held; what these two read goes to the owner through post_. Messages, calls
 * and seats are signed by Seal and checked by Open. Stop joins the threads before it gives back
 * the lease and the presence.
 */
#include "qv/server/cluster/cluster_bus.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "qv/server/cluster/cluster.h"
#include "qv/server/common/crypto.h"

namespace qv::server::cluster {

using nlohmann::json;

namespace {

// A sorted set of node ids. The score is the time in milliseconds at which a node counts as gone
// unless a heartbeat moves it on.
constexpr const char* kNodesKey = "qv:nodes";
// Holds the id of the lease's owner and expires by itself, so a node that dies frees it after at
// most leaseMs.
constexpr const char* kLeaseKey = "qv:matchmaker";
// A list used as a queue: pushed at the right and popped at the left, so the oldest call comes out
// first.
constexpr const char* kCallsKey = "qv:mm:calls";
constexpr const char* kRelaysKey = "qv:relays";
// A registration this old belongs to a relay process that has gone.
constexpr int64_t kRelayForgetMs = 60'000;
// Presence learned this long ago is asked for again when next wanted, and
// presence nobody asked for this long is forgotten; past the cap, all is.
constexpr int64_t kPresenceFreshMs = 1'000;
constexpr int64_t kPresenceForgetMs = 60'000;
constexpr size_t kPresenceCap = 200'000;
// Lost and undelivered messages are logged at most this often.
constexpr int64_t kLogEveryMs = 5'000;
// The fields a message to a node carries for its receiver's count.
constexpr const char* kFromField = "_from";
constexpr const char* kSequenceField = "_seq";

// Whether a log line of that kind is due (and marks it taken).
bool LogDue(std::atomic<int64_t>& lastMs, int64_t now) {
  // Several threads may get here together. The exchange succeeds for one of them, so the others
  // stay quiet. With a last line at 10000, the next one is due from 15000 on.
  int64_t last = lastMs.load();
  return now - last >= kLogEveryMs && lastMs.compare_exchange_strong(last, now);
}

// The key of a set of node ids, since a player can be signed in on several nodes at once.
std::string PresenceKey(const std::string& userId) {
  return "qv:presence:" + userId;
}
std::string SeatKey(const std::string& userId) {
  return "qv:seat:" + userId;
}
std::string Channel(const std::string& nodeId) {
  return "qv:node:" + nodeId;
}

// Renews the lease only while it is still ours, and gives it up the same way.
constexpr const char* kRenewScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then "
    "return redis.call('pexpire', KEYS[1], ARGV[2]) else return 0 end";
// Check and delete must be one script, which Redis runs without a break. With a separate GET and
// DEL the lease could lapse and pass to another node in between, and we would delete theirs.
constexpr const char* kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then "
    "return redis.call('del', KEYS[1]) else return 0 end";

}  // namespace

// The random part makes the id new at each start, so a lease or presence left by an earlier run
// under the same name is not taken for ours.
std::string NewNodeId(const std::string& name) {
  return (name.empty() ? std::string("node") : name) + "-" + RandomHex(6);
}

// The wire form is the signature, one space and the JSON text. Open splits at the first space, so
// the signature itself must not contain one.
std::string ClusterBus::Seal(const std::string& secret, const json& message) {
  std::string body = message.dump();
  return Sign(secret, body) + " " + body;
}

// Checks the signature over the bytes as received, before parsing them: dumping the parsed JSON
// again could give other bytes. What comes back is an object, so callers can look up keys without
// testing for that.
std::optional<json> ClusterBus::Open(const std::string& secret, const std::string& wire) {
  const size_t space = wire.find(' ');
  if (space == std::string::npos)
    return std::nullopt;
  std::string body = wire.substr(space + 1);
  if (!Verify(secret, body, wire.substr(0, space)))
    return std::nullopt;
  // The false turns off exceptions: bad JSON gives a discarded value instead of a throw that would
  // end the thread reading it.
  json message = json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::nullopt;
  return message;
}

ClusterBus::ClusterBus(ClusterBusOptions options, PostFn post, ClockFn nowMs)
    : options_(std::move(options)), post_(std::move(post)), now_(std::move(nowMs)) {
  // SharedSeat blocks its caller, so it has a connection of its own with a short timeout. After a
  // failure it gives up at once for a second instead of waiting 200 ms on each call.
  seats_ = std::make_unique<RedisConnection>(options_.redis, std::chrono::milliseconds(200),
                                             std::chrono::milliseconds(1000));
}

ClusterBus::~ClusterBus() {
  Stop();
}

// The threads read the on... callbacks without a lock, so these must be set before this call.
void ClusterBus::Start() {
  bus_ = std::thread([this] { BusLoop(); });
  subscriber_ = std::thread([this] { SubscriberLoop(); });
  calls_ = std::thread([this] { CallLoop(); });
}

// A second call, such as the destructor's after an explicit Stop, finds stopping_ set and returns.
void ClusterBus::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    stopping_ = true;
  }
  wake_.notify_all();
  // The threads must end before the cleanup below: a heartbeat or lease attempt running beside it
  // could write back what was just removed. Without a Start they are not joinable and are passed
  // over.
  for (std::thread* t : {&bus_, &subscriber_, &calls_})
    if (t->joinable())
      t->join();
  // What others would otherwise wait out: our lease and our presence.
  RedisConnection redis(options_.redis, options_.redisTimeout, std::chrono::milliseconds(0));
  // The script compares the owner once more, since the lease may have lapsed and gone to another
  // node while the threads were ending.
  if (leaseHeld_.exchange(false))
    redis.Command({"EVAL", kReleaseScript, "1", kLeaseKey, options_.nodeId});
  std::set<std::string> present;
  {
    std::lock_guard lock(mutex_);
    present.swap(present_);
  }
  // Stops at the first command without an answer, so that a Redis that is away does not cost one
  // timeout for each player.
  for (const auto& user : present)
    if (!redis.Command({"SREM", PresenceKey(user), options_.nodeId}))
      break;
  // The others then drop this node at their next heartbeat instead of waiting for its score to run
  // out.
  redis.Command({"ZREM", kNodesKey, options_.nodeId});
}

// Jobs run in the order they were queued, on the bus thread. Those still waiting when Stop begins
// are dropped, so a caller can't count on its job having run.
void ClusterBus::Queue(std::function<void(RedisConnection&)> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

// present_ changes at once and Redis later. Because jobs keep their order, a sign-in followed by a
// sign-out ends as signed out there too.
void ClusterBus::SignedIn(const std::string& userId) {
  {
    std::lock_guard lock(mutex_);
    present_.insert(userId);
  }
  Queue([this, userId](RedisConnection& redis) {
    if (!redis.Command({"SADD", PresenceKey(userId), options_.nodeId}))
      ++failures_;  // the heartbeat writes it again once Redis is back
  });
}

void ClusterBus::SignedOut(const std::string& userId) {
  {
    std::lock_guard lock(mutex_);
    present_.erase(userId);
  }
  Queue([this, userId](RedisConnection& redis) {
    if (!redis.Command({"SREM", PresenceKey(userId), options_.nodeId}))
      ++failures_;
  });
}

// Gives the number of listeners Redis handed the message to, or nothing when Redis did not answer.
// Must run on the bus thread, as sequenceTo_ has no lock around it here.
std::optional<int64_t> ClusterBus::Publish(RedisConnection& redis, const std::string& nodeId,
                                           json message) {
  message[kFromField] = options_.nodeId;
  // The number is used up even if the message is lost, and that is how the receiver notices: after
  // 1, a lost 2 and then 3, it counts one missing. It is set before Seal so that the signature
  // covers it.
  message[kSequenceField] = ++sequenceTo_[nodeId];
  auto r = redis.Command({"PUBLISH", Channel(nodeId), Seal(options_.secret, message)});
  if (!r) {
    ++failures_;
    Undelivered(nodeId, "Redis did not take it");
    return std::nullopt;
  }
  if (r->integer > 0)
    ++sent_;
  else
    Undelivered(nodeId, "nobody listened on its channel (the node is gone or reconnecting)");
  return r->integer;
}

void ClusterBus::Undelivered(const std::string& nodeId, const char* why) {
  const uint64_t n = ++undelivered_;
  if (LogDue(undeliveredLoggedAt_, now_()))
    spdlog::warn("cluster: a message to node {} is lost: {} ({} lost so far)", nodeId, why, n);
}

// Reads the presence set from Redis rather than from the cache, which may be a second old or lack
// the player altogether.
void ClusterBus::Route(const std::string& userId, json message) {
  Queue([this, userId, message = std::move(message)](RedisConnection& redis) {
    auto nodes = redis.Command({"SMEMBERS", PresenceKey(userId)});
    if (!nodes) {
      ++failures_;
      return;
    }
    for (const RedisReply& n : nodes->elements) {
      if (n.text == options_.nodeId)
        continue;
      auto listeners = Publish(redis, n.text, message);
      // No answer means Redis is away, and the remaining nodes would fail in the same way.
      if (!listeners)
        return;
      if (*listeners > 0)
        continue;
      // Nobody listens on that node's channel: when the node is gone too (it
      // died with the player on it), the entry goes.
      auto alive = redis.Command({"ZSCORE", kNodesKey, n.text});
      // A node that is only reconnecting still has a score in the future and keeps its entry. With
      // a score of 50000 at time 60000, or no score at all, the entry is removed.
      if (alive && (alive->IsNil() ||
                    std::strtod(alive->text.c_str(), nullptr) < static_cast<double>(now_())))
        redis.Command({"SREM", PresenceKey(userId), n.text});
    }
  });
}

void ClusterBus::SendTo(const std::string& nodeId, json message) {
  Queue([this, nodeId, message = std::move(message)](RedisConnection& redis) {
    Publish(redis, nodeId, message);
  });
}

void ClusterBus::Enqueue(json call, std::function<void()> failed) {
  // CallLoop on the lease holder compares this with its own clock to drop old calls, so the nodes'
  // clocks must roughly agree.
  call["at"] = now_();
  Queue([this, call = std::move(call), failed = std::move(failed)](RedisConnection& redis) {
    if (!redis.Command({"RPUSH", kCallsKey, Seal(options_.secret, call)})) {
      ++failures_;
      // Without an answer it is open whether Redis stored the call, so the call may still be
      // carried out after failed has run.
      post_(failed);
    }
  });
}

// The text is stored as given. Heartbeat expects a signature, a space and JSON with sentAtMs in
// it, and removes entries that are too old by that time.
void ClusterBus::ShareRelay(const std::string& relay, const std::string& wire) {
  Queue([relay, wire, this](RedisConnection& redis) {
    if (!redis.Command({"HSET", kRelaysKey, relay, wire}))
      ++failures_;
  });
}

// The seat is sealed on the calling thread, so later changes to it don't reach the job. Redis
// refuses an expiry below 1 ms, so a ttlMs of -5 becomes 1 and the seat vanishes almost at once.
void ClusterBus::ShareSeat(const std::string& userId, const json& seat, int64_t ttlMs) {
  Queue([this, userId, wire = Seal(options_.secret, seat), ttlMs](RedisConnection& redis) {
    if (!redis.Command(
            {"SET", SeatKey(userId), wire, "PX", std::to_string(std::max<int64_t>(1, ttlMs))}))
      ++failures_;
  });
}

// Waits for Redis on the caller's thread. An absent seat, one with a bad signature and a Redis
// that is away all give nothing, so an empty result does not prove that there is no seat.
std::optional<json> ClusterBus::SharedSeat(const std::string& userId) {
  std::optional<RedisReply> reply;
  {
    // One command at a time: a RedisConnection has no lock of its own, and replies belong to
    // commands by their order.
    std::lock_guard lock(seatsMutex_);
    reply = seats_->Command({"GET", SeatKey(userId)});
  }
  if (!reply) {
    ++failures_;
    return std::nullopt;
  }
  if (reply->type != RedisReply::Type::kString)
    return std::nullopt;
  auto seat = Open(options_.secret, reply->text);
  if (!seat) {
    ++refused_;
    spdlog::warn("cluster: the shared seat of a player has a bad signature; ignored");
  }
  return seat;
}

// Answers from the cache without waiting for Redis. A player not yet in the cache counts as
// offline while the answer is fetched; callers that need it first use LookUp.
bool ClusterBus::OnlineElsewhere(const std::string& userId) {
  const int64_t now = now_();
  bool elsewhere = false;
  bool ask = false;
  {
    std::lock_guard lock(mutex_);
    auto it = presence_.find(userId);
    if (it != presence_.end())
      for (const std::string& n : it->second.nodes)
        if (n != options_.nodeId && liveNodes_.count(n))
          elsewhere = true;
    // The insert succeeds for the first caller only, so a player has one such fetch under way
    // however often this is called. Presence learned at 5000 is still used alone at 6000 and asked
    // for again at 6001.
    if (it == presence_.end() || now - it->second.atMs > kPresenceFreshMs)
      ask = asking_.insert(userId).second;
  }
  if (ask)
    Queue([this, userId](RedisConnection& redis) { FetchPresence(redis, {userId}); });
  return elsewhere;
}

// Fills the cache so that OnlineElsewhere can answer when done runs. done is posted even if Redis
// failed, and the caller then works with what was known before.
void ClusterBus::LookUp(std::vector<std::string> userIds, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // mutex_ is held here, so post_ must hand the function on and not run it on the spot: an
      // OnlineElsewhere inside it would lock mutex_ again.
      post_(std::move(done));
      return;
    }
  }
  Queue([this, userIds = std::move(userIds), done = std::move(done)](RedisConnection& redis) {
    FetchPresence(redis, userIds);
    post_(done);
  });
}

// Adds one node to what is known and renews its age, which also puts off the next question to
// Redis by a second.
void ClusterBus::NoteOnline(const std::string& userId, const std::string& nodeId) {
  if (nodeId == options_.nodeId)
    return;
  std::lock_guard lock(mutex_);
  Presence& p = presence_[userId];
  p.nodes.insert(nodeId);
  p.atMs = now_();
}

// Replaces a player's whole entry, so nodes they have left disappear. The lock is taken per result
// and not across the Redis command, which would hold up other threads.
void ClusterBus::FetchPresence(RedisConnection& redis, const std::vector<std::string>& userIds) {
  size_t i = 0;
  for (; i < userIds.size(); ++i) {
    auto nodes = redis.Command({"SMEMBERS", PresenceKey(userIds[i])});
    if (!nodes || nodes->type != RedisReply::Type::kArray) {
      ++failures_;
      break;  // Redis is away: what was known stays
    }
    Presence fresh;
    fresh.atMs = now_();
    for (const RedisReply& n : nodes->elements)
      fresh.nodes.insert(n.text);
    std::lock_guard lock(mutex_);
    presence_[userIds[i]] = std::move(fresh);
    asking_.erase(userIds[i]);
  }
  // After a failure i still points at the player that failed. If b fails in a, b, c, then b and c
  // leave asking_ here; left in it, OnlineElsewhere would not ask for them again.
  std::lock_guard lock(mutex_);
  for (; i < userIds.size(); ++i)
    asking_.erase(userIds[i]);
}

void ClusterBus::PrunePresence(int64_t now) {
  std::lock_guard lock(mutex_);
  if (presence_.size() > kPresenceCap) {
    // The presence here is only a copy of what Redis holds, so dropping it costs new questions and
    // no data.
    presence_.clear();
    return;
  }
  for (auto it = presence_.begin(); it != presence_.end();) {
    if (now - it->second.atMs > kPresenceForgetMs)
      it = presence_.erase(it);
    else
      ++it;
  }
  // Node ids are new at each start, so numbers kept for gone nodes would pile up. A node that
  // returns under the same id is counted from 1 again, which CheckSequence does not take for a
  // loss.
  for (auto it = sequenceTo_.begin(); it != sequenceTo_.end();) {
    if (!liveNodes_.count(it->first))
      it = sequenceTo_.erase(it);
    else
      ++it;
  }
}

std::vector<std::string> ClusterBus::LiveNodes() const {
  std::lock_guard lock(mutex_);
  return {liveNodes_.begin(), liveNodes_.end()};
}

// The exchange lets only a real change through, so the owner is not told the same state twice.
void ClusterBus::SetLease(bool held) {
  if (leaseHeld_.exchange(held) == held)
    return;
  if (held) {
    ++leaseTakes_;
    spdlog::info("cluster: node {} is the matchmaker now", options_.nodeId);
  } else {
    spdlog::warn("cluster: node {} is no longer the matchmaker", options_.nodeId);
  }
  wake_.notify_all();
  // held is passed by value because leaseHeld_ may have changed again by the time the function
  // runs. The owner thus sees each change.
  if (onLease_)
    post_([fn = onLease_, held] { fn(held); });
}

void ClusterBus::Heartbeat(RedisConnection& redis) {
  const int64_t now = now_();
  // ZADD answers 1 for a new member and 0 when it only moved the score; the check for lost
  // presence below rests on that.
  auto added = redis.Command(
      {"ZADD", kNodesKey, std::to_string(now + options_.nodeLifetimeMs), options_.nodeId});
  redisUp_.store(added.has_value() && !added->IsError());
  if (!added || added->IsError()) {
    ++failures_;
    return;
  }
  std::set<std::string> present;
  bool resync = false;
  {
    std::lock_guard lock(mutex_);
    // We were in the set before and are new to it now: Redis lost what we
    // wrote (a restart without persistence), so presence goes in again.
    resync = added->integer == 1 && registered_;
    registered_ = true;
    if (resync)
      present = present_;
  }
  // This also happens when our heartbeats failed for longer than nodeLifetimeMs and another node
  // removed our entry. Adding an id that is already in a set changes nothing.
  for (const auto& user : present)
    redis.Command({"SADD", PresenceKey(user), options_.nodeId});
  // Each node clears away lapsed nodes, itself not included as its score was just moved on.
  // Without this, dead nodes would stay in the range read next.
  redis.Command({"ZREMRANGEBYSCORE", kNodesKey, "-inf", std::to_string(now)});
  auto nodes = redis.Command({"ZRANGE", kNodesKey, "0", "-1"});
  if (!nodes)
    return;
  std::set<std::string> live;
  for (const RedisReply& n : nodes->elements)
    live.insert(n.text);
  {
    std::lock_guard lock(mutex_);
    liveNodes_ = std::move(live);
  }
  // Comes after liveNodes_ is replaced, since it drops the message numbers of nodes missing from
  // that set.
  PrunePresence(now);
  if (!onRelays_)
    return;
  auto relays = redis.Command({"HGETALL", kRelaysKey});
  if (!relays || relays->type != RedisReply::Type::kArray)
    return;
  std::vector<std::string> wires;
  // HGETALL answers with field and value in turn, so the relay is at i and its text at i + 1.
  for (size_t i = 0; i + 1 < relays->elements.size(); i += 2) {
    const std::string& wire = relays->elements[i + 1].text;
    const size_t space = wire.find(' ');
    // Only the age is read here and the signature is not checked; onRelays_ gets the full text
    // with its signature. Text without a space or with bad JSON gets time 0 and is removed as too
    // old.
    json body = json::parse(space == std::string::npos ? std::string() : wire.substr(space + 1),
                            nullptr, false);
    const int64_t sentAt = body.is_object() ? body.value("sentAtMs", int64_t{0}) : 0;
    if (now - sentAt > kRelayForgetMs) {
      redis.Command({"HDEL", kRelaysKey, relays->elements[i].text});
      continue;
    }
    wires.push_back(wire);
  }
  onRelays_(wires);
}

void ClusterBus::KeepLease(RedisConnection& redis) {
  // Read before the command goes out, so leaseUntilMs_ falls no later than the expiry Redis counts
  // from the command's arrival.
  const int64_t now = now_();
  const std::string ms = std::to_string(options_.leaseMs);
  if (leaseHeld_.load()) {
    // An answer of 0 ends the lease at once. No answer leaves it in place until leaseUntilMs_, so
    // a short break in the connection does not cost the role.
    auto r = redis.Command({"EVAL", kRenewScript, "1", kLeaseKey, options_.nodeId, ms});
    if (r && r->type == RedisReply::Type::kInteger && r->integer == 1) {
      leaseUntilMs_ = now + options_.leaseMs;
      return;
    }
    // Taken by another node, or Redis out of reach until the lease we held
    // would have lapsed anyway: another node may hold it by now.
    if (r || now >= leaseUntilMs_)
      SetLease(false);
    return;
  }
  if (!options_.seekLease)
    return;
  auto r = redis.Command({"SET", kLeaseKey, options_.nodeId, "NX", "PX", ms});
  // With NX, Redis answers a status when it set the key and nil when another node holds it.
  if (r && r->type == RedisReply::Type::kStatus) {
    leaseUntilMs_ = now + options_.leaseMs;
    SetLease(true);
  }
}

void ClusterBus::BusLoop() {
  RedisConnection redis(options_.redis, options_.redisTimeout, std::chrono::milliseconds(500));
  // A third of the lease leaves room for failed tries: with leaseMs at 9000 it is renewed every
  // 3000. A leaseMs of 90 would give 30 and is raised to 50.
  const int64_t leaseEvery = std::max<int64_t>(50, options_.leaseMs / 3);
  // Zero makes both due in the first round, so the node registers and tries for the lease right
  // after the start.
  int64_t nextBeat = 0, nextLease = 0;
  for (;;) {
    std::deque<std::function<void(RedisConnection&)>> jobs;
    {
      std::unique_lock lock(mutex_);
      const int64_t now = now_();
      const int64_t wait = std::max<int64_t>(0, std::min(nextBeat, nextLease) - now);
      wake_.wait_for(lock, std::chrono::milliseconds(wait),
                     [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_)
        return;
      // Takes the whole batch and lets go of mutex_, which jobs such as FetchPresence lock
      // themselves.
      jobs.swap(jobs_);
    }
    const int64_t now = now_();
    if (now >= nextBeat) {
      Heartbeat(redis);
      nextBeat = now + options_.heartbeatMs;
    }
    for (auto& job : jobs)
      job(redis);
    // Runs after the batch, so slow jobs put off the renewal; KeepLease reads the clock anew for
    // that reason.
    if (now >= nextLease) {
      KeepLease(redis);
      nextLease = now + leaseEvery;
    }
  }
}

void ClusterBus::SubscriberLoop() {
  // A subscribed connection can't be shared with ordinary commands, so this thread has its own.
  RedisConnection redis(options_.redis, options_.redisTimeout, std::chrono::milliseconds(500));
  bool subscribed = false;
  bool everSubscribed = false;
  std::map<std::string, uint64_t> lastFrom;  // sender -> the last number it gave us
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  while (!stopping()) {
    if (!subscribed) {
      auto r = redis.Command({"SUBSCRIBE", Channel(options_.nodeId)});
      subscribed = r && !r->IsError();
      if (!subscribed) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_; });
        continue;
      }
      if (everSubscribed) {
        ++resubscribed_;
        spdlog::info("cluster: node {} listens on its channel again", options_.nodeId);
      }
      everSubscribed = true;
    }
    // The short wait brings the loop back to its stop check even when no message comes.
    auto r = redis.Read(std::chrono::milliseconds(200));
    if (!r) {
      // A quiet channel also gives no reply; only a real failure leads to a new subscription.
      if (!redis.TimedOut()) {
        subscribed = false;
        // Pub/sub keeps nothing for a listener that is away: what other nodes
        // send until we are back is lost (the numbers will show how much).
        spdlog::warn("cluster: node {} stopped listening on its channel: {}", options_.nodeId,
                     redis.LastError());
      }
      continue;
    }
    // A published message comes as three elements: the word "message", the channel and the
    // payload. Other pushes are passed over.
    if (r->type != RedisReply::Type::kArray || r->elements.size() != 3 ||
        r->elements[0].text != "message")
      continue;
    auto message = Open(options_.secret, r->elements[2].text);
    if (!message) {
      ++refused_;
      continue;
    }
    ++received_;
    CheckSequence(lastFrom, *message);
    if (onMessage_)
      post_([fn = onMessage_, m = std::move(*message)] { fn(m); });
  }
}

// Takes the two counting fields out, so that the receiver sees the message as it was given to
// Route or SendTo. A message without a proper number still goes on but is not counted.
void ClusterBus::CheckSequence(std::map<std::string, uint64_t>& last, json& message) {
  const json from = message.contains(kFromField) ? message[kFromField] : json();
  const json number = message.contains(kSequenceField) ? message[kSequenceField] : json();
  message.erase(kFromField);
  message.erase(kSequenceField);
  if (!from.is_string() || !number.is_number_unsigned())
    return;
  if (last.size() > 10'000)
    last.clear();  // node ids are new at every start: the old ones pile up
  // A new sender starts at 0, which means not heard before, as Publish counts from 1. Joining late
  // is thus not a loss.
  uint64_t& seen = last[from.get<std::string>()];
  const uint64_t n = number.get<uint64_t>();
  // With 4 seen and 7 arriving, 5 and 6 are missing: 7 - 4 - 1 = 2.
  if (seen != 0 && n > seen + 1) {
    const uint64_t total = lost_ += n - seen - 1;
    if (LogDue(lostLoggedAt_, now_()))
      spdlog::warn("cluster: {} messages from node {} never arrived ({} lost so far)", n - seen - 1,
                   from.get<std::string>(), total);
  }
  // A lower number does not move the mark back, which would make the next message look like a gap.
  seen = std::max(seen, n);
}

void ClusterBus::CallLoop() {
  // The timeout must stay well above the 0.2 s that BLPOP may wait, or an empty queue would look
  // like a broken connection. The pop blocks, so it can't share the bus thread's connection.
  RedisConnection redis(options_.redis, std::chrono::milliseconds(2000),
                        std::chrono::milliseconds(500));
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || leaseHeld_.load(); });
      if (stopping_)
        return;
    }
    // Short blocking pops, so that a lost lease or a stop is seen soon.
    auto r = redis.Command({"BLPOP", kCallsKey, "0.2"});
    if (!r) {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_; });
      continue;
    }
    // An empty queue gives nil after 0.2 s; otherwise the answer is the list's key followed by the
    // call.
    if (r->type != RedisReply::Type::kArray || r->elements.size() != 2)
      continue;
    auto call = Open(options_.secret, r->elements[1].text);
    if (!call) {
      ++refused_;
      continue;
    }
    // A caller stops waiting after a while, and running its call later would match a player who
    // has given up. A call without a time counts as sent at 0 and is dropped here.
    if (now_() - call->value("at", int64_t{0}) > options_.callMaxAgeMs) {
      ++callsStale_;
      continue;
    }
    ++callsTaken_;
    // The pop has already removed the call from Redis. If the lease went in the meantime, the call
    // is dropped and its sender has to time out.
    if (onCall_ && leaseHeld_.load())
      post_([fn = onCall_, c = std::move(*call)] { fn(c); });
  }
}

// LiveNodes locks mutex_, so this must not be called with it held; the other values are read one
// by one and need not match each other exactly.
void ClusterBus::CollectMetrics(MetricsText& out) const {
  out.Gauge("qv_cluster_redis_up", "1 while the last heartbeat reached Redis", {},
            redisUp_.load() ? 1 : 0);
  out.Gauge("qv_cluster_nodes", "backend nodes alive, as Redis last said", {},
            static_cast<double>(LiveNodes().size()));
  out.Gauge("qv_cluster_matchmaker", "1 while this node holds the matchmaker's lease", {},
            leaseHeld_.load() ? 1 : 0);
  out.Counter("qv_cluster_lease_takes_total", "times this node took the matchmaker's lease", {},
              static_cast<double>(leaseTakes_.load()));
  out.Counter("qv_cluster_messages_sent_total", "messages published to other nodes", {},
              static_cast<double>(sent_.load()));
  out.Counter("qv_cluster_messages_received_total", "messages from other nodes", {},
              static_cast<double>(received_.load()));
  out.Counter("qv_cluster_messages_refused_total", "messages with a bad signature", {},
              static_cast<double>(refused_.load()));
  out.Counter("qv_cluster_messages_lost_total",
              "messages from other nodes that never arrived, as their numbers show", {},
              static_cast<double>(lost_.load()));
  out.Counter("qv_cluster_messages_undelivered_total",
              "messages to other nodes that reached none (no Redis, nobody listening)", {},
              static_cast<double>(undelivered_.load()));
  out.Counter("qv_cluster_resubscriptions_total",
              "times this node listened on its channel again after losing it", {},
              static_cast<double>(resubscribed_.load()));
  out.Counter("qv_cluster_redis_failures_total", "Redis commands that got no answer", {},
              static_cast<double>(failures_.load()));
  out.Counter("qv_cluster_calls_taken_total", "matchmaking calls this node took as matchmaker", {},
              static_cast<double>(callsTaken_.load()));
  out.Counter("qv_cluster_calls_stale_total", "matchmaking calls dropped as too old", {},
              static_cast<double>(callsStale_.load()));
}

}  // namespace qv::server::cluster
