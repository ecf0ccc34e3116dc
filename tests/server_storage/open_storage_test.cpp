/*
 * Checks that connection strings are stripped of passwords before they are logged, and that empty
 * ones are refused.
 */
#include <gtest/gtest.h>

#include "qv/server/storage/storage.h"

namespace qv::server {
namespace {

// The rows cover quoted values with spaces and escaped quotes, URL passwords that contain ':' or
// '@' (the last '@' ends them), and a passfile key that must stay.
TEST(RedactConnection, HidesEveryPasswordAndKeepsTheRest) {
  struct Case {
    const char* connection;
    const char* logged;
  };
  const Case cases[] = {
      {"host=db password=s3cret dbname=qv", "host=db password=*** dbname=qv"},
      {"password = 's3 cr\\'et' host=db", "password = *** host=db"},
      {"host=db password=s3cret", "host=db password=***"},
      {"host=db passfile=/etc/pgpass", "host=db passfile=/etc/pgpass"},
      {"postgresql://qv:s3cret@db:5432/qv", "postgresql://qv:***@db:5432/qv"},
      {"postgres://qv:s3:cr@et@db/qv", "postgres://qv:***@db/qv"},
      {"postgresql://db/qv?user=qv&password=s3cret&sslmode=require",
       "postgresql://db/qv?user=qv&password=***&sslmode=require"},
      {"postgresql://qv@db/qv", "postgresql://qv@db/qv"},
      {"data/quorvela.db", "data/quorvela.db"},
  };
  for (const Case& c : cases) {
    const std::string logged = RedactConnection(c.connection);
    EXPECT_EQ(logged, c.logged) << c.connection;
    // Each password in the table contains "s3" and nothing else does, so this also catches an
    // expected text that leaks; new rows should keep to that.
    EXPECT_EQ(logged.find("s3"), std::string::npos) << logged;
  }
}

TEST(OpenStorage, RefusesAnEmptyConnection) {
  for (const char* connection : {"", "sqlite:"}) {
    EXPECT_THROW(OpenStorage(connection), StorageError) << connection;
  }
}

}  // namespace
}  // namespace qv::server
