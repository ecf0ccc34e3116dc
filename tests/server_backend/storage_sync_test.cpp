// The storage worker on its own threads with SQLite, whose commits are synced
// to disk apart: a group's answers wait for the sync that covers its commit,
// the next group runs meanwhile, and a request that runs alone waits until
// everything before it is durable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/server/backend/storage_worker.h"
#include "qv/server/storage/storage.h"

namespace qv::test {
namespace {

using server::Storage;
using server::StorageWorker;
using Outcome = StorageWorker::Outcome;
constexpr auto kDeadline = std::chrono::seconds(20);

// Holds the syncer at the start of a sync until released; can fail syncs.
struct SyncGate {
  std::mutex mutex;
  bool hold = false;
  bool fail = false;
  int entered = 0;
  std::promise<void> heldPromise;
  std::promise<void> releasePromise;
  std::shared_future<void> release;

  std::once_flag released;

  SyncGate() : release(releasePromise.get_future().share()) {}
  void Release() {
    std::call_once(released, [&] { releasePromise.set_value(); });
  }
  void operator()() {
    bool wait = false;
    {
      std::lock_guard lock(mutex);
      ++entered;
      if (fail)
        throw std::runtime_error("disk went away");
      if (hold) {
        hold = false;
        wait = true;
        heldPromise.set_value();
      }
    }
    if (wait)
      release.wait();
  }
};

class StorageSync : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_storage_sync_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    storage_ = server::OpenStorage("sqlite:" + (dir_ / "sync.db").string());
    storage_->Migrate();
    server::StorageWorkerOptions o;
    // A group starts during a sync once half a batch waits: one request.
    o.maxBatch = 2;
    o.beforeSync = [gate = gate_] { (*gate)(); };
    worker_ = std::make_unique<StorageWorker>(std::vector<Storage*>{storage_.get()},
                                              /*threaded=*/true, o);
  }
  void TearDown() override {
    gate_->Release();  // a failed test must not leave the syncer held
    worker_.reset();
    storage_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A sign-up's account as one grouped request; its outcome and id.
  struct Request {
    std::promise<std::string> ran;  // the account made, once the request ran
    std::promise<Outcome> answered;
  };
  std::shared_ptr<Request> CreateAccount(const std::string& name) {
    auto r = std::make_shared<Request>();
    worker_->SubmitGrouped(
        name,
        [r, name](Storage& s) -> StorageWorker::Done {
          std::string id;
          s.InTransaction([&] { id = s.CreateAccount(name, false).userId; });
          r->ran.set_value(id);
          return [r](Outcome o) { r->answered.set_value(o); };
        },
        [r](Outcome o) { r->answered.set_value(o); });
    return r;
  }

  std::shared_ptr<SyncGate> gate_ = std::make_shared<SyncGate>();
  std::filesystem::path dir_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<StorageWorker> worker_;
};

TEST_F(StorageSync, TheNextGroupRunsWhileTheLastSyncsAndNothingIsAnsweredBeforeItsSync) {
  gate_->hold = true;
  auto held = gate_->heldPromise.get_future();
  auto first = CreateAccount("First");
  auto firstAnswer = first->answered.get_future().share();
  ASSERT_EQ(held.wait_for(kDeadline), std::future_status::ready);  // its sync is held

  // The storage thread is free: the next group runs and commits meanwhile.
  auto second = CreateAccount("Second");
  auto secondRan = second->ran.get_future();
  ASSERT_EQ(secondRan.wait_for(kDeadline), std::future_status::ready);
  const std::string secondId = secondRan.get();

  // A request that runs alone waits for every group before it to be durable.
  std::atomic<bool> aloneRan{false};
  std::promise<bool> aloneSawFirstAnswered;
  auto aloneResult = aloneSawFirstAnswered.get_future();
  worker_->Submit("", [&, firstSeen = firstAnswer](Storage& s) {
    aloneRan = true;
    aloneSawFirstAnswered.set_value(firstSeen.wait_for(std::chrono::seconds(0)) ==
                                        std::future_status::ready &&
                                    s.FindAccount(secondId).has_value());
  });

  EXPECT_EQ(firstAnswer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(aloneRan.load());

  gate_->Release();
  ASSERT_EQ(firstAnswer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(firstAnswer.get(), Outcome::kCommitted);
  auto secondAnswer = second->answered.get_future();
  ASSERT_EQ(secondAnswer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(secondAnswer.get(), Outcome::kCommitted);
  ASSERT_EQ(aloneResult.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(aloneResult.get());
  EXPECT_GE(worker_->Syncs(), 1u);
  EXPECT_EQ(worker_->Commits(), 2u);
}

TEST_F(StorageSync, AFailedSyncFailsItsGroupsAndTheNextSyncServesAgain) {
  gate_->fail = true;
  auto lost = CreateAccount("Lost");
  auto lostAnswer = lost->answered.get_future();
  ASSERT_EQ(lostAnswer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(lostAnswer.get(), Outcome::kFailed);

  {
    std::lock_guard lock(gate_->mutex);
    gate_->fail = false;
  }
  auto kept = CreateAccount("Kept");
  auto keptAnswer = kept->answered.get_future();
  ASSERT_EQ(keptAnswer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(keptAnswer.get(), Outcome::kCommitted);
  std::string keptId = kept->ran.get_future().get();
  worker_->Stop();
  EXPECT_TRUE(storage_->FindAccount(keptId).has_value());
}

// Large batches (half of one never waits here), on a clock the test moves: a
// slow sync holds the next group only until its first request has waited
// overlapAfter, then that group runs and commits while the sync goes on.
TEST_F(StorageSync, DuringASlowSyncTheNextGroupRunsOnceItsFirstRequestHasWaitedLongEnough) {
  worker_.reset();
  auto nowNs = std::make_shared<std::atomic<int64_t>>(0);
  server::StorageWorkerOptions o;
  o.maxBatch = 256;
  o.overlapAfter = std::chrono::milliseconds(5);
  o.clock = [nowNs] {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nowNs->load()));
  };
  o.beforeSync = [gate = gate_] { (*gate)(); };
  worker_ = std::make_unique<StorageWorker>(std::vector<Storage*>{storage_.get()},
                                            /*threaded=*/true, o);

  gate_->hold = true;
  auto held = gate_->heldPromise.get_future();
  auto first = CreateAccount("First");
  auto firstAnswer = first->answered.get_future();
  ASSERT_EQ(held.wait_for(kDeadline), std::future_status::ready);

  auto second = CreateAccount("Second");
  auto secondRan = second->ran.get_future();
  nowNs->fetch_add(std::chrono::nanoseconds(std::chrono::milliseconds(6)).count());
  ASSERT_EQ(secondRan.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(firstAnswer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gate_->Release();
  ASSERT_EQ(firstAnswer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(firstAnswer.get(), Outcome::kCommitted);
  auto secondAnswer = second->answered.get_future();
  ASSERT_EQ(secondAnswer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(secondAnswer.get(), Outcome::kCommitted);
  EXPECT_EQ(worker_->Commits(), 2u);
}

// Requests queued in a row wake their storage thread once, through the
// hand-over of the thread that queued them (the server's network thread,
// once it has read what else waits); when that thread declines, the shard
// wakes at once.
TEST_F(StorageSync, RequestsQueuedInARowWakeTheirShardOnceThroughTheHandOver) {
  std::mutex mutex;
  std::vector<std::function<void()>> wakes;
  bool take = true;
  server::StorageWorkerOptions o;
  o.deferWake = [&](std::function<void()> wake) {
    std::lock_guard lock(mutex);
    if (!take)
      return false;
    wakes.push_back(std::move(wake));
    return true;
  };
  worker_.reset();
  worker_ = std::make_unique<StorageWorker>(std::vector<Storage*>{storage_.get()},
                                            /*threaded=*/true, o);
  std::vector<std::future<Outcome>> answers;
  for (int i = 0; i < 3; ++i)
    answers.push_back(CreateAccount("Queued" + std::to_string(i))->answered.get_future());
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(wakes.size(), 1u);
    wake = wakes.front();
    take = false;
  }
  wake();
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(a.get(), Outcome::kCommitted);
  }
  auto declined = CreateAccount("Declined")->answered.get_future();
  ASSERT_EQ(declined.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(declined.get(), Outcome::kCommitted);
  std::lock_guard lock(mutex);
  EXPECT_EQ(wakes.size(), 1u);
}

// Stopping answers every group committed, after its sync.
TEST_F(StorageSync, StopAnswersEveryCommittedGroup) {
  std::vector<std::future<Outcome>> answers;
  for (int i = 0; i < 50; ++i)
    answers.push_back(CreateAccount("Guest" + std::to_string(i))->answered.get_future());
  worker_->Stop();
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(a.get(), Outcome::kCommitted);
  }
  EXPECT_GE(worker_->Syncs(), 1u);
}

}  // namespace
}  // namespace qv::test
