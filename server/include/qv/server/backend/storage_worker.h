#pragma once
// Storage calls block, so they run on threads of their own: one per storage
// connection (a shard). Requests with the same key (a player's id, a device's
// id) go to the same shard and run there in the order they were submitted;
// requests without a key go to the first shard.
//
// Group commit: the requests a shard finds waiting run together in one
// transaction, each as a part of its own that rolls back alone when it
// fails, and every answer waits for that one commit. A request is answered
// only once what it wrote is on disk, and whatever a request writes is
// written whole or not at all, even when the server is killed half-way.
//
// A request that has waited longer than the queue limit (the storage is slow
// or gone) is answered as timed out without running, so a stalled database
// turns into clear errors instead of an ever longer queue. A watchdog thread
// answers such requests even while their shard is stuck in a call, and
// breaks off a call that has run past the call limit (Storage::Interrupt): a
// database that stopped answering costs each request a bounded wait, never
// a storage thread for as long as the database stays away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/server/common/metrics.h"
#include "qv/server/storage/storage.h"

namespace qv::server {

struct StorageWorkerOptions {
  std::size_t maxBatch = 256;  // requests in one commit
  std::chrono::milliseconds queueTimeout{5000};
  // One call (a group's transaction, a request run alone) running longer is
  // interrupted and fails; zero: never.
  std::chrono::milliseconds callTimeout{10000};
  // How often the watchdog looks (threaded mode only).
  std::chrono::milliseconds watchEvery{100};
  // Measures the wait in the queue; tests pass a clock they move.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

class StorageWorker {
 public:
  // How a grouped request ended: its commit made it, the commit failed, the
  // database could not be reached (or broke off, or stopped answering), or
  // it waited past the queue limit and never ran.
  enum class Outcome { kCommitted, kFailed, kUnavailable, kTimedOut };
  using Done = std::function<void(Outcome)>;
  // A grouped request: runs inside the group's transaction and returns what
  // to do once the group's outcome is known. Its own work should be a part
  // of its own (Storage::InTransaction) so that its failure undoes it alone.
  using GroupJob = std::function<Done(Storage&)>;
  // A request that runs alone, outside any group, after the group before it
  // has committed.
  using Job = std::function<void(Storage&)>;
  using SaveDone = std::function<void(Outcome)>;

  // threaded: jobs run on the worker's own threads. Otherwise the owner runs
  // them with RunPending() (unit tests, which step everything by hand).
  StorageWorker(Storage& storage, bool threaded, std::size_t maxBatch = 256);
  // One shard per storage (connections to the same database).
  StorageWorker(std::vector<Storage*> storages, bool threaded, StorageWorkerOptions options);
  ~StorageWorker();
  StorageWorker(const StorageWorker&) = delete;
  StorageWorker& operator=(const StorageWorker&) = delete;

  void Submit(std::string key, Job job);
  // notRun hears the outcome of a request that never ran (it timed out, or
  // the group's transaction could not begin).
  void SubmitGrouped(std::string key, GroupJob job, Done notRun);
  void SubmitSave(std::string userId, PlayerStats stats, SaveDone done);
  // A write nobody waits for (a letter given in a round) that joins the group
  // commit instead of taking one of its own: a part of its own, undone alone
  // when it throws.
  void SubmitPart(std::string key, Job job);

  // Runs what is queued now on every shard; returns how many jobs ran
  // (manual mode).
  std::size_t RunPending();
  // Finishes the queued jobs and joins the threads.
  void Stop();
  // Answers, as timed out, the grouped requests and saves that have waited
  // past the queue limit behind a shard busy with a call, and interrupts a
  // call that has run past the call limit. Returns how many were answered.
  // The watchdog thread runs it; in manual mode the owner may.
  std::size_t Watch();

  std::size_t Shards() const { return shards_.size(); }
  // Commits made so far, the requests and the saves they carried, and
  // requests refused after waiting too long: for the benchmarks' figures.
  std::size_t Commits() const { return commits_.load(); }
  std::size_t RequestsCommitted() const { return requestsCommitted_.load(); }
  std::size_t SavesCommitted() const { return savesCommitted_.load(); }
  std::size_t TimedOut() const { return timedOut_.load(); }
  std::size_t Interrupted() const { return interrupted_.load(); }
  // Queue length, commit and request times and failures for /metrics.
  void CollectMetrics(MetricsText& out) const;

 private:
  enum class Kind { kAlone, kGrouped, kSave };
  struct Item {
    Kind kind = Kind::kAlone;
    std::chrono::steady_clock::time_point queuedAt;
    std::string key;
    std::string user;
    Job job;
    GroupJob grouped;
    Done notRun;
    PlayerStats stats;
    SaveDone saveDone;
  };
  struct Shard {
    Storage* storage = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    std::thread thread;
    // The call the shard is in, for the watchdog (under mutex).
    bool busy = false;
    std::chrono::steady_clock::time_point busySince;
  };

  Shard& ShardFor(const std::string& key);
  void Enqueue(const std::string& key, Item item);
  std::size_t RunBatch(Shard& shard, std::deque<Item>& items);
  void Loop(Shard& shard);
  void WatchLoop();
  // Marks the start and the end of one call on the shard.
  void Busy(Shard& shard, bool busy);
  // Answers an item that never ran.
  void NotRun(Item& item, Outcome why);
  void CommitFailed(std::size_t requests, const char* why);
  void CommitMade();

  StorageWorkerOptions options_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> commits_{0};
  std::atomic<std::size_t> requestsCommitted_{0};
  std::atomic<std::size_t> savesCommitted_{0};
  std::atomic<std::size_t> timedOut_{0};
  std::atomic<std::size_t> interrupted_{0};
  std::atomic<std::size_t> commitsFailed_{0};
  std::atomic<std::size_t> jobsFailed_{0};
  std::mutex logMutex_;
  std::size_t failedInARow_ = 0, unlogged_ = 0;
  std::optional<std::chrono::steady_clock::time_point> loggedFailureAt_;
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;
  std::thread watchdog_;
  mutable std::mutex metricsMutex_;
  Histogram commitSeconds_;  // one group commit, from its first request to its commit
  Histogram jobSeconds_;     // one request that runs alone
};

}  // namespace qv::server
