// One suite, run against every storage implementation: the backend must not
// be able to tell them apart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "qv/server/storage/storage.h"
#include "server_storage/test_databases.h"

namespace qv::server {
namespace {

using Code = StorageError::Code;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

#define EXPECT_STORAGE_ERROR(statement, expectedCode)                   \
  do {                                                                  \
    try {                                                               \
      statement;                                                        \
      ADD_FAILURE() << #statement " did not throw";                     \
    } catch (const StorageError& e) {                                   \
      EXPECT_EQ(e.code(), expectedCode) << #statement ": " << e.what(); \
    }                                                                   \
  } while (false)

class StorageSuite : public ::testing::TestWithParam<testing_db::Backend> {
 protected:
  void SetUp() override {
    db_ = GetParam().make();
    if (db_ == nullptr)
      GTEST_SKIP() << GetParam().name << " is not available here";
    store_ = db_->Open();
    store_->Migrate();
  }

  // Closes the storage and opens the same database again, as a restart does.
  Storage& Reopen() {
    store_.reset();
    store_ = db_->Open();
    return *store_;
  }

  Storage& store() { return *store_; }

  std::unique_ptr<testing_db::Database> db_;
  std::unique_ptr<Storage> store_;
};

TEST_P(StorageSuite, AccountsAreFoundByIdAndBotsByTheirName) {
  const Account guest = store().CreateAccount("Layla", false);
  const Account bot = store().CreateAccount("botA01", true);
  // A person may call themselves like a bot; the bot still answers to its name.
  store().CreateAccount("botA01", false);

  const auto found = store().FindAccount(guest.userId);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->userId, guest.userId);
  EXPECT_EQ(found->displayName, "Layla");
  EXPECT_FALSE(found->isBot);
  EXPECT_EQ(found->createdAtMs, guest.createdAtMs);
  EXPECT_GT(guest.createdAtMs, 0);

  const auto byName = store().FindAccountByName("botA01");
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(byName->userId, bot.userId);
  EXPECT_TRUE(byName->isBot);

