#include "qv/server/backend/storage_worker.h"

#include <spdlog/spdlog.h>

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
    try {
      storage_.SaveStatsBatch(batch);
    } catch (const std::exception& e) {
      spdlog::error("storage: saving {} statistics failed: {}", batch.size(), e.what());
      ok = false;
    }
    {
      std::lock_guard lock(mutex_);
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
    try {
      item.job(storage_);
    } catch (const std::exception& e) {
      // Jobs report their own failures; this only keeps the worker alive.
      spdlog::error("storage: job failed: {}", e.what());
    }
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

std::size_t StorageWorker::SavesCommitted() const {
  std::lock_guard lock(mutex_);
  return savesCommitted_;
}

}  // namespace qv::server
