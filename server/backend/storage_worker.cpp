#include "qv/server/backend/storage_worker.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace qv::server {

namespace {

// The answers kept while this thread answers (StorageWorker::Answering), by
// the post that takes them over.
struct KeptAnswers {
  int depth = 0;
  std::vector<std::pair<const StorageWorker::PostFn*, std::vector<std::function<void()>>>> byPost;
};
thread_local KeptAnswers tKept;

}  // namespace

StorageWorker::Answering::Answering() {
  ++tKept.depth;
}

StorageWorker::Answering::~Answering() {
  if (--tKept.depth > 0)
    return;
  auto byPost = std::move(tKept.byPost);
  tKept.byPost.clear();
  for (auto& [post, fns] : byPost) {
    if (fns.size() == 1) {
      (*post)(std::move(fns.front()));
      continue;
    }
    (*post)([fns = std::move(fns)]() mutable {
      for (auto& fn : fns)
        fn();
    });
  }
}

void StorageWorker::PostAnswer(const PostFn& post, std::function<void()> fn) {
  if (tKept.depth == 0) {
    post(std::move(fn));
    return;
  }
  for (auto& [p, fns] : tKept.byPost) {
    if (p == &post) {
      fns.push_back(std::move(fn));
      return;
    }
  }
  tKept.byPost.emplace_back(&post, std::vector<std::function<void()>>{})
      .second.push_back(std::move(fn));
}

StorageWorker::StorageWorker(Storage& storage, bool threaded, std::size_t maxBatch)
    : StorageWorker(std::vector<Storage*>{&storage}, threaded, [maxBatch] {
        StorageWorkerOptions o;
        o.maxBatch = maxBatch;
        return o;
      }()) {}

StorageWorker::StorageWorker(std::vector<Storage*> storages, bool threaded,
                             StorageWorkerOptions options)
    : options_(options) {
  if (options_.maxBatch == 0)
    options_.maxBatch = 1;
  for (Storage* s : storages) {
    auto shard = std::make_unique<Shard>();
    shard->storage = s;
    shards_.push_back(std::move(shard));
  }
  if (threaded) {
    for (auto& shard : shards_)
      shard->thread = std::thread([this, s = shard.get()] { Loop(*s); });
    watchdog_ = std::thread([this] { WatchLoop(); });
  } else if (options_.overlapSync) {
    // Stepped by hand: the sync right after each commit, on the same thread.
    for (auto& shard : shards_)
      shard->deferSync = shard->storage->DeferSync(false);
  }
}

StorageWorker::~StorageWorker() {
  Stop();
}

StorageWorker::Shard& StorageWorker::ShardFor(const std::string& key) {
  if (key.empty() || shards_.size() == 1)
    return *shards_.front();
  return *shards_[std::hash<std::string>{}(key) % shards_.size()];
}

void StorageWorker::Enqueue(const std::string& key, Item item) {
  item.queuedAt = options_.clock();
  item.key = key;
  Shard& shard = ShardFor(key);
  bool deferring = false;
  {
    std::lock_guard lock(shard.mutex);
    shard.queue.push_back(std::move(item));
    if (shard.wakeOwed)
      return;  // the wake-up on its way takes this one too
    deferring = shard.thread.joinable() && options_.deferWake;
    shard.wakeOwed = deferring;
  }
  if (deferring && options_.deferWake([&shard] {
        {
          std::lock_guard lock(shard.mutex);
          shard.wakeOwed = false;
        }
        shard.wake.notify_one();
      }))
    return;
  if (deferring) {
    std::lock_guard lock(shard.mutex);
    shard.wakeOwed = false;
  }
  shard.wake.notify_one();
}

void StorageWorker::Submit(std::string key, Job job) {
  Item item;
  item.kind = Kind::kAlone;
  item.job = std::move(job);
  Enqueue(key, std::move(item));
}