  EXPECT_FALSE(store().FindAccount("0123456789abcdef0123").has_value());
  EXPECT_FALSE(store().FindAccountByName("botA02").has_value());
}

TEST_P(StorageSuite, BotNamesAreUniqueAmongBotsButGuestsMayShareANames) {
  const Account first = store().CreateAccount("botC03", true);
  EXPECT_STORAGE_ERROR(store().CreateAccount("botC03", true), Code::kConflict);
  const Account guestA = store().CreateAccount("Guest", false);
  const Account guestB = store().CreateAccount("Guest", false);
  EXPECT_NE(guestA.userId, guestB.userId);

  const Account other = store().CreateAccount("botC04", true);
  EXPECT_STORAGE_ERROR(store().SetDisplayName(other.userId, "botC03"), Code::kConflict);
  EXPECT_EQ(store().FindAccount(other.userId)->displayName, "botC04");
  EXPECT_EQ(store().FindAccountByName("botC03")->userId, first.userId);
}

// An id begins with its creation time, so that accounts made one after
// another are appended to the indexes keyed by their ids.
TEST_P(StorageSuite, UserIdsAreDistinctUrlSafeHexInTheOrderTheyWereMade) {
  const std::regex kId("[0-9a-f]{20}");
  std::set<std::string> ids;
  std::string last;
  for (int i = 0; i < 200; ++i) {
    const Account a = store().CreateAccount("Guest", false);
    const std::string& id = a.userId;
    ASSERT_TRUE(std::regex_match(id, kId)) << id;
    const int64_t madeAtMs = std::stoll(id.substr(0, 11), nullptr, 16);
    EXPECT_GE(madeAtMs, a.createdAtMs) << id;
    EXPECT_LT(madeAtMs, a.createdAtMs + 60'000) << id;
    // Later ids sort later, unless made in the same millisecond.
    if (!last.empty() && last.substr(0, 11) != id.substr(0, 11)) {
      EXPECT_LT(last, id);
    }
    last = id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST_P(StorageSuite, DisplayNameChangesAndUnknownUsersAreRefused) {
  const Account a = store().CreateAccount("Guest", false);
  store().SetDisplayName(a.userId, "Omar");
  EXPECT_EQ(store().FindAccount(a.userId)->displayName, "Omar");
  EXPECT_EQ(store().FindAccountByName("Omar")->userId, a.userId);
  EXPECT_FALSE(store().FindAccountByName("Guest").has_value());
  EXPECT_STORAGE_ERROR(store().SetDisplayName("nobody", "Omar"), Code::kNotFound);
}

TEST_P(StorageSuite, DeviceIsBoundToOneAccountAndRebindingMovesIt) {
  const Account a = store().CreateAccount("A", false);
  const Account b = store().CreateAccount("B", false);
  EXPECT_FALSE(store().FindDevice("device-1").has_value());

  store().BindDevice("device-1", "hash-1", a.userId);
  EXPECT_EQ(store().FindDevice("device-1"), std::make_pair(a.userId, std::string("hash-1")));

  store().BindDevice("device-1", "hash-2", b.userId);
  EXPECT_EQ(store().FindDevice("device-1"), std::make_pair(b.userId, std::string("hash-2")));
  EXPECT_FALSE(store().FindDevice("device-2").has_value());

  EXPECT_STORAGE_ERROR(store().BindDevice("device-3", "hash", "nobody"), Code::kNotFound);
  EXPECT_FALSE(store().FindDevice("device-3").has_value());
}

TEST_P(StorageSuite, ExternalIdBelongsToOneAccountPerProvider) {
  const Account a = store().CreateAccount("A", false);
  const Account b = store().CreateAccount("B", false);
  store().SetExternalId(a.userId, "FB", "1001");
  // The same number at another provider is another identity.
  store().SetExternalId(b.userId, "GP", "1001");

  EXPECT_EQ(store().FindAccountByExternalId("FB", "1001")->userId, a.userId);
  EXPECT_EQ(store().FindAccountByExternalId("GP", "1001")->userId, b.userId);
  EXPECT_FALSE(store().FindAccountByExternalId("FB", "1002").has_value());
  EXPECT_THAT(store().FindAccount(a.userId)->externalIds, UnorderedElementsAre(Pair("FB", "1001")));

  // Taken by another account: refused, and the owner keeps it.
  EXPECT_STORAGE_ERROR(store().SetExternalId(b.userId, "FB", "1001"), Code::kConflict);
  EXPECT_EQ(store().FindAccountByExternalId("FB", "1001")->userId, a.userId);
  EXPECT_THAT(store().FindAccount(b.userId)->externalIds, UnorderedElementsAre(Pair("GP", "1001")));

  // Setting it again replaces the account's id at that provider.
  store().SetExternalId(a.userId, "FB", "2002");
  EXPECT_FALSE(store().FindAccountByExternalId("FB", "1001").has_value());
  EXPECT_EQ(store().FindAccountByExternalId("FB", "2002")->userId, a.userId);
  store().SetExternalId(a.userId, "FB", "2002");
  EXPECT_THAT(store().FindAccount(a.userId)->externalIds, UnorderedElementsAre(Pair("FB", "2002")));

  EXPECT_STORAGE_ERROR(store().SetExternalId("nobody", "FB", "3003"), Code::kNotFound);
}

TEST_P(StorageSuite, SessionsAreFoundDeletedAndPurgedWhenExpired) {
  const Account a = store().CreateAccount("A", false);
  const SessionRecord early{"hash-early", a.userId, 10, 100};
  const SessionRecord onTime{"hash-now", a.userId, 10, 200};
  const SessionRecord late{"hash-late", a.userId, 10, 300};
  for (const auto& s : {early, onTime, late})
    store().SaveSession(s);

  const auto found = store().FindSession("hash-late");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->tokenHash, late.tokenHash);
  EXPECT_EQ(found->userId, late.userId);
  EXPECT_EQ(found->createdAtMs, late.createdAtMs);
  EXPECT_EQ(found->expiresAtMs, late.expiresAtMs);

  // A session whose expiry is now has run out.
  store().DeleteExpiredSessions(200);
  EXPECT_FALSE(store().FindSession("hash-early").has_value());
  EXPECT_FALSE(store().FindSession("hash-now").has_value());
  EXPECT_TRUE(store().FindSession("hash-late").has_value());

  store().DeleteSession("hash-late");
  EXPECT_FALSE(store().FindSession("hash-late").has_value());
  store().DeleteSession("hash-late");  // forgetting twice is harmless

  EXPECT_STORAGE_ERROR(store().SaveSession({"hash-x", "nobody", 1, 2}), Code::kNotFound);
}

// Ten different numbers, so that two swapped columns show.
PlayerStats Numbered(int32_t base) {
  return {base + 1, base + 2, base + 3, base + 4, base + 5,
          base + 6, base + 7, base + 8, base + 9, base + 10};
}

TEST_P(StorageSuite, StatsAreAbsentUntilSavedThenComeBackAsSaved) {
  const Account a = store().CreateAccount("A", false);
  EXPECT_FALSE(store().LoadStats(a.userId).has_value());

  store().SaveStats(a.userId, Numbered(100));
  EXPECT_EQ(store().LoadStats(a.userId), Numbered(100));

  const PlayerStats extremes{INT32_MAX, INT32_MIN, 0, -1, 1, 2, 3, 4, 5, 6};
  store().SaveStats(a.userId, extremes);
  EXPECT_EQ(store().LoadStats(a.userId), extremes);

  EXPECT_STORAGE_ERROR(store().SaveStats("nobody", Numbered(0)), Code::kNotFound);
}

TEST_P(StorageSuite, BatchSavesAllOrNone) {
  const Account a = store().CreateAccount("A", false);
  const Account b = store().CreateAccount("B", false);
  const Account c = store().CreateAccount("C", false);
  store().SaveStats(c.userId, Numbered(900));

  // The last entry of a player wins, as if saved one after another.
  store().SaveStatsBatch(
      {{a.userId, Numbered(100)}, {b.userId, Numbered(200)}, {a.userId, Numbered(300)}});
  EXPECT_EQ(store().LoadStats(a.userId), Numbered(300));
  EXPECT_EQ(store().LoadStats(b.userId), Numbered(200));

  for (const char* unknown : {"nobody", "a \"quoted\\\" id,{x}"}) {
    SCOPED_TRACE(unknown);
    EXPECT_STORAGE_ERROR(store().SaveStatsBatch({{c.userId, Numbered(1)}, {unknown, Numbered(2)}}),
                         Code::kNotFound);
  }
  EXPECT_EQ(store().LoadStats(c.userId), Numbered(900));

  store().SaveStatsBatch({});
}

// Group commit: many requests in one transaction, each a part that fails
// alone, and a call that fails inside (a taken name) leaves the rest usable.
TEST_P(StorageSuite, PartsOfATransactionRollBackAloneAndCommitTogether) {
  store().CreateAccount("botC01", true);
  std::string kept, undone, afterConflict;
  store().InTransaction([&] {
    kept = store().CreateAccount("Kept", false).userId;
    // A part that only read and failed takes nothing with it.
    EXPECT_THROW(store().InTransaction([&] {
      EXPECT_TRUE(store().FindAccount(kept).has_value());
      throw std::runtime_error("the request failed after reading");
    }),
                 std::runtime_error);
    EXPECT_THROW(store().InTransaction([&] {
      undone = store().CreateAccount("Undone", false).userId;
      store().BindDevice("device-undone", "hash", undone);
      throw std::runtime_error("the request failed half-way");
    }),
                 std::runtime_error);
    store().InTransaction([&] {
      EXPECT_STORAGE_ERROR(store().CreateAccount("botC01", true), Code::kConflict);
      afterConflict = store().CreateAccount("After", false).userId;
      store().SaveStats(afterConflict, Numbered(7));
    });
    // What the transaction wrote so far is visible inside it.
    EXPECT_EQ(store().LoadStats(afterConflict), Numbered(7));
  });

  Reopen();
  EXPECT_TRUE(store().FindAccount(kept).has_value());
  EXPECT_FALSE(store().FindAccount(undone).has_value());
  EXPECT_FALSE(store().FindDevice("device-undone").has_value());
  EXPECT_EQ(store().LoadStats(afterConflict), Numbered(7));

  // The whole transaction failing keeps nothing of it.
  std::string lost;
  EXPECT_THROW(store().InTransaction([&] {
    lost = store().CreateAccount("Lost", false).userId;
    store().SaveStats("nobody", Numbered(1));
  }),
               StorageError);
  EXPECT_FALSE(store().FindAccount(lost).has_value());
  // And the storage goes on working after it.
  store().InTransaction([&] { store().SaveStats(kept, Numbered(3)); });
  EXPECT_EQ(store().LoadStats(kept), Numbered(3));
}

// Parts that end hand their savepoint's release on to the next statement: a
// part that fails later must still undo exactly its own writes, those of
// its own inner parts that ended first included, and nothing of the parts
// before it.
TEST_P(StorageSuite, APartFailingAfterItsInnerPartsEndedUndoesThemAndNothingBefore) {
  std::string kept, innerOfFailed, failed, after;
  store().InTransaction([&] {
    store().InTransaction([&] { kept = store().CreateAccount("Kept", false).userId; });
    EXPECT_THROW(store().InTransaction([&] {
      failed = store().CreateAccount("Failed", false).userId;
      store().InTransaction([&] { innerOfFailed = store().CreateAccount("Inner", false).userId; });
      store().InTransaction([&] { store().SaveStats(innerOfFailed, Numbered(4)); });
      throw std::runtime_error("the request failed after its inner parts ended");
    }),
                 std::runtime_error);
    // A refusal right after: the part that refused keeps the others usable.
    EXPECT_STORAGE_ERROR(store().InTransaction([&] { store().SaveStats("nobody", Numbered(1)); }),
                         Code::kNotFound);
    store().InTransaction([&] {
      after = store().CreateAccount("After", false).userId;
      store().SaveStats(kept, Numbered(5));
    });
  });
  Reopen();
  EXPECT_TRUE(store().FindAccount(kept).has_value());
  EXPECT_EQ(store().LoadStats(kept), Numbered(5));
  EXPECT_TRUE(store().FindAccount(after).has_value());
  EXPECT_FALSE(store().FindAccount(innerOfFailed).has_value());
  EXPECT_FALSE(store().LoadStats(innerOfFailed).has_value());
  EXPECT_FALSE(store().FindAccount(failed).has_value());
}

// A new device's sign-in: the account, its device and its session, whole or
// not at all, also as a part undone with the request it belongs to.
TEST_P(StorageSuite, ADeviceAccountIsWrittenWithItsDeviceAndSessionOrNotAtAll) {
  const Account a =
      store().CreateDeviceAccount("Dev", "device-a", "hash-a", {"token-a", "", 1000, 2000});
  EXPECT_EQ(a.displayName, "Dev");
  EXPECT_FALSE(a.isBot);
  EXPECT_EQ(store().FindAccount(a.userId)->displayName, "Dev");
  EXPECT_EQ(store().FindDevice("device-a"), std::make_pair(a.userId, std::string("hash-a")));
  const auto session = store().FindSession("token-a");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->userId, a.userId);
  EXPECT_EQ(session->expiresAtMs, 2000);

  std::string undone;
  store().InTransaction([&] {
    EXPECT_THROW(store().InTransaction([&] {
      undone =
          store().CreateDeviceAccount("Undone", "device-b", "hash-b", {"token-b", "", 1, 2}).userId;
      throw std::runtime_error("the sign-in failed after writing");
    }),
                 std::runtime_error);
    // A known device is moved to the new account, as BindDevice does.
    const Account c =
        store().CreateDeviceAccount("Moved", "device-a", "hash-c", {"token-c", "", 1, 2});
    EXPECT_EQ(store().FindDevice("device-a"), std::make_pair(c.userId, std::string("hash-c")));
  });
  Reopen();
  EXPECT_FALSE(store().FindAccount(undone).has_value());
  EXPECT_FALSE(store().FindDevice("device-b").has_value());
  EXPECT_FALSE(store().FindSession("token-b").has_value());
  EXPECT_EQ(store().FindDevice("device-a")->second, "hash-c");
  EXPECT_STORAGE_ERROR(store().CreateDeviceAccount(std::string("Bad\0name", 8), "device-d",
                                                   "hash-d", {"token-d", "", 1, 2}),
                       Code::kInvalid);
}

// Statistics read ahead for a group's loads answer those loads, absent ones
// too, and never outlive a write to them, a part undone or the transaction.
TEST_P(StorageSuite, StatsReadAheadAnswerLoadsUntilWrittenAndOnlyInTheirTransaction) {
  const std::string a = store().CreateAccount("A", false).userId;
  const std::string b = store().CreateAccount("B", false).userId;
  store().SaveStats(a, Numbered(10));
  store().InTransaction([&] {
    store().PrefetchStats({a, b, "nobody"});
    EXPECT_EQ(store().LoadStats(a), Numbered(10));
    EXPECT_FALSE(store().LoadStats(b).has_value());
    EXPECT_FALSE(store().LoadStats("nobody").has_value());
    store().SaveStatsBatch({{b, Numbered(20)}, {a, Numbered(11)}});
    EXPECT_EQ(store().LoadStats(a), Numbered(11));
    EXPECT_EQ(store().LoadStats(b), Numbered(20));
    store().PrefetchStats({a, b});
    EXPECT_THROW(store().InTransaction([&] {
      store().SaveStats(a, Numbered(12));
      throw std::runtime_error("the request failed after saving");
    }),
                 std::runtime_error);
    EXPECT_EQ(store().LoadStats(a), Numbered(11));
  });
  // What was read ahead went with its transaction.
  store().SaveStats(a, Numbered(13));
  store().InTransaction([&] { EXPECT_EQ(store().LoadStats(a), Numbered(13)); });
  // Outside a transaction there is nothing to read ahead for.
  store().PrefetchStats({a});
  store().SaveStats(a, Numbered(14));
  EXPECT_EQ(store().LoadStats(a), Numbered(14));
}

// The same for the devices a group of sign-ins looks up: read ahead, unknown
// ones too, they answer until bound again, and go with their transaction
// (another connection's binding is seen afterwards).
TEST_P(StorageSuite, DevicesReadAheadAnswerLookupsUntilBoundAgainAndOnlyInTheirTransaction) {
  const std::string a = store().CreateAccount("A", false).userId;
  const std::string b = store().CreateAccount("B", false).userId;
  store().BindDevice("device-a", "hash-a", a);
  auto bound = [](const std::string& user, const char* hash) {
    return std::make_optional(std::make_pair(user, std::string(hash)));
  };
  std::string fresh;
  store().InTransaction([&] {
    store().PrefetchDevices({"device-a", "device-new"});
    EXPECT_EQ(store().FindDevice("device-a"), bound(a, "hash-a"));
    EXPECT_FALSE(store().FindDevice("device-new").has_value());
    store().BindDevice("device-a", "hash-b", b);
    EXPECT_EQ(store().FindDevice("device-a"), bound(b, "hash-b"));
    fresh =
        store().CreateDeviceAccount("New", "device-new", "hash-n", {"token-n", "", 1, 2}).userId;
    EXPECT_EQ(store().FindDevice("device-new"), bound(fresh, "hash-n"));
    store().PrefetchDevices({"device-a"});
    EXPECT_THROW(store().InTransaction([&] {
      store().BindDevice("device-a", "hash-a", a);
      throw std::runtime_error("the sign-in failed after binding");
    }),
                 std::runtime_error);
    EXPECT_EQ(store().FindDevice("device-a"), bound(b, "hash-b"));
  });
  EXPECT_EQ(store().FindDevice("device-new"), bound(fresh, "hash-n"));
  store().InTransaction([&] { store().PrefetchDevices({"device-a"}); });
  db_->Open()->BindDevice("device-a", "hash-c", a);
  store().InTransaction([&] { EXPECT_EQ(store().FindDevice("device-a"), bound(a, "hash-c")); });
}

// Writes a storage may hold back for the commit's round trip (a session of an
// account read in the transaction, a batch of statistics): seen by what
// comes after them in the transaction, kept by its commit, and undone with
// the part they were made in, whether that part had reached the database
// yet or not, or with the whole transaction.
TEST_P(StorageSuite, WritesHeldForTheCommitAreSeenInsideAndGoWithTheirPartOrTransaction) {
  const std::string a = store().CreateAccount("A", false).userId;
  const std::string b = store().CreateAccount("B", false).userId;
  store().BindDevice("device-a", "hash-a", a);
  store().SetExternalId(a, "social", "ext-a");
  const Account before = *store().FindAccount(a);
  auto session = [&](const char* token) { return SessionRecord{token, a, 1, 2}; };
  std::vector<char> saved;
  store().InTransaction([&] {
    store().PrefetchDevices({"device-a"});
    const auto read = store().FindAccount(a);  // read with its device
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->displayName, before.displayName);
    EXPECT_EQ(read->externalIds, before.externalIds);
    EXPECT_EQ(read->createdAtMs, before.createdAtMs);
    EXPECT_THROW(store().InTransaction([&] {
      store().SaveSession(session("token-undone"));
      throw std::runtime_error("the sign-in failed after its session");
    }),
                 std::runtime_error);
    store().InTransaction([&] { store().SaveSession(session("token-kept")); });
    store().SaveStatsOfKnown(
        {{a, Numbered(1)}, {"nobody", Numbered(2)}, {b, Numbered(3)}, {a, Numbered(4)}}, saved);
    // Read after them in the same transaction.
    EXPECT_EQ(store().FindSession("token-kept")->userId, a);
    EXPECT_EQ(store().LoadStats(a), Numbered(4));
    // A part that had written before holding one back undoes both.
    EXPECT_THROW(store().InTransaction([&] {
      store().SaveStats(b, Numbered(30));
      store().SaveSession(session("token-undone-2"));
      throw std::runtime_error("failed after a write and a held one");
    }),
                 std::runtime_error);
    // An inner part's held write goes with the outer part undone.
    EXPECT_THROW(store().InTransaction([&] {
      store().InTransaction([&] { store().SaveSession(session("token-undone-3")); });
      throw std::runtime_error("failed after its inner part");
    }),
                 std::runtime_error);
    // A name changed in the transaction is what it reads next.
    store().SetDisplayName(a, "A2");
    EXPECT_EQ(store().FindAccount(a)->displayName, "A2");
  });
  EXPECT_EQ(saved, (std::vector<char>{1, 0, 1, 1}));

  EXPECT_THROW(store().InTransaction([&] {
    ASSERT_TRUE(store().FindAccount(a).has_value());
    store().SaveSession(session("token-lost"));
    store().SaveStatsOfKnown({{a, Numbered(9)}}, saved);
    throw std::runtime_error("the whole transaction failed");
  }),
               std::runtime_error);

  Reopen();
  EXPECT_TRUE(store().FindSession("token-kept").has_value());
  for (const char* token : {"token-undone", "token-undone-2", "token-undone-3", "token-lost"})
    EXPECT_FALSE(store().FindSession(token).has_value()) << token;
  EXPECT_EQ(store().LoadStats(a), Numbered(4));
  EXPECT_EQ(store().LoadStats(b), Numbered(3));
  EXPECT_EQ(store().FindAccount(a)->displayName, "A2");
  // Outside a transaction too.
  store().SaveStatsOfKnown({{"nobody", Numbered(5)}, {b, Numbered(6)}}, saved);
  EXPECT_EQ(saved, (std::vector<char>{0, 1}));
  EXPECT_EQ(store().LoadStats(b), Numbered(6));
}

// A transaction is one whatever its first statement: a read, a write, or
// nothing at all.
TEST_P(StorageSuite, ATransactionIsWholeWhateverItBeginsWith) {
  const std::string a = store().CreateAccount("A", false).userId;
  std::string lost;
  EXPECT_THROW(store().InTransaction([&] {
    EXPECT_TRUE(store().FindAccount(a).has_value());
    lost = store().CreateAccount("Lost", false).userId;
    store().SaveStats(a, Numbered(1));
    throw std::runtime_error("failed after reading and writing");
  }),
               std::runtime_error);
  EXPECT_FALSE(store().FindAccount(lost).has_value());
  EXPECT_FALSE(store().LoadStats(a).has_value());
  store().InTransaction([] {});
  EXPECT_THROW(store().InTransaction([] { throw std::runtime_error("failed at once"); }),
               std::runtime_error);
  // Read first, then written, inside and outside a part: all of it kept.
  store().InTransaction([&] {
    store().PrefetchStats({a});
    EXPECT_FALSE(store().LoadStats(a).has_value());
    store().InTransaction([&] { store().SaveStats(a, Numbered(2)); });
    store().SaveStats(a, Numbered(3));
  });
  EXPECT_EQ(store().LoadStats(a), Numbered(3));
}

TEST_P(StorageSuite, PlayedLettersAreKeptPerPlayerAndLanguageUntilForgotten) {
  const Account a = store().CreateAccount("A", false);
  const Account b = store().CreateAccount("B", true);
  EXPECT_TRUE(store().LoadPlayedLetters(a.userId).empty());
  store().RecordLetter(a.userId, 0, 4);
  store().RecordLetter(a.userId, 0, 4);  // the same letter twice is one
  store().RecordLetter(a.userId, 0, 17);
  store().RecordLetter(a.userId, 1, 4);
  store().RecordLetter(b.userId, 0, 9);
  EXPECT_EQ(store().LoadPlayedLetters(a.userId),
            (std::map<int, std::set<int>>{{0, {4, 17}}, {1, {4}}}));
  store().ForgetLetters(a.userId);
  EXPECT_TRUE(store().LoadPlayedLetters(a.userId).empty());
  EXPECT_EQ(store().LoadPlayedLetters(b.userId), (std::map<int, std::set<int>>{{0, {9}}}));
  EXPECT_STORAGE_ERROR(store().RecordLetter("nobody", 0, 1), Code::kNotFound);
}

TEST_P(StorageSuite, WordUploadsCountEachAccountOncePerWord) {
  const Account a = store().CreateAccount("A", false);
  const Account b = store().CreateAccount("B", false);
  auto upload = [](const std::string& user, const std::string& word, int up, int down) {
    return WordUpload{0, "Animal", "L", word, "lion", up, down, user, 1000};
  };
  // A uploads Lion twice (the later votes count), B once, and one comes
  // from nobody signed in.
  auto tallies =
      store().AddWordUploads({upload(a.userId, "Lion", 1, 1), upload("", "lion", 5, 0),
                              upload(a.userId, "lion", 3, 0), upload(b.userId, "LION", 2, 1)});
  ASSERT_EQ(tallies.size(), 1u);
  EXPECT_EQ(tallies[0].accounts, 2);
  EXPECT_EQ(tallies[0].upVotes, 5);
  EXPECT_EQ(tallies[0].downVotes, 1);
  EXPECT_EQ(tallies[0].word, "LION");
  // Every upload is kept as sent, anonymous ones too.
  const auto all = store().ListWordUploads(100);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], upload("", "lion", 5, 0));
  EXPECT_EQ(all[3].word, "LION");
  // Arabic text and another letter are other words.
  auto other =
      store().AddWordUploads({WordUpload{1, "Animal", "أ", "أسد", "أسد", 4, 0, a.userId, 2},
                              WordUpload{0, "Animal", "M", "Lion", "lion", 4, 0, a.userId, 2}});
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].accounts, 1);
  EXPECT_EQ(other[1].accounts, 1);
  EXPECT_EQ(store().ListWordUploads(100)[4].word, "أسد");
  // An unknown account stores nothing of the batch.
  EXPECT_STORAGE_ERROR(store().AddWordUploads({upload("0123456789abcdef0123", "Lion", 1, 0)}),
                       Code::kNotFound);
  EXPECT_EQ(store().ListWordUploads(100).size(), 6u);
  EXPECT_STORAGE_ERROR(store().AddWordUploads({upload(a.userId, std::string("Li\0on", 5), 1, 0)}),
                       Code::kInvalid);
}

