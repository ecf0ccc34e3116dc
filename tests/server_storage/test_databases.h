#pragma once
// Fresh, empty databases for the storage suite, one per test, so that tests
// run side by side (ctest -j) without seeing each other's rows.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "qv/server/storage/storage.h"

namespace qv::server::testing_db {

class Database {
 public:
  virtual ~Database() = default;
  // Opens the storage on this database; again after a close, as a restart.
  virtual std::unique_ptr<Storage> Open() = 0;
};

struct Backend {
  std::string name;
  // nullptr when this kind of database is not reachable from here.
  std::function<std::unique_ptr<Database>()> make;
};

// A file in a folder of its own under the system's temporary folder, two
// folders deep so that opening has to create them; removed afterwards.
class SqliteDatabase : public Database {
 public:
  SqliteDatabase();
  ~SqliteDatabase() override;
  std::unique_ptr<Storage> Open() override;
  const std::string& path() const { return path_; }

 private:
  std::string root_;
  std::string path_;
};

// A schema of its own in the test server's database, dropped afterwards. The
// server is named by QV_PG_URL (a connection string) or, when the test
// fixture started one, by the file QV_PG_URL_FILE points to.
class PgDatabase : public Database {
 public:
  explicit PgDatabase(std::string connection);
  ~PgDatabase() override;
  std::unique_ptr<Storage> Open() override;

  const std::string& connection() const { return connection_; }
  // Also the application name of the storage's connections.
  const std::string& schema() const { return schema_; }

  // The test server's connection string, or nothing when none is configured.
  static std::optional<std::string> ServerConnection();

 private:
  std::string connection_;
  std::string schema_;
};

inline void PrintTo(const Backend& backend, std::ostream* os) {
  *os << backend.name;
}

Backend SqliteBackend();
Backend PgBackend();

}  // namespace qv::server::testing_db
