#pragma once
// The relay threads of one process: N relay servers side by side, each its
// own ENet host, port and thread, each a shard the backend places matches
// on. A thread serves a few thousand players; more threads serve more on the
// cores a machine has.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv/server/relay/relay_server.h"

namespace qv::relay {

class RelayShards {
 public:
  // Shard i listens on base.port + i (every one on a port of its own choosing
  // when base.port is 0) and is named idPrefix + i.
  RelayShards(RelayConfig base, int count, std::string idPrefix);
  ~RelayShards();
  RelayShards(const RelayShards&) = delete;
  RelayShards& operator=(const RelayShards&) = delete;

  // Binds every shard and starts their threads; false (nothing left running)
  // when one cannot bind.
  bool Start();
  void Stop();

  size_t Count() const { return servers_.size(); }
  RelayServer& Shard(size_t i) { return *servers_[i]; }
  const RelayServer& Shard(size_t i) const { return *servers_[i]; }
  // The counters of every shard added up.
  RelayStats Stats() const;

 private:
  std::vector<std::unique_ptr<RelayServer>> servers_;
  std::vector<std::thread> threads_;
};

// The shard count a process runs when the settings leave it at 0: one per core.
int DefaultShardCount();

}  // namespace qv::relay