TEST_P(StorageSuite, LearnedWordsAreKeptOnceAndARemovedOneStaysRemoved) {
  LearnedWord lion{0, "Animal", "L", "lion", "Lion", 5};
  EXPECT_TRUE(store().LearnWord(lion));
  EXPECT_FALSE(store().LearnWord(lion)) << "already learned";
  EXPECT_TRUE(store().LearnWord({1, "Animal", "أ", "أسد", "أسد", 6}));
  auto learned = Reopen().ListLearnedWords();
  ASSERT_EQ(learned.size(), 2u);
  EXPECT_EQ(learned[0].word, "Lion");
  EXPECT_EQ(learned[1].letter, "أ");
  EXPECT_TRUE(store().RemoveLearnedWord(0, "Animal", "L", "lion"));
  EXPECT_FALSE(store().RemoveLearnedWord(0, "Animal", "L", "lion"));
  EXPECT_FALSE(store().LearnWord(lion)) << "an operator's removal holds";
  ASSERT_EQ(store().ListLearnedWords().size(), 1u);
}

TEST_P(StorageSuite, MigrateIsIdempotentAndDataOutlivesARestart) {
  const int version = store().SchemaVersion();
  EXPECT_GT(version, 0);
  store().Migrate();
  EXPECT_EQ(store().SchemaVersion(), version);

  const Account a = store().CreateAccount("botB05", true);
  store().SetExternalId(a.userId, "FB", "77");
  store().BindDevice("device-1", "hash-1", a.userId);
  store().SaveSession({"hash-s", a.userId, 1, 2});
  store().SaveStats(a.userId, Numbered(40));

  Storage& again = Reopen();
  EXPECT_EQ(again.SchemaVersion(), version);
  again.Migrate();
  EXPECT_EQ(again.SchemaVersion(), version);
  EXPECT_EQ(again.FindAccountByName("botB05")->userId, a.userId);
  EXPECT_EQ(again.FindAccountByExternalId("FB", "77")->userId, a.userId);
  EXPECT_EQ(again.FindDevice("device-1")->first, a.userId);
  EXPECT_TRUE(again.FindSession("hash-s").has_value());
  EXPECT_EQ(again.LoadStats(a.userId), Numbered(40));
}

