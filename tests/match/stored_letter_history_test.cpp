// Letter history kept in storage: what one round's script records, the next
// round's script (on any relay) reads; the relay's thread never waits on it.
#include "qv/server/match/stored_letter_history.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

namespace qv::server {
namespace {

// Storage is a real SQLite file, while the jobs that would run on another thread wait in jobs_
// until a test runs them. That makes the moment between asking and reading visible.
class StoredLetterHistoryTest : public ::testing::Test {
 protected:
  StoredLetterHistoryTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-letters-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run under the same name may have left, so every test starts with an
    // empty database.
    std::filesystem::remove_all(dir_);
    storage_ = OpenStorage("sqlite:" + (dir_ / "q.db").string());
    storage_->Migrate();
    a_ = storage_->CreateAccount("A", false).userId;
    b_ = storage_->CreateAccount("B", false).userId;
  }
  ~StoredLetterHistoryTest() override {
    // Closes the database before its directory goes; some platforms refuse to delete an open file.
    storage_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<StoredLetterHistory> Make() {
    return std::make_shared<StoredLetterHistory>(
        [this](std::function<void(Storage&)> job) { jobs_.push_back(std::move(job)); });
  }
  void RunJobs() {
    while (!jobs_.empty()) {
      // Taken out of the queue before it runs, so a job may queue another without disturbing this
      // one.
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      job(*storage_);
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<Storage> storage_;
  std::deque<std::function<void(Storage&)>> jobs_;
  std::string a_, b_;
};

TEST_F(StoredLetterHistoryTest, TheNextRoundSeesTheLettersOfTheRoundsBefore) {
  auto roundA = Make();
  roundA->Forget(a_);
  roundA->Forget(b_);
  roundA->Record(a_, 0, 3);
  roundA->Record(b_, 1, 7);
  EXPECT_EQ(roundA->Played(a_, 0), std::set<int>{3}) << "served from memory at once";
  EXPECT_TRUE(storage_->LoadPlayedLetters(a_).empty()) << "nothing written on the caller's thread";
  RunJobs();
  roundA.reset();

  // A fresh object with empty memory, as on another relay: what it knows can only come from
  // storage.
  auto roundB = Make();
  roundB->Load({a_, b_});
  EXPECT_TRUE(roundB->Played(a_, 0).empty()) << "not read yet";
  RunJobs();
  EXPECT_EQ(roundB->Played(a_, 0), std::set<int>{3});
  EXPECT_TRUE(roundB->Played(a_, 1).empty());
  EXPECT_EQ(roundB->Played(b_, 1), std::set<int>{7});
  roundB->Record(a_, 0, 11);
  RunJobs();
  // 3 from the first round and 11 from this one: a write adds to the stored set and does not
  // replace it.
  EXPECT_EQ(storage_->LoadPlayedLetters(a_), (std::map<int, std::set<int>>{{0, {3, 11}}}));
}

TEST_F(StoredLetterHistoryTest, APlayerForgottenBeforeTheReadStaysForgotten) {
  storage_->RecordLetter(a_, 0, 5);
  storage_->RecordLetter(b_, 0, 6);
  auto history = Make();
  history->Load({a_, b_});
  // When the queued read runs, storage still holds a's letter 5, because the deletion comes after
  // it. The result must be dropped for a, yet kept for b.
  history->Forget(a_);  // a new match for a, queued after the read
  RunJobs();
  EXPECT_TRUE(history->Played(a_, 0).empty());
  EXPECT_EQ(history->Played(b_, 0), std::set<int>{6});
  EXPECT_TRUE(storage_->LoadPlayedLetters(a_).empty());
}

TEST_F(StoredLetterHistoryTest, AReadThatOutlivesItsMatchAndAFailingWriteAreHarmless) {
  auto history = Make();
  history->Load({a_});
  history->Record("no-such-player", 0, 1);  // storage refuses it; logged, not thrown
  // Both jobs are still queued when their history goes away, so they must not rely on it being
  // there.
  history.reset();
  RunJobs();
  EXPECT_TRUE(storage_->LoadPlayedLetters(a_).empty());
}

}  // namespace
}  // namespace qv::server
