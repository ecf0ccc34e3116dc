// What only a database server shows: its connection can go away under us.

#include <gtest/gtest.h>

#include <pqxx/pqxx>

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

TEST(PgConnection, AnUnreachableServerFailsWithoutShowingThePassword) {
  // Port 1 on loopback: nothing listens there, so the refusal is immediate.
  try {
    OpenStorage("host=127.0.0.1 port=1 dbname=qv user=qv password=s3cret connect_timeout=2");
    ADD_FAILURE() << "connected to nothing";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.code(), StorageError::Code::kFailure);
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qv::server