TEST_P(StorageSuite, ChallengesKeepTheirPlayersAndStatesAcrossARestart) {
  const Account host = store().CreateAccount("Host", false);
  const Account one = store().CreateAccount("One", false);
  const Account two = store().CreateAccount("Two", false);
  ChallengeRecord c{"c1",
                    "RT_Challenge",
                    host.userId,
                    "Arabic",
                    6,
                    6,
                    10,
                    20,
                    70,
                    "RUNNING",
                    {{two.userId, "INVITED"}, {one.userId, "INVITED"}}};
  store().CreateChallenge(c);
  EXPECT_STORAGE_ERROR(store().CreateChallenge(c), Code::kConflict);
  ChallengeRecord ghost = c;
  ghost.challengeId = "c2";
  ghost.players.push_back({"no-such-user", "INVITED"});
  EXPECT_STORAGE_ERROR(store().CreateChallenge(ghost), Code::kNotFound);
  EXPECT_FALSE(store().FindChallenge("c2").has_value());  // nothing of it was kept

  store().SetChallengePlayerState("c1", one.userId, "ACCEPTED");
  EXPECT_STORAGE_ERROR(store().SetChallengePlayerState("c1", host.userId, "ACCEPTED"),
                       Code::kNotFound);
  EXPECT_STORAGE_ERROR(store().SetChallengeState("nope", "EXPIRED"), Code::kNotFound);

  Storage& again = Reopen();
  c.players[1].state = "ACCEPTED";
  EXPECT_EQ(again.FindChallenge("c1"), c);  // players in invitation order
  ASSERT_EQ(again.ChallengesInState("RUNNING").size(), 1u);
  again.SetChallengeState("c1", "EXPIRED");
  EXPECT_TRUE(again.ChallengesInState("RUNNING").empty());
  EXPECT_EQ(again.ChallengesInState("EXPIRED").at(0).players, c.players);

  // Ended challenges are purged by their end time; running ones never.
  ChallengeRecord running = c;
  running.challengeId = "c3";
  running.state = "RUNNING";
  again.CreateChallenge(running);
  again.DeleteChallengesEndedBefore(71);
  EXPECT_FALSE(again.FindChallenge("c1").has_value());
  EXPECT_TRUE(again.FindChallenge("c3").has_value());
}

