#include "tests/server_storage/test_databases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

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

}  // namespace qv::server::testing_db
