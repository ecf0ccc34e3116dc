/*
 * Runs several relay servers in one process, each on a thread of its own. The constructor only
 * builds them; Start brings up every server before it launches the first thread, and Stop ends
 * them and waits for the threads. Those threads hold bare pointers into servers_, so they must be
 * joined before the servers are destroyed, which the destructor ensures by calling Stop.
 */
#include "qv/server/relay/relay_shards.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace qv::relay {

RelayShards::RelayShards(RelayConfig base, int count, std::string idPrefix) {
  // Zero or a negative count still gives one server.
  count = std::clamp(count, 1, 256);
  for (int i = 0; i < count; ++i) {
    RelayConfig c = base;
    c.shardId = idPrefix + std::to_string(i);
    // Port 0 is passed on unchanged to each shard; otherwise ports are consecutive, so base 7000
    // with three shards gives 7000, 7001 and 7002.
    if (base.port != 0)
      c.port = static_cast<uint16_t>(base.port + i);
    servers_.push_back(std::make_unique<RelayServer>(std::move(c)));
  }
}

RelayShards::~RelayShards() {
  Stop();
}

bool RelayShards::Start() {
  for (auto& s : servers_) {
    // Servers started before the failing one stay up, without threads, until Stop.
    if (!s->Start())
      return false;
  }
  for (auto& s : servers_)
    threads_.emplace_back([relay = s.get()] { relay->Run(); });
  return true;
}

void RelayShards::Stop() {
  for (auto& s : servers_)
    s->Stop();
  for (auto& t : threads_) {
    if (t.joinable())
      t.join();
  }
  // An empty list lets the destructor call Stop again after an explicit Stop.
  threads_.clear();
}

RelayStats RelayShards::Stats() const {
  RelayStats sum;
  for (const auto& s : servers_) {
    RelayStats st = s->Stats();
    sum.packetsIn += st.packetsIn;
    sum.packetsDelivered += st.packetsDelivered;
    sum.droppedMalformed += st.droppedMalformed;
    sum.droppedOversized += st.droppedOversized;
    sum.droppedRateLimited += st.droppedRateLimited;
    sum.joinsAccepted += st.joinsAccepted;
    sum.joinsRefused += st.joinsRefused;
    sum.sessionsRefused += st.sessionsRefused;
    sum.sessionsEnded += st.sessionsEnded;
    sum.scriptFailures += st.scriptFailures;
    for (size_t k = 0; k < kDropKinds; ++k)
      sum.droppedByScript[k] += st.droppedByScript[k];
    sum.peersExpelled += st.peersExpelled;
    sum.liveSessions += st.liveSessions;
    sum.joinedPeers += st.joinedPeers;
  }
  return sum;
}

int DefaultShardCount() {
  // The cores this process may run on: a server pinned to one core (taskset,
  // a container's cpuset) gets one relay thread, not one per core of the
  // machine, each polling the core the others need.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0)
      return allowed;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace qv::relay
