#include "server_storage/test_databases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>

#include "qv/server/storage/storage_common.h"

namespace qv::server::testing_db {

namespace fs = std::filesystem;

SqliteDatabase::SqliteDatabase() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->name()) : std::string("db");
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  }
  root_ = (fs::temp_directory_path() / ("qv_storage_" + std::to_string(getpid()) + "_" +
                                        std::to_string(counter++) + "_" + name))
              .string();
  fs::remove_all(root_);
  path_ = (fs::path(root_) / "data" / "server" / "quorvela.db").string();
}

SqliteDatabase::~SqliteDatabase() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::unique_ptr<Storage> SqliteDatabase::Open() {
  return OpenStorage("sqlite:" + path_);
}

Backend SqliteBackend() {
  return {"SQLite", [] { return std::make_unique<SqliteDatabase>(); }};
}

std::optional<std::string> PgDatabase::ServerConnection() {
  if (const char* url = std::getenv("QV_PG_URL"); url != nullptr && *url != '\0')
    return url;
  const char* file = std::getenv("QV_PG_URL_FILE");
  if (file == nullptr || *file == '\0')
    return std::nullopt;
  std::ifstream in(file);
  std::string connection;
  std::getline(in, connection);
  if (connection.empty()) {
    ADD_FAILURE() << "QV_PG_URL_FILE names " << file << ", which holds no connection string";
    return std::nullopt;
  }
  return connection;
}

PgDatabase::PgDatabase(std::string connection)
    : connection_(std::move(connection)), schema_("qv_test_" + detail::NewUserId()) {
  pqxx::connection admin(connection_);
  pqxx::nontransaction w(admin);
  w.exec("CREATE SCHEMA " + w.quote_name(schema_));
}

PgDatabase::~PgDatabase() {
  try {
    pqxx::connection admin(connection_);
    pqxx::nontransaction w(admin);
    w.exec("DROP SCHEMA IF EXISTS " + w.quote_name(schema_) + " CASCADE");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not drop " << schema_ << ": " << e.what();
  }
}

// The schema name is ours (random hex), so it needs no quoting in options.
// It names the storage's connections too, so a test can find and cut them.
std::unique_ptr<Storage> PgDatabase::Open() {
  return OpenStorage(connection_ + " application_name=" + schema_ +
                     " options='-csearch_path=" + schema_ + "'");
}

Backend PgBackend() {
  return {"PostgreSQL", []() -> std::unique_ptr<Database> {
            const auto connection = PgDatabase::ServerConnection();
            if (!connection)
              return nullptr;
            return std::make_unique<PgDatabase>(*connection);
          }};
}

}  // namespace qv::server::testing_db
