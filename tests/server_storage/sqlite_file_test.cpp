// What only the SQLite file shows: its journal and how it meets a file written
// by a newer server.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "qv/server/storage/storage.h"
#include "server_storage/test_databases.h"

namespace qv::server {
namespace {

// Runs SQL on the file through a connection of its own, as a second process would.
std::string QueryOne(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    } else {
      EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

TEST(SqliteFile, IsCreatedInItsFolderPrivateWithAWriteAheadJournal) {
  testing_db::SqliteDatabase db;
  auto store = db.Open();
  store->Migrate();
  EXPECT_EQ(QueryOne(db.path(), "PRAGMA journal_mode"), "wal");
  namespace fs = std::filesystem;
  for (const std::string& file : {db.path(), db.path() + "-wal"}) {
    const auto others = fs::perms::group_all | fs::perms::others_all;
    EXPECT_EQ(fs::status(file).permissions() & others, fs::perms::none) << file;
  }
  // A second connection sees what the first committed, without a close.
  const Account a = store->CreateAccount("Layla", false);
  EXPECT_EQ(QueryOne(db.path(), "SELECT display_name FROM accounts"), "Layla");
  EXPECT_EQ(store->FindAccount(a.userId)->displayName, "Layla");
}

TEST(SqliteFile, ANewerSchemaIsRefusedAndLeftAlone) {
  testing_db::SqliteDatabase db;
  db.Open()->Migrate();
  QueryOne(db.path(), "INSERT INTO schema_version (version, applied_at_ms) VALUES (999, 0)");
  auto store = db.Open();
  try {
    store->Migrate();
    ADD_FAILURE() << "migrated a database from a newer server";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.code(), StorageError::Code::kSchema) << e.what();
  }
  EXPECT_EQ(store->SchemaVersion(), 999);
}

// Steps are numbered by feature and can land after a higher one was applied:
// a step missing below the highest still runs.
TEST(SqliteFile, AStepMissingBelowTheHighestAppliedStillRuns) {
  testing_db::SqliteDatabase db;
  db.Open()->Migrate();
  QueryOne(db.path(), "DROP TABLE player_stats");
  QueryOne(db.path(), "DELETE FROM schema_version WHERE version = 3");
  auto store = db.Open();
  store->Migrate();
  const Account a = store->CreateAccount("Omar", false);
  store->SaveStats(a.userId, PlayerStats{});
  EXPECT_TRUE(store->LoadStats(a.userId).has_value());
  EXPECT_EQ(QueryOne(db.path(), "SELECT count(*) FROM schema_version WHERE version = 3"), "1");
}

TEST(SqliteFile, AFileThatIsNotADatabaseFailsToOpenWithoutACrash) {
  testing_db::SqliteDatabase db;
  db.Open().reset();  // creates the folders
  QueryOne(db.path(), "PRAGMA user_version");
  FILE* f = fopen(db.path().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("this is not a database, just some words long enough to fill a header page", f);
  fclose(f);
  try {
    auto store = db.Open();
    store->Migrate();
    ADD_FAILURE() << "opened a file that is not a database";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.code(), StorageError::Code::kFailure) << e.what();
  }
}

}  // namespace
}  // namespace qv::server
