// What only a database server shows: its connection can go away under us.

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <pqxx/pqxx>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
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

// What this process has sent to the database server at `port`, in TCP
// segments with data: each round trip sends its statements in one go, a few
// hundred bytes, so one segment on loopback.
uint64_t SegmentsSentTo(int port) {
  uint64_t sent = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr)
    return 0;
  while (const dirent* e = ::readdir(fds)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.ss_family != AF_INET ||
        ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) != port)
      continue;
    tcp_info info{};
    socklen_t infoLen = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0)
      sent += info.tcpi_data_segs_out;
  }
  ::closedir(fds);
  return sent;
}

// The round trips of the two groups the backend runs most, as its storage
// worker runs them (what the group reads ahead, then each request as a part
// of its own): a known device signing in again, and statistics loaded and
// saved. Each is one round trip for BEGIN and what is read ahead, and one
// for what it writes with its COMMIT.
TEST(PgConnection, AKnownDeviceSignsInAndAGroupOfEventsCommitsInTwoRoundTrips) {
  const auto server = testing_db::PgDatabase::ServerConnection();
  if (!server)
    GTEST_SKIP() << "no PostgreSQL server for the tests";
  std::smatch port;
  ASSERT_TRUE(std::regex_search(*server, port, std::regex("port=([0-9]+)")));
  testing_db::PgDatabase db(*server);
  auto store = db.Open();
  store->Migrate();
  const Account a = store->CreateDeviceAccount("Layla", "device-a", "hash-a", {"t-0", "", 1, 2});
  const std::string b = store->CreateAccount("Omar", false).userId;
  store->SaveStats(a.userId, PlayerStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Every statement used below prepared once, as on a connection that has
  // served a while.
  auto signIn = [&](const char* token) {
    store->InTransaction([&] {
      store->PrefetchDevices({"device-a"});
      store->InTransaction([&] {
        const auto device = store->FindDevice("device-a");
        ASSERT_TRUE(device.has_value());
        const auto account = store->FindAccount(device->first);
        ASSERT_TRUE(account.has_value());
        store->SaveSession({token, account->userId, 1, 2});
      });
    });
  };
  auto events = [&](int32_t n) {
    std::vector<char> saved;
    store->InTransaction([&] {
      store->PrefetchStats({a.userId, b});
      store->InTransaction([&] { EXPECT_TRUE(store->LoadStats(a.userId).has_value()); });
      store->InTransaction([&] { EXPECT_EQ(store->LoadStats(b).has_value(), n > 1); });
      store->SaveStatsOfKnown({{a.userId, PlayerStats{n, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                               {b, PlayerStats{n, 1, 0, 0, 0, 0, 0, 0, 0, 0}}},
                              saved);
    });
    EXPECT_EQ(saved, (std::vector<char>{1, 1}));
  };
  signIn("t-1");
  events(1);

  const int pgPort = std::stoi(port[1]);
  uint64_t before = SegmentsSentTo(pgPort);
  signIn("t-2");
  EXPECT_EQ(SegmentsSentTo(pgPort) - before, 2u) << "round trips of a known device's sign-in";
  before = SegmentsSentTo(pgPort);
  events(2);
  EXPECT_EQ(SegmentsSentTo(pgPort) - before, 2u) << "round trips of a group of events";

  EXPECT_EQ(store->FindSession("t-2")->userId, a.userId);
  EXPECT_EQ(store->LoadStats(b)->gamePlayed, 2);
}

}  // namespace
}  // namespace qv::server