void StorageWorker::SubmitGrouped(std::string key, GroupJob job, Done notRun,
                                  std::string loadsStatsOf, std::string findsDevice) {
  Item item;
  item.kind = Kind::kGrouped;
  item.loadsStatsOf = std::move(loadsStatsOf);
  item.findsDevice = std::move(findsDevice);
  item.grouped = std::move(job);
  item.notRun = std::move(notRun);
  Enqueue(key, std::move(item));
}

void StorageWorker::SubmitSave(std::string userId, PlayerStats stats, SaveDone done) {
  Item item;
  item.kind = Kind::kSave;
  item.user = userId;
  item.stats = stats;
  item.saveDone = std::move(done);
  Enqueue(userId, std::move(item));
}

void StorageWorker::SubmitPart(std::string key, Job job) {
  SubmitGrouped(
      std::move(key),
      [job = std::move(job)](Storage& s) -> Done {
        s.InTransaction([&] { job(s); });
        return nullptr;
      },
      nullptr);
}

std::size_t StorageWorker::RunPending() {
  std::size_t ran = 0;
  for (auto& shard : shards_) {
    std::deque<Item> items;
    {
      std::lock_guard lock(shard->mutex);
      items.swap(shard->queue);
    }
    ran += RunBatch(*shard, items);
  }
  return ran;
}

