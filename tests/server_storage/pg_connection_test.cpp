// What only a database server shows: its connection can go away under us.

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <atomic>
#include <chrono>
#include <thread>

#include "qv/server/storage/storage.h"
#include "server_storage/test_databases.h"

// libpq leaks one result inside the client library when its connection is
// cut; the leak is theirs, not ours, and only on this path.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpq.so\n";
}

namespace qv::server {
namespace {

TEST(PgConnection, ACutConnectionIsOpenedAgainWithoutLosingTheCall) {
  const auto server = testing_db::PgDatabase::ServerConnection();
  if (!server)
    GTEST_SKIP() << "no PostgreSQL server for the tests";
  testing_db::PgDatabase db(*server);
  auto store = db.Open();
  store->Migrate();
  const Account a = store->CreateAccount("Layla", false);

  // As a server restart or a failover would: the server ends our session.
  {
    pqxx::connection admin(db.connection());
    pqxx::nontransaction w(admin);
    const auto cut = w.exec_params(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
        db.schema());
    ASSERT_EQ(cut.size(), 1u);
  }

  store->SaveStats(a.userId, PlayerStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(store->LoadStats(a.userId), (PlayerStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A server that stops answering (frozen, or a lock that is never let go)
// holds a call for as long as it likes; Interrupt from another thread ends
// the wait at once, and the next call opens a connection of its own.
TEST(PgConnection, AHangingCallIsBrokenOffByInterruptAndTheNextCallConnectsAgain) {
  const auto server = testing_db::PgDatabase::ServerConnection();
  if (!server)
    GTEST_SKIP() << "no PostgreSQL server for the tests";
  testing_db::PgDatabase db(*server);
  auto store = db.Open();
  store->Migrate();

  pqxx::connection admin(db.connection());
  auto lock = std::make_unique<pqxx::work>(admin);
  lock->exec("LOCK TABLE " + db.schema() + ".accounts IN ACCESS EXCLUSIVE MODE");

  std::atomic<bool> blocked{false};
  std::thread watcher([&] {
    // The call is seen waiting for the lock, then broken off.
    pqxx::connection look(db.connection());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      pqxx::nontransaction w(look);
      const auto r = w.exec_params(
          "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1"
          " AND wait_event_type = 'Lock'",
          db.schema());
      if (r[0][0].as<int>() > 0) {
        blocked = true;
        break;
      }
    }
    store->Interrupt();
  });
  try {
    store->CreateAccount("Layla", false);
    ADD_FAILURE() << "the call went through a held lock";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.code(), StorageError::Code::kUnavailable) << e.what();
  }
  watcher.join();
  EXPECT_TRUE(blocked) << "the call never waited for the lock";
  lock.reset();  // rolls back: the lock goes

  const Account a = store->CreateAccount("Layla", false);
  EXPECT_EQ(store->FindAccount(a.userId)->displayName, "Layla");
  store->Interrupt();  // with no call running: nothing to break, the next call reconnects
  EXPECT_TRUE(store->FindAccount(a.userId).has_value());
}

TEST(PgConnection, AnUnreachableServerFailsWithoutShowingThePassword) {
  // Port 1 on loopback: nothing listens there, so the refusal is immediate.
  try {
    OpenStorage("host=127.0.0.1 port=1 dbname=qv user=qv password=s3cret connect_timeout=2");
    ADD_FAILURE() << "connected to nothing";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.code(), StorageError::Code::kUnavailable);
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qv::server
