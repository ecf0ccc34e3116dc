#include "qv/server/backend/storage_worker.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>

namespace qv::server {

StorageWorker::StorageWorker(Storage& storage, bool threaded, std::size_t maxBatch)
    : storage_(storage), maxBatch_(maxBatch == 0 ? 1 : maxBatch) {
  if (threaded)
    thread_ = std::thread([this] { Loop(); });
}

StorageWorker::~StorageWorker() {
  Stop();
}

void StorageWorker::Submit(std::string statsUser, Job job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{false, std::move(statsUser), std::move(job), {}, {}});
  }
  wake_.notify_one();
}

void StorageWorker::SubmitSave(std::string userId, PlayerStats stats, SaveDone done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{true, std::move(userId), {}, stats, std::move(done)});
  }
  wake_.notify_one();
}

std::size_t StorageWorker::RunPending() {
  std::deque<Item> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(queue_);
  }
  return RunBatch(items);
}

std::size_t StorageWorker::RunBatch(std::deque<Item>& items) {
  std::vector<std::pair<std::string, PlayerStats>> batch;
  std::vector<SaveDone> waiting;
  std::set<std::string> batchUsers;

  auto flush = [&] {
    if (batch.empty())
      return;
    bool ok = true;
    auto started = std::chrono::steady_clock::now();
    try {
      storage_.SaveStatsBatch(batch);
    } catch (const std::exception& e) {
      spdlog::error("storage: saving {} statistics failed: {}", batch.size(), e.what());
      ok = false;
    }
    {
      std::lock_guard lock(mutex_);
      commitSeconds_.Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      commitsFailed_ += ok ? 0 : 1;
      if (ok) {
        ++commits_;
        savesCommitted_ += batch.size();
      }
    }
    for (SaveDone& done : waiting)
      done(ok);
    batch.clear();
    waiting.clear();
    batchUsers.clear();
  };

  std::size_t ran = 0;
  for (Item& item : items) {
    ++ran;
    if (item.isSave) {
      batch.emplace_back(item.user, item.stats);
      waiting.push_back(std::move(item.done));
      batchUsers.insert(item.user);
      if (batch.size() >= maxBatch_)
        flush();
      continue;
    }
    if (!item.user.empty() && batchUsers.count(item.user))
      flush();
    auto started = std::chrono::steady_clock::now();
    bool failed = false;
    try {
      item.job(storage_);
    } catch (const std::exception& e) {
      // Jobs report their own failures; this only keeps the worker alive.
      spdlog::error("storage: job failed: {}", e.what());
      failed = true;
    }
    std::lock_guard lock(mutex_);
    jobSeconds_.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    jobsFailed_ += failed ? 1 : 0;
  }
  flush();
  return ran;
}

void StorageWorker::Loop() {
  for (;;) {
    std::deque<Item> items;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_)
        return;
      items.swap(queue_);
    }
    RunBatch(items);
  }
}

void StorageWorker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

std::size_t StorageWorker::Commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

void StorageWorker::CollectMetrics(MetricsText& out) const {
  std::lock_guard lock(mutex_);
  out.Gauge("qv_storage_queue_length", "storage jobs and saves waiting", {},
            static_cast<double>(queue_.size()));
  out.Counter("qv_storage_commits_total", "statistics group commits", {{"result", "ok"}},
              static_cast<double>(commits_));
  out.Counter("qv_storage_commits_total", "statistics group commits", {{"result", "failed"}},
              static_cast<double>(commitsFailed_));
  out.Counter("qv_storage_saves_committed_total", "statistics saves carried by commits", {},
              static_cast<double>(savesCommitted_));
  out.Counter("qv_storage_jobs_failed_total", "storage jobs that threw", {},
              static_cast<double>(jobsFailed_));
  out.Histo("qv_storage_commit_seconds", "time of one statistics group commit", {}, commitSeconds_);
  out.Histo("qv_storage_job_seconds", "time of one storage job (reads, sign-ins, ...)", {},
            jobSeconds_);
}

std::size_t StorageWorker::SavesCommitted() const {
  std::lock_guard lock(mutex_);
  return savesCommitted_;
}

}  // namespace qv::server