std::size_t StorageWorker::RunBatch(Shard& shard, std::deque<Item>& items) {
  Storage& storage = *shard.storage;
  const auto now = options_.clock();
  auto late = [&](const Item& item) { return now - item.queuedAt > options_.queueTimeout; };

  std::size_t i = 0;
  while (i < items.size()) {
    if (items[i].kind == Kind::kAlone) {
      Item& item = items[i++];
      // It may read what the groups before it wrote, and it answers by
      // itself: only once those are durable.
      WaitSynced(shard);
      const auto started = std::chrono::steady_clock::now();
      Busy(shard, true);
      try {
        item.job(storage);
      } catch (const std::exception& e) {
        // Jobs report their own failures; this only keeps the worker alive.
        spdlog::error("storage: job failed: {}", e.what());
        jobsFailed_.fetch_add(1);
      }
      Busy(shard, false);
      std::lock_guard lock(metricsMutex_);
      jobSeconds_.Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      continue;
    }

    // The next run of grouped requests and saves, up to one batch.
    struct Slot {
      Item* item;
      Done done;  // set once the request ran
    };
    std::vector<Slot> group;
    while (i < items.size() && items[i].kind != Kind::kAlone && group.size() < options_.maxBatch)
      group.push_back({&items[i++], nullptr});

    std::size_t saves = 0;
    std::size_t requests = 0;
    bool committed = true;
    // Why it failed, for the answers: the database out of reach or not.
    Outcome failure = Outcome::kFailed;
    const auto started = std::chrono::steady_clock::now();
    // Statistics saves wait and go together in one SaveStatsOfKnown (one
    // statement on PostgreSQL, sent with the commit), until a request that might read them: one
    // with the key of a waiting save, or without a key. Requests of other
    // keys keep no order with them, as across shards.
    std::vector<Slot*> waiting;
    std::unordered_set<std::string> waitingUsers;
    // What the saves of a batch stored: filled by the commit at the latest
    // (Storage::SaveStatsOfKnown), read by their answers after it.
    std::vector<std::shared_ptr<std::vector<char>>> batchesSaved;
    auto saveWaiting = [&] {
      if (waiting.empty())
        return;
      std::vector<std::pair<std::string, PlayerStats>> batch;
      batch.reserve(waiting.size());
      for (Slot* slot : waiting)
        batch.emplace_back(slot->item->user, slot->item->stats);
      auto saved = std::make_shared<std::vector<char>>(waiting.size(), 0);
      batchesSaved.push_back(saved);
      try {
        storage.SaveStatsOfKnown(batch, *saved);  // each part of its own, or none needed
      } catch (const std::exception& e) {
        spdlog::error("storage: saving the statistics of {} players failed: {}", batch.size(),
                      e.what());
        saved->assign(waiting.size(), 0);
      }
      for (std::size_t k = 0; k < waiting.size(); ++k) {
        Slot& slot = *waiting[k];
        slot.done = [done = std::move(slot.item->saveDone), saved, k,
                     user = slot.item->user](Outcome o) {
          const bool ok = (*saved)[k] != 0;
          if (!ok && o == Outcome::kCommitted)
            spdlog::error("storage: the statistics of {} were not saved: no such player", user);
          if (done)
            done(!ok && o == Outcome::kCommitted ? Outcome::kFailed : o);
        };
      }
      waiting.clear();
      waitingUsers.clear();
    };
    bool deferred = false;
    if (shard.deferSync) {
      try {
        deferred = storage.DeferSync(true);
      } catch (const std::exception& e) {
        spdlog::error("storage: cannot defer the sync of a commit: {}", e.what());
      }
    }
    Busy(shard, true);
    try {
      storage.InTransaction([&] {
        // The statistics the group's loads want and the devices its sign-ins
        // look up, each read in one go.
        std::vector<std::string> loads, devices;
        std::unordered_set<std::string> seen, seenDevices;
        for (const Slot& slot : group) {
          const Item& item = *slot.item;
          if (item.kind != Kind::kGrouped || late(item))
            continue;
          if (!item.loadsStatsOf.empty() && seen.insert(item.loadsStatsOf).second)
            loads.push_back(item.loadsStatsOf);
          if (!item.findsDevice.empty() && seenDevices.insert(item.findsDevice).second)
            devices.push_back(item.findsDevice);
        }
        if (!loads.empty())
          storage.PrefetchStats(loads);
        if (!devices.empty())
          storage.PrefetchDevices(devices);
        for (Slot& slot : group) {
          Item& item = *slot.item;
          if (late(item))
            continue;
          if (item.kind == Kind::kSave) {
            waiting.push_back(&slot);
            waitingUsers.insert(item.user);
            continue;
          }
          if (!waiting.empty() && (item.key.empty() || waitingUsers.count(item.key) != 0))
            saveWaiting();
          try {
            slot.done = item.grouped(storage);
            ++requests;
          } catch (const std::exception& e) {
            spdlog::error("storage: request failed: {}", e.what());
            jobsFailed_.fetch_add(1);
            slot.done = item.notRun ? std::move(item.notRun) : Done{};
          }
          if (!slot.done)
            slot.done = [](Outcome) {};
        }
        saveWaiting();
      });
    } catch (const StorageError& e) {
      CommitFailed(group.size(), e.what());
      committed = false;
      if (e.code() == StorageError::Code::kUnavailable)
        failure = Outcome::kUnavailable;
    } catch (const std::exception& e) {
      CommitFailed(group.size(), e.what());
      committed = false;
    }
    Busy(shard, false);
    if (committed)
      CommitMade();
    if (deferred) {
      // Whatever else uses this storage commits synced again.
      try {
        storage.DeferSync(false);
      } catch (const std::exception& e) {
        spdlog::error("storage: cannot sync commits again: {}", e.what());
        shard.deferSync = false;
      }
    }
    {
      std::lock_guard lock(metricsMutex_);
      commitSeconds_.Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    if (!committed)
      commitsFailed_.fetch_add(1);
    if (committed) {
      for (const auto& saved : batchesSaved)
        saves += static_cast<std::size_t>(std::count(saved->begin(), saved->end(), 1));
      commits_.fetch_add(1);
      savesCommitted_.fetch_add(saves);
      requestsCommitted_.fetch_add(requests);
    }
    Answering answering;
    std::vector<Done> answers;
    answers.reserve(group.size());
    for (Slot& slot : group) {
      if (slot.done) {
        answers.push_back(std::move(slot.done));
        continue;
      }
      // Never ran: it waited too long, or the transaction could not begin.
      Item& item = *slot.item;
      const Outcome why = late(item) ? Outcome::kTimedOut : failure;
      if (why == Outcome::kTimedOut)
        timedOut_.fetch_add(1);
      NotRun(item, why);
    }
    if (committed && deferred) {
      AnswerWhenSynced(shard, std::move(answers));
    } else {
      const Outcome outcome = committed ? Outcome::kCommitted : failure;
      for (Done& done : answers)
        done(outcome);
    }
  }
  return items.size();
}

// A database that is away fails every commit, many a second: the first
// failure is logged, then one line every few seconds says how many more.
void StorageWorker::CommitFailed(std::size_t requests, const char* why) {
  constexpr auto kEvery = std::chrono::seconds(5);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(logMutex_);
  ++failedInARow_;
  if (loggedFailureAt_ && now - *loggedFailureAt_ < kEvery) {
    ++unlogged_;
    return;
  }
  if (unlogged_ > 0)
    spdlog::error(
        "storage: a commit of {} requests failed ({} more failed since the last such "
        "line): {}",
        requests, unlogged_, why);
  else
    spdlog::error("storage: a commit of {} requests failed: {}", requests, why);
  unlogged_ = 0;
  loggedFailureAt_ = now;
}

void StorageWorker::CommitMade() {
  std::lock_guard lock(logMutex_);
  if (failedInARow_ == 0)
    return;
  spdlog::info("storage: commits go through again, after {} failed", failedInARow_);
  failedInARow_ = 0;
  unlogged_ = 0;
  loggedFailureAt_.reset();
}

void StorageWorker::NotRun(Item& item, Outcome why) {
  if (item.kind == Kind::kSave) {
    if (item.saveDone)
      item.saveDone(why);
  } else if (item.notRun) {
    item.notRun(why);
  }
}

void StorageWorker::Busy(Shard& shard, bool busy) {
  std::lock_guard lock(shard.mutex);
  shard.busy = busy;
  if (busy)
    shard.busySince = options_.clock();
}

bool StorageWorker::SyncNow(Shard& shard) {
  const auto started = std::chrono::steady_clock::now();
  bool ok = true;
  try {
    if (options_.beforeSync)
      options_.beforeSync();
    shard.storage->SyncCommitted();
    syncs_.fetch_add(1);
  } catch (const std::exception& e) {
    // Committed but not known to be on disk: the devices are told it failed.
    spdlog::error("storage: syncing commits to disk failed: {}", e.what());
    syncsFailed_.fetch_add(1);
    ok = false;
  }
  std::lock_guard lock(metricsMutex_);
  syncSeconds_.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return ok;
}

void StorageWorker::AnswerWhenSynced(Shard& shard, std::vector<Done> answers) {
  if (!shard.syncer.joinable()) {
    const Outcome outcome = SyncNow(shard) ? Outcome::kCommitted : Outcome::kFailed;
    for (Done& done : answers)
      done(outcome);
    return;
  }
  // Marked before the group is handed over, so that the syncer's "nothing
  // left" always comes after it and the mark never outlives the sync.
  {
    std::lock_guard lock(shard.mutex);
    shard.syncPending = true;
  }
  {
    std::lock_guard lock(shard.syncMutex);
    shard.unsynced.push_back(std::move(answers));
  }
  shard.syncWake.notify_one();
}

void StorageWorker::WaitSynced(Shard& shard) {
  std::unique_lock lock(shard.syncMutex);
  shard.syncedWake.wait(lock, [&] { return shard.unsynced.empty() && !shard.syncing; });
}

void StorageWorker::SyncLoop(Shard& shard) {
  std::unique_lock lock(shard.syncMutex);
  for (;;) {
    shard.syncWake.wait(lock, [&] { return shard.syncStop || !shard.unsynced.empty(); });
    if (shard.unsynced.empty())
      return;  // stopping, and nothing left to sync
    // One sync for every group committed since the last one began.
    std::vector<std::vector<Done>> groups;
    groups.swap(shard.unsynced);
    shard.syncing = true;
    lock.unlock();
    const Outcome outcome = SyncNow(shard) ? Outcome::kCommitted : Outcome::kFailed;
    {
      Answering answering;
      for (auto& answers : groups)
        for (Done& done : answers)
          done(outcome);
      groups.clear();
    }
    lock.lock();
    shard.syncing = false;
    shard.syncedWake.notify_all();
    if (shard.unsynced.empty()) {
      std::lock_guard queueLock(shard.mutex);
      shard.syncPending = false;
      shard.wake.notify_one();
    }
  }
}

void StorageWorker::Loop(Shard& shard) {
  if (options_.overlapSync && shard.storage->DeferSync(false)) {
    shard.deferSync = true;
    shard.syncer = std::thread([this, &shard] { SyncLoop(shard); });
  }
  // While a sync runs, the next group waits for it unless this many wait, or
  // the first of them has waited overlapAfter.
  const std::size_t overlapAt = std::max<std::size_t>(1, options_.maxBatch / 2);
  for (;;) {
    std::deque<Item> items;
    {
      std::unique_lock lock(shard.mutex);
      for (;;) {
        if (stopping_.load())
          break;
        if (!shard.queue.empty()) {
          if (!shard.syncPending || shard.queue.size() >= overlapAt)
            break;
          const auto waited = options_.clock() - shard.queue.front().queuedAt;
          if (waited >= options_.overlapAfter)
            break;
          shard.wake.wait_for(lock, options_.overlapAfter - waited);
        } else {
          shard.wake.wait(lock);
        }
      }
      if (shard.queue.empty() && stopping_.load())
        return;
      // One call's worth at a time (a request that runs alone, or one
      // group): the rest stays in the queue, where the watchdog can answer
      // what waits too long behind a call that hangs.
      if (shard.queue.front().kind == Kind::kAlone) {
        items.push_back(std::move(shard.queue.front()));
        shard.queue.pop_front();
      } else {
        while (!shard.queue.empty() && shard.queue.front().kind != Kind::kAlone &&
               items.size() < options_.maxBatch) {
          items.push_back(std::move(shard.queue.front()));
          shard.queue.pop_front();
        }
      }
    }
    RunBatch(shard, items);
  }
}

std::size_t StorageWorker::Watch() {
  const auto now = options_.clock();
  std::size_t answered = 0;
  for (auto& shard : shards_) {
    std::vector<Item> late;
    {
      std::lock_guard lock(shard->mutex);
      if (!shard->busy)
        continue;  // the shard takes its queue at once and refuses the late itself
      // A request that runs alone answers for itself; it stays.
      auto isLate = [&](const Item& item) {
        return item.kind != Kind::kAlone && now - item.queuedAt > options_.queueTimeout;
      };
      if (std::any_of(shard->queue.begin(), shard->queue.end(), isLate)) {
        std::deque<Item> kept;
        for (Item& item : shard->queue)
          (isLate(item) ? late.emplace_back() : kept.emplace_back()) = std::move(item);
        shard->queue.swap(kept);
      }
      if (options_.callTimeout.count() > 0 && now - shard->busySince > options_.callTimeout) {
        // Under the shard's lock, so that the call broken off is the one that
        // ran too long and not the next. A call that hangs again (a retry)
        // is broken off again after as long.
        shard->busySince = now;
        interrupted_.fetch_add(1);
        spdlog::warn("storage: a call has run for over {} ms; breaking it off",
                     options_.callTimeout.count());
        shard->storage->Interrupt();
      }
    }
    Answering answering;
    for (Item& item : late) {
      timedOut_.fetch_add(1);
      NotRun(item, Outcome::kTimedOut);
      ++answered;
    }
  }
  return answered;
}

void StorageWorker::WatchLoop() {
  std::unique_lock lock(watchMutex_);
  while (!watchStop_) {
    watchWake_.wait_for(lock, options_.watchEvery, [&] { return watchStop_; });
    lock.unlock();
    Watch();
    lock.lock();
  }
}

void StorageWorker::Stop() {
  for (auto& shard : shards_) {
    {
      std::lock_guard lock(shard->mutex);
      stopping_.store(true);
    }
    shard->wake.notify_all();
  }
  for (auto& shard : shards_) {
    if (shard->thread.joinable())
      shard->thread.join();
    // Every group committed is answered before the storage can go.
    {
      std::lock_guard lock(shard->syncMutex);
      shard->syncStop = true;
    }
    shard->syncWake.notify_all();
    if (shard->syncer.joinable())
      shard->syncer.join();
  }
  // Last: a shard stuck in a call at stop is broken off by it too.
  {
    std::lock_guard lock(watchMutex_);
    watchStop_ = true;
  }
  watchWake_.notify_all();
  if (watchdog_.joinable())
    watchdog_.join();
}

double StorageWorker::GroupSeconds() const {
  std::lock_guard lock(metricsMutex_);
  return commitSeconds_.Sum();
}

double StorageWorker::SyncSeconds() const {
  std::lock_guard lock(metricsMutex_);
  return syncSeconds_.Sum();
}

std::size_t StorageWorker::SyncsOver(double seconds) const {
  std::lock_guard lock(metricsMutex_);
  const auto& bounds = syncSeconds_.Bounds();
  const auto& counts = syncSeconds_.Counts();
  std::size_t over = 0;
  // Bucket i holds what fell between bounds[i - 1] and bounds[i].
  for (std::size_t i = 1; i < counts.size(); ++i)
    if (bounds[i - 1] >= seconds)
      over += counts[i];
  return over;
}

void StorageWorker::CollectMetrics(MetricsText& out) const {
  std::size_t queued = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    queued += shard->queue.size();
  }
  out.Gauge("qv_storage_queue_length", "storage requests and saves waiting", {},
            static_cast<double>(queued));
  out.Gauge("qv_storage_connections", "storage connections, one thread each", {},
            static_cast<double>(shards_.size()));
  out.Counter("qv_storage_commits_total", "group commits", {{"result", "ok"}},
              static_cast<double>(commits_.load()));
  out.Counter("qv_storage_commits_total", "group commits", {{"result", "failed"}},
              static_cast<double>(commitsFailed_.load()));
  out.Counter("qv_storage_requests_committed_total", "requests carried by group commits", {},
              static_cast<double>(requestsCommitted_.load()));
  out.Counter("qv_storage_saves_committed_total", "statistics saves carried by group commits", {},
              static_cast<double>(savesCommitted_.load()));
  out.Counter("qv_storage_timed_out_total", "requests that waited past the queue limit", {},
              static_cast<double>(timedOut_.load()));
  out.Counter("qv_storage_interrupted_total", "storage calls broken off after the call limit", {},
              static_cast<double>(interrupted_.load()));
  out.Counter("qv_storage_jobs_failed_total", "storage requests that threw", {},
              static_cast<double>(jobsFailed_.load()));
  out.Counter("qv_storage_syncs_total", "disk syncs made apart from their commits",
              {{"result", "ok"}}, static_cast<double>(syncs_.load()));
  out.Counter("qv_storage_syncs_total", "disk syncs made apart from their commits",
              {{"result", "failed"}}, static_cast<double>(syncsFailed_.load()));
  std::lock_guard lock(metricsMutex_);
  out.Histo("qv_storage_commit_seconds", "one group commit, from its first request to its commit",
            {}, commitSeconds_);
  out.Histo("qv_storage_job_seconds", "one storage request that runs alone", {}, jobSeconds_);
  out.Histo("qv_storage_sync_seconds", "one disk sync made apart from its commits", {},
            syncSeconds_);
}

}  // namespace qv::server
