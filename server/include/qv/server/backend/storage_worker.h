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
// With a storage that can sync its commits apart (SQLite), the sync runs on
// a thread of its own per shard: while one group's commit is being made
// durable, the shard already runs and commits the next group, and one sync
// covers every group committed meanwhile. Each answer still waits for the
// sync that covers its commit, and a request that runs alone waits until
// every group before it is durable. While a sync runs, the next group starts
// only once half a batch waits (else it waits for the sync): a core that is
// busy gains nothing from small groups, a slow disk is not waited for.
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
  // Sync a group's commit on a thread of its own while the next group runs
  // (storages that can); off: every commit syncs before the next begins.
  bool overlapSync = true;
  // While a sync runs, the next group waits for it (so that a busy core keeps
  // its groups large) until half a batch waits, or until its first request
  // has waited this long: a slow disk then delays a request by one sync, not
  // by every sync before it.
  std::chrono::microseconds overlapAfter{5000};
  // Runs before each such sync, as a part of it (a throw is a failed sync):
  // tests hold a sync here, or fail it.
  std::function<void()> beforeSync;
  // Threaded mode: hands over the wake-up of a shard that a request was
  // queued for, to run once the calling thread is done with what it is
  // doing (the server posts it to the network thread's own queue), and says
  // whether it took it; unset, or when it returns false (another thread),
  // the shard wakes at once. A network thread that reads many requests in a
  // row then wakes each shard once for all of them, instead of handing the
  // core to a storage thread after the first: fewer switches, larger groups.
  std::function<bool(std::function<void()>)> deferWake;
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
  using PostFn = std::function<void(std::function<void()>)>;

  // For a Done that hands its answer to another thread: while the worker
  // answers a group on this thread, what goes through the same `post` is
  // kept and handed over in one post, in order, once the group is answered
  // (the other thread wakes once a group, not once an answer). Anywhere
  // else it is posted at once. `post` must outlive the group's answers.
  static void PostAnswer(const PostFn& post, std::function<void()> fn);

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
  // loadsStatsOf: the job loads that player's statistics; the group reads
  // those of all such jobs together first (Storage::PrefetchStats).
  // findsDevice: the same for a device it looks up (Storage::PrefetchDevices).
  void SubmitGrouped(std::string key, GroupJob job, Done notRun, std::string loadsStatsOf = {},
                     std::string findsDevice = {});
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
  // Disk syncs made apart from their commits (each covers one group or more).
  std::size_t Syncs() const { return syncs_.load(); }
  // Seconds spent running and committing groups, and in those syncs.
  double GroupSeconds() const;
  double SyncSeconds() const;
  // Those syncs that took longer than `seconds` (rounded up to a bucket of
  // the sync histogram: 0.05 counts those over 50 ms).
  std::size_t SyncsOver(double seconds) const;
  // Queue length, commit and request times and failures for /metrics.
  void CollectMetrics(MetricsText& out) const;

 private:
  enum class Kind { kAlone, kGrouped, kSave };
  // Answers a group (or a batch of late requests) on this thread: the
  // answers posted meanwhile go over together when the outermost ends.
  class Answering {
   public:
    Answering();
    ~Answering();
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
  };
  struct Item {
    Kind kind = Kind::kAlone;
    std::chrono::steady_clock::time_point queuedAt;
    std::string key;
    std::string user;
    std::string loadsStatsOf;
    std::string findsDevice;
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
    // The storage commits without syncing and syncs apart: on the syncer
    // thread when there is one, else right after the commit.
    bool deferSync = false;
    std::mutex syncMutex;
    std::condition_variable syncWake;         // the syncer: answers to make durable, or stop
    std::condition_variable syncedWake;       // the shard: everything committed is durable
    std::vector<std::vector<Done>> unsynced;  // answers of committed groups, oldest first
    bool syncing = false;
    bool syncStop = false;
    std::thread syncer;
    bool syncPending = false;  // under mutex: a sync runs or waits (the next group may wait)
    bool wakeOwed = false;     // under mutex: a deferred wake-up is on its way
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
  void SyncLoop(Shard& shard);
  // Answers a committed group once its commit is durable.
  void AnswerWhenSynced(Shard& shard, std::vector<Done> answers);
  // Returns once every group committed so far is durable and answered.
  void WaitSynced(Shard& shard);
  bool SyncNow(Shard& shard);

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
  std::atomic<std::size_t> syncs_{0};
  std::atomic<std::size_t> syncsFailed_{0};
  mutable std::mutex metricsMutex_;
  Histogram commitSeconds_;  // one group commit, from its first request to its commit
  Histogram jobSeconds_;     // one request that runs alone
  Histogram syncSeconds_;    // one disk sync made apart from its commits
};

}  // namespace qv::server
