#pragma once
// Storage calls block, so they run on a thread of their own, one after
// another in the order they were submitted. Statistics saves that arrive
// together are committed in one transaction (group commit) and each is
// acknowledged only after that commit. A read of a player whose save is still
// waiting in the group makes the group commit first, so every read sees the
// saves submitted before it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qv/server/common/metrics.h"
#include "qv/server/storage/storage.h"

namespace qv::server {

class StorageWorker {
 public:
  using Job = std::function<void(Storage&)>;
  using SaveDone = std::function<void(bool ok)>;

  // threaded: jobs run on the worker's own thread. Otherwise the owner runs
  // them with RunPending() (unit tests, which step everything by hand).
  StorageWorker(Storage& storage, bool threaded, std::size_t maxBatch = 256);
  ~StorageWorker();
  StorageWorker(const StorageWorker&) = delete;
  StorageWorker& operator=(const StorageWorker&) = delete;

  // statsUser names the player whose statistics the job reads (may be empty).
  void Submit(std::string statsUser, Job job);
  void SubmitSave(std::string userId, PlayerStats stats, SaveDone done);

  // Runs what is queued now; returns how many jobs ran (manual mode).
  std::size_t RunPending();
  // Finishes the queued jobs and joins the thread.
  void Stop();

  // Commits made so far and saves they carried, for the benchmark's figures.
  std::size_t Commits() const;
  std::size_t SavesCommitted() const;
  // Queue length, job and commit times and failures for /metrics.
  void CollectMetrics(MetricsText& out) const;

 private:
  struct Item {
    bool isSave = false;
    std::string user;
    Job job;
    PlayerStats stats;
    SaveDone done;
  };
  std::size_t RunBatch(std::deque<Item>& items);
  void Loop();

  Storage& storage_;
  const std::size_t maxBatch_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::size_t commits_ = 0;
  std::size_t savesCommitted_ = 0;
  std::size_t jobsFailed_ = 0;
  std::size_t commitsFailed_ = 0;
  Histogram jobSeconds_;
  Histogram commitSeconds_;
  std::thread thread_;
};

}  // namespace qv::server