TEST_P(StorageSuite, PushIdsArePerDeviceMoveBetweenAccountsAndAreCapped) {
  const Account a = store().CreateAccount("A", false);
  const Account b = store().CreateAccount("B", false);
  store().SavePushDevice({a.userId, "phone", "tok-1", "FCM", 1}, 3);
  store().SavePushDevice({a.userId, "phone", "tok-2", "FCM", 2}, 3);  // a new id replaces the old
  store().SavePushDevice({a.userId, "tablet", "tok-3", "FCM", 3}, 3);
  EXPECT_EQ(store().PushDevicesOf(a.userId),
            (std::vector<PushDevice>{{a.userId, "tablet", "tok-3", "FCM", 3},
                                     {a.userId, "phone", "tok-2", "FCM", 2}}));
  // The device now signed in as b takes its id along.
  store().SavePushDevice({b.userId, "phone", "tok-2", "FCM", 4}, 3);
  EXPECT_EQ(store().PushDevicesOf(a.userId).size(), 1u);
  EXPECT_EQ(store().PushDevicesOf(b.userId).at(0).pushId, "tok-2");
  // The cap drops the least recently updated device.
  store().SavePushDevice({a.userId, "d2", "tok-4", "FCM", 5}, 2);
  store().SavePushDevice({a.userId, "d3", "tok-5", "FCM", 6}, 2);
  std::vector<std::string> ids;
  for (auto& d : store().PushDevicesOf(a.userId))
    ids.push_back(d.pushId);
  EXPECT_EQ(ids, (std::vector<std::string>{"tok-5", "tok-4"}));
  store().DeletePushId("tok-5");
  EXPECT_EQ(store().PushDevicesOf(a.userId).size(), 1u);
  EXPECT_STORAGE_ERROR(store().SavePushDevice({"nobody", "x", "tok-9", "FCM", 7}, 3),
                       Code::kNotFound);
}

TEST_P(StorageSuite, TwoServersStartingTogetherMigrateOnce) {
  auto fresh = GetParam().make();
  auto first = fresh->Open();
  auto second = fresh->Open();
  EXPECT_EQ(first->SchemaVersion(), 0);
  std::exception_ptr failure;
  std::thread other([&] {
    try {
      second->Migrate();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  first->Migrate();
  other.join();
  if (failure)
    std::rethrow_exception(failure);
  EXPECT_EQ(first->SchemaVersion(), store().SchemaVersion());
  EXPECT_EQ(second->SchemaVersion(), store().SchemaVersion());
  const Account a = first->CreateAccount("A", false);
  EXPECT_EQ(second->FindAccount(a.userId)->displayName, "A");
}

TEST_P(StorageSuite, OutsideTextIsStoredVerbatimAndNeverRunAsSql) {
  const std::string texts[] = {
      "x'); DROP TABLE accounts;--",
      "\"; DELETE FROM sessions; --",
      "' OR '1'='1",
      "?1 $1 :name @name",
      "100% _under_ \\back\\",
      "لاعب سريع",
      "👾 émoji",
      std::string(1000, 'q'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Account a = store().CreateAccount(text, false);
    EXPECT_EQ(store().FindAccount(a.userId)->displayName, text);
    EXPECT_EQ(store().FindAccountByName(text)->userId, a.userId);
    store().BindDevice(text, text, a.userId);
    EXPECT_EQ(store().FindDevice(text), std::make_pair(a.userId, text));
    store().SetExternalId(a.userId, text, text);
    EXPECT_EQ(store().FindAccountByExternalId(text, text)->userId, a.userId);
    store().SaveSession({text, a.userId, 1, 2});
    EXPECT_EQ(store().FindSession(text)->userId, a.userId);
  }
  // Patterns match nothing but themselves, and the tables are all still there.
  EXPECT_FALSE(store().FindAccountByName("%").has_value());
  EXPECT_FALSE(store().FindAccountByName("x%").has_value());
  EXPECT_TRUE(store().FindAccountByName(texts[0]).has_value());
  EXPECT_TRUE(store().FindSession(texts[1]).has_value());
}

TEST_P(StorageSuite, TextNoDatabaseCanHoldIsRefusedBeforeAnythingIsWritten) {
  const Account a = store().CreateAccount("A", false);
  const std::string bad[] = {std::string("nul\0inside", 10), "\xff\xfe", "\xc0\xaf",
                             "\xed\xa0\x80"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_STORAGE_ERROR(store().CreateAccount(text, true), Code::kInvalid);
    EXPECT_STORAGE_ERROR(store().SetDisplayName(a.userId, text), Code::kInvalid);
    EXPECT_STORAGE_ERROR(store().BindDevice(text, "h", a.userId), Code::kInvalid);
    EXPECT_STORAGE_ERROR(store().FindSession(text), Code::kInvalid);
  }
  EXPECT_EQ(store().FindAccount(a.userId)->displayName, "A");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StorageSuite, ::testing::Values(testing_db::SqliteBackend()),
                         [](const auto&) { return std::string("file"); });
INSTANTIATE_TEST_SUITE_P(Pg, StorageSuite, ::testing::Values(testing_db::PgBackend()),
                         [](const auto&) { return std::string("server"); });

}  // namespace
}  // namespace qv::server
