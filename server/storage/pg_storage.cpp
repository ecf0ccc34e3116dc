#include "qv/server/storage/pg_storage.h"

#include <libpq-fe.h>
#include <sys/socket.h>
#include <pqxx/pqxx>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qv/server/storage/storage_common.h"

namespace qv::server {
namespace {

using Code = StorageError::Code;
using detail::CheckText;

// The transaction a call runs in: its own, or the open InTransaction.
using Tx = pqxx::transaction_base;

constexpr int kIdAttempts = 3;
// How long opening a connection may take (libpq counts at least 2).
constexpr int kConnectTimeoutSeconds = 5;
// Held for the length of a migration, so that two servers starting together
// apply each step once.
constexpr long kMigrationLockKey = 0x5156'4d47;

constexpr const char* kSelectAccount =
    "SELECT user_id, display_name, is_bot, created_at_ms FROM accounts";

std::optional<Account> ReadAccount(Tx& w, const pqxx::result& r) {
  if (r.empty())
    return std::nullopt;
  Account a;
  a.userId = r[0][0].as<std::string>();
  a.displayName = r[0][1].as<std::string>();
  a.isBot = r[0][2].as<int>() != 0;
  a.createdAtMs = r[0][3].as<int64_t>();
  for (const auto& row : w.exec_params(
           "SELECT provider, external_id FROM external_ids WHERE user_id = $1", a.userId)) {
    a.externalIds[row[0].as<std::string>()] = row[1].as<std::string>();
  }
  return a;
}

// An unknown user is refused by the rows written, not by an SQL error (see
// PgStorage::Write).
// A text as an element of an array literal: quoted, with its quotes and
// backslashes escaped (the literal is a parameter, never SQL).
std::string ArrayElement(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Texts as an array literal, for `= ANY($1::text[])`.
std::string ArrayOf(const std::vector<std::string>& texts) {
  std::string out = "{";
  for (const auto& t : texts) {
    if (out.size() > 1)
      out += ",";
    out += ArrayElement(t);
  }
  out += "}";
  return out;
}

// Rows of statistics as array literals, one per column: the user ids, then
// the ten figures in the order of player_stats' columns.
struct StatsArrays {
  std::string users = "{";
  std::array<std::string, 10> numbers;

  StatsArrays() { numbers.fill("{"); }
  void Add(const std::string& userId, const PlayerStats& st) {
    const char* sep = users.size() == 1 ? "" : ",";
    users += sep;
    users += ArrayElement(userId);
    const int32_t values[10] = {
        st.gamePlayed,         st.gameWon, st.level, st.highScore, st.bestWinStreak,
        st.achivementUnlocked, st.coins,   st.stars, st.tempStars, st.divisor};
    for (std::size_t c = 0; c < numbers.size(); ++c) {
      numbers[c] += sep;
      numbers[c] += std::to_string(values[c]);
    }
  }
  void Close() {
    users += "}";
    for (auto& n : numbers)
      n += "}";
  }
};

// A number column as PostgreSQL sends it (text); NULL or garbage fails.
template <typename T>
T NumberOf(const char* text) {
  T value{};
  const char* end = text != nullptr ? text + std::strlen(text) : nullptr;
  if (text == nullptr || std::from_chars(text, end, value).ptr != end)
    throw pqxx::conversion_error(std::string("not a number: ") + (text ? text : "NULL"));
  return value;
}

constexpr const char* kSaveStats =
    "INSERT INTO player_stats (user_id, game_played, game_won, level, high_score,"
    " best_win_streak, achivement_unlocked, coins, stars, temp_stars, divisor, updated_at_ms)"
    " SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12"
    " WHERE EXISTS (SELECT 1 FROM accounts WHERE user_id = $1)"
    " ON CONFLICT (user_id) DO UPDATE SET game_played = EXCLUDED.game_played,"
    " game_won = EXCLUDED.game_won, level = EXCLUDED.level,"
    " high_score = EXCLUDED.high_score, best_win_streak = EXCLUDED.best_win_streak,"
    " achivement_unlocked = EXCLUDED.achivement_unlocked, coins = EXCLUDED.coins,"
    " stars = EXCLUDED.stars, temp_stars = EXCLUDED.temp_stars,"
    " divisor = EXCLUDED.divisor, updated_at_ms = EXCLUDED.updated_at_ms";

// A new device's account, device and first session in one statement: the
// device and the session are written only with the account, so an id that
// clashes writes nothing at all.
constexpr const char* kCreateDeviceAccount =
    "WITH a AS (INSERT INTO accounts (user_id, display_name, is_bot, created_at_ms)"
    " VALUES ($1, $2, 0, $3) ON CONFLICT DO NOTHING RETURNING user_id),"
    " d AS (INSERT INTO devices (device_id, secret_hash, user_id) SELECT $4, $5, user_id FROM a"
    " ON CONFLICT (device_id) DO UPDATE"
    " SET secret_hash = EXCLUDED.secret_hash, user_id = EXCLUDED.user_id RETURNING 1),"
    " s AS (INSERT INTO sessions (token_hash, user_id, created_at_ms, expires_at_ms)"
    " SELECT $6, user_id, $7, $8 FROM a ON CONFLICT (token_hash) DO UPDATE"
    " SET user_id = EXCLUDED.user_id, created_at_ms = EXCLUDED.created_at_ms,"
    " expires_at_ms = EXCLUDED.expires_at_ms RETURNING 1)"
    " SELECT (SELECT count(*) FROM a), (SELECT count(*) FROM d), (SELECT count(*) FROM s)";

// A session of an account known to be there; a missing one fails on its key.
constexpr const char* kSaveSessionOfKnown =
    "INSERT INTO sessions (token_hash, user_id, created_at_ms, expires_at_ms)"
    " VALUES ($1, $2, $3, $4) ON CONFLICT (token_hash) DO UPDATE"
    " SET user_id = EXCLUDED.user_id, created_at_ms = EXCLUDED.created_at_ms,"
    " expires_at_ms = EXCLUDED.expires_at_ms";

// The statistics of the players of a batch who have accounts; the players
// saved come back. It cannot fail but for the database.
constexpr const char* kSaveStatsOfKnown =
    "INSERT INTO player_stats (user_id, game_played, game_won, level, high_score,"
    " best_win_streak, achivement_unlocked, coins, stars, temp_stars, divisor,"
    " updated_at_ms)"
    " SELECT t.*, $12 FROM unnest($1::text[], $2::int[], $3::int[], $4::int[], $5::int[],"
    " $6::int[], $7::int[], $8::int[], $9::int[], $10::int[], $11::int[])"
    " AS t (user_id, game_played, game_won, level, high_score, best_win_streak,"
    " achivement_unlocked, coins, stars, temp_stars, divisor)"
    " WHERE EXISTS (SELECT 1 FROM accounts a WHERE a.user_id = t.user_id)"
    " ON CONFLICT (user_id) DO UPDATE SET game_played = EXCLUDED.game_played,"
    " game_won = EXCLUDED.game_won, level = EXCLUDED.level,"
    " high_score = EXCLUDED.high_score, best_win_streak = EXCLUDED.best_win_streak,"
    " achivement_unlocked = EXCLUDED.achivement_unlocked, coins = EXCLUDED.coins,"
    " stars = EXCLUDED.stars, temp_stars = EXCLUDED.temp_stars,"
    " divisor = EXCLUDED.divisor, updated_at_ms = EXCLUDED.updated_at_ms"
    " RETURNING user_id";

constexpr const char* kBegin = "BEGIN";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kSavepoint = "SAVEPOINT qv_part";
constexpr const char* kRelease = "RELEASE SAVEPOINT qv_part";
constexpr const char* kRollbackPart = "ROLLBACK TO SAVEPOINT qv_part; RELEASE SAVEPOINT qv_part";

// libpqxx's connection with its libpq handle within reach: statements that
// go together are sent in one round trip (libpq's pipeline mode) between the
// library's own calls.
class ConnectPolicy final : public pqxx::connect_direct {
 public:
  explicit ConnectPolicy(const std::string& options) : connect_direct(options) {}
  handle do_startconnect(handle orig) override {
    return raw = connect_direct::do_startconnect(orig);
  }
  handle do_completeconnect(handle orig) override {
    return raw = connect_direct::do_completeconnect(orig);
  }
  handle do_dropconnect(handle orig) noexcept override {
    return raw = connect_direct::do_dropconnect(orig);
  }
  handle do_disconnect(handle orig) noexcept override {
    return raw = connect_direct::do_disconnect(orig);
  }
  handle raw = nullptr;
};

class Connection final : public pqxx::connection_base {
 public:
  explicit Connection(const std::string& options)
      : connection_base(policy_), options_(options), policy_(options_) {
    init();
  }
  ~Connection() noexcept { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  PGconn* Raw() const { return policy_.raw; }

  // The statements prepared on this connection (by their text, a constant),
  // and the names PostgreSQL knows them by: what goes in a pipeline with
  // parameters is parsed and planned once per connection, not every time.
  std::unordered_map<const char*, std::string> prepared;
  int preparations = 0;  // sent so far: each gets a name of its own

 private:
  std::string options_;  // before the policy, which keeps a reference to it
  ConnectPolicy policy_;
};

// A statement's parameters as texts, as libpqxx sends them.
using Param = std::optional<std::string>;
inline Param ToParam(const std::string& text) {
  return text;
}
template <std::integral T>
Param ToParam(T number) {
  return std::to_string(number);
}

struct Statement {
  const char* sql;  // a constant: with parameters, its address names it (RunPipelined)
  std::vector<Param> params;
  bool keepRows = false;  // every row returned, not only the first
};
struct StatementResult {
  std::string status;              // the command's tag ("COMMIT"), when it returns no rows
  std::size_t rows = 0;            // rows written, or returned
  std::vector<std::string> first;  // the first row returned, if any
  std::vector<std::vector<const char*>> all;  // with keepRows: every row (null for NULL)
  std::shared_ptr<PGresult> kept;             // what `all` points into
};

// Runs the statements in one round trip, in order, and returns what each
// did. The first that fails throws as libpqxx would (the ones after it do
// not run); so does a connection lost on the way. The connection leaves
// pipeline mode before this returns, unless it is lost. A statement with
// parameters is prepared on the connection the first time (in the same
// round trip) and then only bound and run. Statements are constants: their
// address names them.
std::vector<StatementResult> RunPipelined(Connection& conn,
                                          const std::vector<Statement>& statements) {
  PGconn* c = conn.Raw();
  auto lost = [&]() -> std::vector<StatementResult> {
    throw pqxx::broken_connection(c != nullptr ? PQerrorMessage(c) : "no connection");
  };
  if (c == nullptr || PQstatus(c) != CONNECTION_OK || PQenterPipelineMode(c) != 1)
    return lost();
  // What was sent, in order: a statement (its index), or a statement's
  // preparation (-1).
  struct Sent {
    int statement;
    const char* sql;
    std::string name;
  };
  std::vector<Sent> sent;
  std::vector<const char*> values;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& st = statements[i];
    values.clear();
    for (const Param& p : st.params)
      values.push_back(p ? p->c_str() : nullptr);
    const int n = static_cast<int>(values.size());
    if (n == 0) {
      if (PQsendQueryParams(c, st.sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
        return lost();
      sent.push_back({static_cast<int>(i), st.sql, {}});
      continue;
    }
    std::string name;
    if (auto known = conn.prepared.find(st.sql); known != conn.prepared.end()) {
      name = known->second;
    } else if (auto earlier =
                   std::find_if(sent.begin(), sent.end(),
                                [&](const Sent& e) { return e.statement < 0 && e.sql == st.sql; });
               earlier != sent.end()) {
      name = earlier->name;  // prepared earlier in this round trip
    } else {
      name = "qv_" + std::to_string(conn.preparations++);
      if (PQsendPrepare(c, name.c_str(), st.sql, n, nullptr) != 1)
        return lost();
      sent.push_back({-1, st.sql, name});
    }
    if (PQsendQueryPrepared(c, name.c_str(), n, values.data(), nullptr, nullptr, 0) != 1)
      return lost();
    sent.push_back({static_cast<int>(i), st.sql, {}});
  }
  if (PQpipelineSync(c) != 1)
    return lost();
  std::vector<StatementResult> out(statements.size());
  std::optional<std::pair<std::string, std::string>> failed;  // SQLSTATE, message
  const char* failedSql = "";
  // Each command's results end with a null; the sync ends the pipeline.
  std::size_t at = 0;
  for (std::size_t nulls = 0;;) {
    PGresult* r = PQgetResult(c);
    if (r == nullptr) {
      if (PQstatus(c) != CONNECTION_OK || ++nulls > sent.size() + 1)
        return lost();
      ++at;
      continue;
    }
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    const bool preparing = at < sent.size() && sent[at].statement < 0;
    // Known once PostgreSQL has it (a preparation cut short by an earlier
    // failure is sent again next time).
    if (preparing && status == PGRES_COMMAND_OK)
      conn.prepared.emplace(sent[at].sql, sent[at].name);
    const std::size_t index =
        at < sent.size() && !preparing ? static_cast<std::size_t>(sent[at].statement) : out.size();
    if (index < out.size() && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
      StatementResult& o = out[index];
      if (status == PGRES_TUPLES_OK) {
        o.rows = static_cast<std::size_t>(PQntuples(r));
        for (int col = 0; o.rows > 0 && col < PQnfields(r); ++col)
          o.first.emplace_back(PQgetvalue(r, 0, col));
        if (statements[index].keepRows) {
          for (int row = 0; row < PQntuples(r); ++row) {
            auto& columns = o.all.emplace_back();
            for (int col = 0; col < PQnfields(r); ++col)
              columns.push_back(PQgetisnull(r, row, col) ? nullptr : PQgetvalue(r, row, col));
          }
          o.kept.reset(r, PQclear);
          continue;
        }
      } else {
        o.rows = std::strtoull(PQcmdTuples(r), nullptr, 10);
        o.status = PQcmdStatus(r);
      }
    } else if (status == PGRES_FATAL_ERROR && !failed) {
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      failed.emplace(state != nullptr ? state : "", PQresultErrorMessage(r));
      failedSql = at < sent.size() ? sent[at].sql : "";
    }
    PQclear(r);
  }
  if (PQexitPipelineMode(c) != 1)
    return lost();
  if (failed) {
    const auto& [state, message] = *failed;
    if (state == "23505")
      throw pqxx::unique_violation(message, failedSql, state.c_str());
    if (state == "23503")
      throw pqxx::foreign_key_violation(message, failedSql, state.c_str());
    throw pqxx::sql_error(message, failedSql, state.c_str());
  }
  return out;
}

StatementResult ResultOf(const pqxx::result& r) {
  StatementResult out;
  out.rows = r.columns() > 0 ? r.size() : r.affected_rows();
  if (!r.empty())
    for (const auto& field : r[0])
      out.first.emplace_back(field.c_str());
  return out;
}

class PgStorage final : public Storage {
  // Runs `body` in its own transaction and turns database errors into
  // StorageError. Nothing of a failed call stays: the transaction rolls back.
  // A connection found lost (the server restarted) is opened afresh and the
  // call tried once more: a transaction that broke before its commit left
  // nothing behind. A commit whose outcome is unknown is not retried.
  // Inside InTransaction the body runs in the open transaction as a
  // savepoint of its own, so that a call that fails (a taken name) neither
  // keeps half its writes nor leaves the outer transaction aborted.
  template <typename Body>
  auto Guarded(Body&& body) {
    if (outer_ != nullptr)
      return Translated([&] { return InSavepoint(body); });
    interrupted_ = false;
    for (int attempt = 1;; ++attempt) {
      try {
        return Translated([&] {
          EnsureConnected();
          pqxx::work w(*conn_);
          if constexpr (std::is_void_v<decltype(body(w))>) {
            body(w);
            w.commit();
            return;
          } else {
            auto result = body(w);
            w.commit();
            return result;
          }
        });
      } catch (const StorageError& e) {
        // A call broken off for hanging would only hang again.
        if (!lostConnection_ || attempt == 2 || interrupted_.load())
          throw;
      }
    }
  }

  // A read inside InTransaction goes without a savepoint of its own: one
  // round trip instead of three. A read fails only when the connection or
  // the database does, and then the outer transaction fails as a whole.
  template <typename Body>
  auto GuardedRead(Body&& body) {
    if (outer_ != nullptr)
      return Translated([&] {
        Begin();
        return body(*outer_);
      });
    return Guarded(std::forward<Body>(body));
  }

  // The open InTransaction's BEGIN goes with its first statement; a read
  // through libpqxx sends it alone first, with the writes still owed (which
  // it may need to see).
  void Begin() {
    if (beginOwed_ || OwesWrites())
      RunOwed({}, false);
  }

  bool OwesWrites() const {
    return std::any_of(owed_.begin(), owed_.end(), [](const Owed& o) { return o.write; });
  }

  // What the open transaction owes the database, in order, then `tail`, in
  // one round trip; what each statement of `tail` returned. Owed are its
  // BEGIN, the releases of parts that ended (sent with the next statement
  // rather than on their own; the commit releases whatever is left), writes
  // held back for the next round trip (Defer), and the savepoints of the
  // InTransaction parts that have not written yet: a part's savepoint goes
  // with its first write, so a part that only reads costs no round trip of
  // its own. A write held back goes after the savepoints of the parts it was
  // made in. Marked sent. A round trip that fails with held-back writes in it
  // dooms the transaction: what they wrote is unknown, so it must not commit.
  std::vector<StatementResult> RunOwed(std::vector<Statement> tail, bool tailWrites) {
    const bool savepoints = tailWrites || OwesWrites();
    std::vector<Statement> statements;
    std::vector<std::pair<std::size_t, std::function<void(StatementResult&)>>> thens;
    bool carriesWrites = false;
    if (beginOwed_)
      statements.push_back({kBegin, {}});
    std::size_t part = 0;
    auto savepointsUpTo = [&](std::size_t at) {
      for (; savepoints && part < parts_.size(); ++part) {
        if (parts_[part].sent)
          continue;
        if (parts_[part].mark > at)
          break;
        statements.push_back({kSavepoint, {}});
        parts_[part].sent = true;
      }
    };
    for (std::size_t i = 0; i < owed_.size(); ++i) {
      savepointsUpTo(i);
      if (owed_[i].write)
        carriesWrites = true;
      if (owed_[i].then)
        thens.emplace_back(statements.size(), std::move(owed_[i].then));
      statements.push_back(std::move(owed_[i].statement));
    }
    savepointsUpTo(owed_.size());
    owed_.clear();
    beginOwed_ = false;
    const std::size_t first = statements.size();
    for (Statement& st : tail)
      statements.push_back(std::move(st));
    std::vector<StatementResult> results;
    try {
      results = RunPipelined(*conn_, statements);
    } catch (...) {
      if (carriesWrites)
        doomed_ = true;
      throw;
    }
    for (auto& [at, then] : thens)
      then(results[at]);
    return {std::make_move_iterator(results.begin() + static_cast<std::ptrdiff_t>(first)),
            std::make_move_iterator(results.end())};
  }

  // The owed statements, then `st`, in one round trip: what `st` returned.
  StatementResult RunAfterOwed(Statement st) {
    return std::move(RunOwed({std::move(st)}, true).back());
  }

  // Inside InTransaction: a write that cannot fail but for the database or
  // the connection, and whose outcome nobody waits for before the commit,
  // goes with the next round trip (at the latest the COMMIT's) instead of
  // costing one of its own. `then` hears what it returned, if that round
  // trip succeeds; a part that fails before it is sent drops it unsent.
  void Defer(Statement st, std::function<void(StatementResult&)> then = nullptr) {
    owed_.push_back({std::move(st), std::move(then), true});
  }

  // One statement that writes whole or not at all and cannot fail but for
  // the database or the connection: a refusal (a taken id, an unknown
  // account) shows in the rows it touched and is thrown by the caller, with
  // the transaction still usable. Inside InTransaction it needs no savepoint
  // of its own, and goes in one round trip with what the database is owed
  // first (RunOwed); the part it belongs to still rolls back alone.
  template <typename... Args>
  StatementResult Write(const char* sql, const Args&... args) {
    if (outer_ != nullptr)
      return Translated([&] { return RunAfterOwed({sql, {ToParam(args)...}}); });
    return Guarded([&](Tx& w) { return ResultOf(w.exec_params(sql, args...)); });
  }

  // The releases owed, then `sql`, as one text for a plain query (a part's
  // rollback): the writes held back since its savepoint went are the part's
  // own and are dropped unsent.
  std::string AfterReleases(const char* sql) {
    std::string text;
    for (const Owed& owed : owed_) {
      if (owed.write)
        continue;
      text += owed.statement.sql;
      text += "; ";
    }
    owed_.clear();
    return text + sql;
  }

  // Database errors as StorageError; a lost connection is dropped (and
  // remembered, for Guarded's one retry) so that the next call reconnects.
  template <typename Fn>
  auto Translated(Fn&& fn) {
    lostConnection_ = false;
    try {
      return fn();
    } catch (const StorageError&) {
      throw;
    } catch (const pqxx::unique_violation& e) {
      throw StorageError(Code::kConflict, std::string("postgres: ") + e.what());
    } catch (const pqxx::foreign_key_violation& e) {
      throw StorageError(Code::kNotFound, std::string("postgres: ") + e.what());
    } catch (const pqxx::broken_connection& e) {
      lostConnection_ = true;
      // An open transaction still refers to the connection; it goes after it.
      if (outer_ == nullptr)
        SetConnection(nullptr);
      throw StorageError(Code::kUnavailable, std::string("postgres: connection lost: ") + e.what());
    } catch (const pqxx::in_doubt_error& e) {
      // The connection broke off during the commit: whether it was made is
      // unknown, so nobody is told it was.
      throw StorageError(Code::kUnavailable,
                         std::string("postgres: connection lost in a commit: ") + e.what());
    } catch (const std::exception& e) {
      throw StorageError(Code::kFailure, std::string("postgres: ") + e.what());
    }
  }

  // Several statements inside InTransaction, as a savepoint of their own
  // (sent in one round trip with what is owed before it) that rolls back
  // alone when one fails. Its release is owed to the next statement.
  template <typename Body>
  auto InSavepoint(Body&& body) {
    RunOwed({{kSavepoint, {}}}, true);
    try {
      if constexpr (std::is_void_v<decltype(body(*outer_))>) {
        body(*outer_);
        owed_.push_back({{kRelease, {}}, nullptr, false});
        return;
      } else {
        auto result = body(*outer_);
        owed_.push_back({{kRelease, {}}, nullptr, false});
        return result;
      }
    } catch (const pqxx::broken_connection&) {
      throw;
    } catch (...) {
      outer_->exec(AfterReleases(kRollbackPart));
      throw;
    }
  }

  void DropIfLost() {
    if (conn_ != nullptr && !conn_->is_open())
      SetConnection(nullptr);
  }

  void EnsureConnected() {
    if (conn_ == nullptr || !conn_->is_open()) {
      SetConnection(nullptr);
      // Not under socketMutex_: connecting may take up to connect_timeout,
      // and Interrupt must never wait that long.
      SetConnection(Connect(connection_));
    }
  }

  // The storage thread changes the connection only here, so that Interrupt
  // never touches a socket that is being closed.
  void SetConnection(std::unique_ptr<Connection> next) {
    std::lock_guard lock(socketMutex_);
    conn_.swap(next);
  }

  std::string connection_;
  std::mutex socketMutex_;
  std::atomic<bool> interrupted_{false};  // since the current call began
  std::unique_ptr<Connection> conn_;
  Tx* outer_ = nullptr;     // the open InTransaction, if any
  bool beginOwed_ = false;  // its BEGIN is not sent yet
  // What the open InTransaction owes the database before its next statement
  // (RunOwed): releases of parts that ended, and writes held back (Defer).
  struct Owed {
    Statement statement;
    std::function<void(StatementResult&)> then;
    bool write = false;
  };
  std::vector<Owed> owed_;
  bool doomed_ = false;  // a held-back write failed: the transaction must not commit
  // Statistics read ahead for the open InTransaction (PrefetchStats), absent
  // ones too; a write of a player's statistics drops its entry.
  std::unordered_map<std::string, std::optional<PlayerStats>> prefetched_;
  // Devices read ahead the same way (PrefetchDevices): user id and secret hash.
  std::unordered_map<std::string, std::optional<std::pair<std::string, std::string>>>
      prefetchedDevices_;
  // Accounts read in the open InTransaction (with the devices a group
  // signs in with, or by FindAccount); accounts are never deleted, so a
  // session for one of them cannot fail but for the database (Defer).
  std::unordered_map<std::string, Account> knownAccounts_;
  // Its nested parts, outermost first: whether the savepoint was sent, and
  // where in owed_ it goes while it is not.
  struct Part {
    bool sent = false;
    std::size_t mark = 0;
  };
  std::vector<Part> parts_;
  bool lostConnection_ = false;

 public:
  explicit PgStorage(const std::string& connection)
      : connection_(WithConnectTimeout(connection)), conn_(Connect(connection_)) {}

  // Shuts the socket down under the call that hangs: libpq's blocked read
  // returns at once and the call fails as a lost connection, whatever the
  // server does (a server that is stopped or frozen never answers, and a
  // cancel request would wait for it just the same).
  void Interrupt() override {
    std::lock_guard lock(socketMutex_);
    if (conn_ != nullptr && conn_->sock() >= 0) {
      interrupted_ = true;
      ::shutdown(conn_->sock(), SHUT_RDWR);
    }
  }

  void InTransaction(const std::function<void()>& body) override {
    if (outer_ != nullptr) {
      // The savepoint is sent with the part's first write (RunOwed), its
      // release with the next statement after it.
      parts_.push_back({false, owed_.size()});
      const std::size_t depth = parts_.size();
      try {
        body();
      } catch (...) {
        const Part part = parts_[depth - 1];
        parts_.resize(depth - 1);
        if (part.sent) {
          // The releases owed are those of the part's own parts, which go
          // first so that the rollback reaches the part's savepoint.
          Translated([&] { outer_->exec(AfterReleases(kRollbackPart)); });
        } else {
          // Nothing of it reached the database: what it held back goes.
          owed_.resize(std::min(owed_.size(), part.mark));
        }
        throw;
      }
      const Part part = parts_[depth - 1];
      parts_.resize(depth - 1);
      if (part.sent)
        owed_.push_back({{kRelease, {}}, nullptr, false});
      return;
    }
    interrupted_ = false;
    // BEGIN and COMMIT are ours, so that BEGIN goes with the first statement
    // instead of costing a round trip of its own (and a group that never
    // reaches the database sends nothing).
    std::optional<pqxx::nontransaction> w;
    Translated([&] {
      EnsureConnected();
      w.emplace(*conn_);
    });
    outer_ = &*w;
    beginOwed_ = true;
    doomed_ = false;
    parts_.clear();
    owed_.clear();
    prefetched_.clear();
    prefetchedDevices_.clear();
    knownAccounts_.clear();
    // What is owed stays for the commit, which sends it.
    auto forget = [&] {
      parts_.clear();
      prefetched_.clear();
      prefetchedDevices_.clear();
      knownAccounts_.clear();
    };
    try {
      body();
    } catch (...) {
      outer_ = nullptr;
      forget();
      RollBack();
      w.reset();
      DropIfLost();
      throw;
    }
    forget();
    // outer_ stays set through the commit: a connection lost in it must
    // outlive the transaction that still refers to it (DropIfLost after).
    try {
      Translated([&] { Commit(); });
      w->commit();
      outer_ = nullptr;
    } catch (const StorageError& e) {
      outer_ = nullptr;
      // A connection lost under a part (broken off, or the server gone)
      // makes the commit fail as an aborted transaction: say what it was.
      const bool lost = interrupted_.load() || !conn_->is_open();
      RollBack();
      w.reset();
      DropIfLost();
      if (lost && e.code() != Code::kUnavailable)
        throw StorageError(Code::kUnavailable,
                           std::string("postgres: connection lost in a transaction: ") + e.what());
      throw;
    } catch (...) {
      outer_ = nullptr;
      RollBack();
      w.reset();
      DropIfLost();
      throw;
    }
  }

  // Ends the open InTransaction, with the writes still owed in the same
  // round trip (the releases owed go too: the commit would release them
  // anyway). A transaction that PostgreSQL aborted answers COMMIT with a
  // rollback, which is a failure here; a connection lost on the way leaves
  // the outcome unknown.
  void Commit() {
    if (beginOwed_ && !OwesWrites()) {
      beginOwed_ = false;  // nothing was sent: nothing to commit
      owed_.clear();
      return;
    }
    if (doomed_)
      throw pqxx::sql_error("a write of the transaction failed on its way", "COMMIT");
    std::vector<StatementResult> r;
    try {
      r = RunOwed({{kCommit, {}}}, false);
    } catch (const pqxx::broken_connection& e) {
      throw pqxx::in_doubt_error(e.what());
    }
    if (r.empty() || r.back().status != "COMMIT")
      throw pqxx::sql_error("the transaction was aborted and rolled back", "COMMIT");
  }

  // Undoes the open InTransaction, if it reached the database; a lost
  // connection has undone it already.
  void RollBack() noexcept {
    owed_.clear();
    if (beginOwed_) {
      beginOwed_ = false;
      return;
    }
    PGconn* c = conn_ != nullptr ? conn_->Raw() : nullptr;
    if (c == nullptr || PQstatus(c) != CONNECTION_OK)
      return;
    PQclear(PQexec(c, "ROLLBACK"));
  }

  void Migrate() override {
    Guarded([&](Tx& w) {
      w.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLockKey);
      w.exec(
          "CREATE TABLE IF NOT EXISTS schema_version ("
          " version INTEGER PRIMARY KEY, applied_at_ms BIGINT NOT NULL)");
      const int current =
          w.exec("SELECT COALESCE(MAX(version), 0) FROM schema_version")[0][0].as<int>();
      if (current > detail::LatestSchemaVersion()) {
        throw StorageError(Code::kSchema, "postgres: the database has schema version " +
                                              std::to_string(current) +
                                              ", this server knows up to " +
                                              std::to_string(detail::LatestSchemaVersion()));
      }
      // Steps are numbered by the feature that added them and may land out of
      // order: every step not applied yet runs, not only those past the highest.
      std::set<int> applied;
      for (const auto& row : w.exec("SELECT version FROM schema_version"))
        applied.insert(row[0].as<int>());
      for (const auto& step : detail::Migrations()) {
        if (applied.count(step.version) != 0)
          continue;
        w.exec(step.postgres);
        w.exec_params("INSERT INTO schema_version (version, applied_at_ms) VALUES ($1, $2)",
                      step.version, detail::NowMs());
      }
    });
  }

  int SchemaVersion() override {
    return GuardedRead([&](Tx& w) {
      if (w.exec("SELECT to_regclass('schema_version') IS NULL")[0][0].as<bool>())
        return 0;
      return w.exec("SELECT COALESCE(MAX(version), 0) FROM schema_version")[0][0].as<int>();
    });
  }

  Account CreateAccount(const std::string& displayName, bool isBot) override {
    CheckText(displayName, "displayName");
    Account account;
    account.displayName = displayName;
    account.isBot = isBot;
    account.createdAtMs = detail::NowMs();
    for (int attempt = 1;; ++attempt) {
      account.userId = detail::NewUserId();
      try {
        const auto r = Write(
            "INSERT INTO accounts (user_id, display_name, is_bot, created_at_ms)"
            " VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
            account.userId, displayName, isBot ? 1 : 0, account.createdAtMs);
        if (r.rows == 0)
          throw StorageError(Code::kConflict, "postgres: the user id or bot name is taken");
        return account;
      } catch (const StorageError& e) {
        // A clash of ids is retried; a taken bot name clashes every time.
        if (e.code() != Code::kConflict || attempt == kIdAttempts)
          throw;
      }
    }
  }

  std::optional<Account> FindAccount(const std::string& userId) override {
    CheckText(userId, "userId");
    if (outer_ != nullptr) {
      if (auto it = knownAccounts_.find(userId); it != knownAccounts_.end())
        return it->second;
    }
    auto account = GuardedRead([&](Tx& w) {
      return ReadAccount(
          w, w.exec_params(std::string(kSelectAccount) + " WHERE user_id = $1", userId));
    });
    if (account && outer_ != nullptr)
      knownAccounts_[userId] = *account;
    return account;
  }

  std::optional<Account> FindAccountByName(const std::string& displayName) override {
    CheckText(displayName, "displayName");
    return GuardedRead([&](Tx& w) {
      return ReadAccount(w, w.exec_params(std::string(kSelectAccount) +
                                              " WHERE display_name = $1"
                                              " ORDER BY is_bot DESC, created_at_ms, user_id"
                                              " LIMIT 1",
                                          displayName));
    });
  }

  void SetDisplayName(const std::string& userId, const std::string& displayName) override {
    CheckText(userId, "userId");
    CheckText(displayName, "displayName");
    knownAccounts_.erase(userId);
    Guarded([&](Tx& w) {
      const auto r = w.exec_params("UPDATE accounts SET display_name = $2 WHERE user_id = $1",
                                   userId, displayName);
      if (r.affected_rows() == 0)
        throw StorageError(Code::kNotFound, "no account " + userId);
    });
  }

  void BindDevice(const std::string& deviceId, const std::string& secretHash,
                  const std::string& userId) override {
    CheckText(deviceId, "deviceId");
    CheckText(secretHash, "secretHash");
    CheckText(userId, "userId");
    prefetchedDevices_.erase(deviceId);
    const auto r = Write(
        "INSERT INTO devices (device_id, secret_hash, user_id)"
        " SELECT $1, $2, $3 WHERE EXISTS (SELECT 1 FROM accounts WHERE user_id = $3)"
        " ON CONFLICT (device_id) DO UPDATE"
        " SET secret_hash = EXCLUDED.secret_hash, user_id = EXCLUDED.user_id",
        deviceId, secretHash, userId);
    if (r.rows == 0)
      throw StorageError(Code::kNotFound, "no account " + userId);
  }

  Account CreateDeviceAccount(const std::string& displayName, const std::string& deviceId,
                              const std::string& secretHash, SessionRecord session) override {
    CheckText(displayName, "displayName");
    CheckText(deviceId, "deviceId");
    CheckText(secretHash, "secretHash");
    CheckText(session.tokenHash, "tokenHash");
    prefetchedDevices_.erase(deviceId);
    Account account;
    account.displayName = displayName;
    account.createdAtMs = detail::NowMs();
    for (int attempt = 1; attempt <= kIdAttempts; ++attempt) {
      account.userId = detail::NewUserId();
      const auto r =
          Write(kCreateDeviceAccount, account.userId, displayName, account.createdAtMs, deviceId,
                secretHash, session.tokenHash, session.createdAtMs, session.expiresAtMs);
      if (r.first.size() != 3)
        throw StorageError(Code::kFailure, "postgres: a sign-up statement returned no counts");
      if (r.first[0] == "0")
        continue;  // the id clashed and nothing was written: another id
      if (r.first[1] != "1" || r.first[2] != "1")
        throw StorageError(Code::kFailure, "postgres: a sign-up wrote its account only in part");
      return account;
    }
    throw StorageError(Code::kConflict, "postgres: no free user id");
  }

  std::optional<std::pair<std::string, std::string>> FindDevice(
      const std::string& deviceId) override {
    CheckText(deviceId, "deviceId");
    if (outer_ != nullptr) {
      if (auto it = prefetchedDevices_.find(deviceId); it != prefetchedDevices_.end())
        return it->second;
    }
    return GuardedRead([&](Tx& w) -> std::optional<std::pair<std::string, std::string>> {
      const auto r =
          w.exec_params("SELECT user_id, secret_hash FROM devices WHERE device_id = $1", deviceId);
      if (r.empty())
        return std::nullopt;
      return std::make_pair(r[0][0].as<std::string>(), r[0][1].as<std::string>());
    });
  }

  void SetExternalId(const std::string& userId, const std::string& provider,
                     const std::string& externalId) override {
    CheckText(userId, "userId");
    CheckText(provider, "provider");
    CheckText(externalId, "externalId");
    knownAccounts_.erase(userId);
    Guarded([&](Tx& w) {
      w.exec_params("DELETE FROM external_ids WHERE user_id = $1 AND provider = $2", userId,
                    provider);
      w.exec_params("INSERT INTO external_ids (provider, external_id, user_id) VALUES ($1, $2, $3)",
                    provider, externalId, userId);
    });
  }

  std::optional<Account> FindAccountByExternalId(const std::string& provider,
                                                 const std::string& externalId) override {
    CheckText(provider, "provider");
    CheckText(externalId, "externalId");
    return GuardedRead([&](Tx& w) {
      return ReadAccount(
          w, w.exec_params("SELECT a.user_id, a.display_name, a.is_bot, a.created_at_ms"
                           " FROM external_ids e JOIN accounts a ON a.user_id = e.user_id"
                           " WHERE e.provider = $1 AND e.external_id = $2",
                           provider, externalId));
    });
  }

  void SaveSession(const SessionRecord& session) override {
    CheckText(session.tokenHash, "tokenHash");
    CheckText(session.userId, "userId");
    if (outer_ != nullptr && knownAccounts_.count(session.userId) != 0) {
      // Its account is there: held back for the commit's round trip. Should
      // it be gone after all, the key on the account fails the transaction.
      Defer({kSaveSessionOfKnown,
             {ToParam(session.tokenHash), ToParam(session.userId), ToParam(session.createdAtMs),
              ToParam(session.expiresAtMs)}});
      return;
    }
    const auto r = Write(
        "INSERT INTO sessions (token_hash, user_id, created_at_ms, expires_at_ms)"
        " SELECT $1, $2, $3, $4 WHERE EXISTS (SELECT 1 FROM accounts WHERE user_id = $2)"
        " ON CONFLICT (token_hash) DO UPDATE"
        " SET user_id = EXCLUDED.user_id, created_at_ms = EXCLUDED.created_at_ms,"
        " expires_at_ms = EXCLUDED.expires_at_ms",
        session.tokenHash, session.userId, session.createdAtMs, session.expiresAtMs);
    if (r.rows == 0)
      throw StorageError(Code::kNotFound, "no account " + session.userId);
  }

  std::optional<SessionRecord> FindSession(const std::string& tokenHash) override {
    CheckText(tokenHash, "tokenHash");
    return GuardedRead([&](Tx& w) -> std::optional<SessionRecord> {
      const auto r = w.exec_params(
          "SELECT user_id, created_at_ms, expires_at_ms FROM sessions WHERE token_hash = $1",
          tokenHash);
      if (r.empty())
        return std::nullopt;
      return SessionRecord{tokenHash, r[0][0].as<std::string>(), r[0][1].as<int64_t>(),
                           r[0][2].as<int64_t>()};
    });
  }

  void DeleteSession(const std::string& tokenHash) override {
    CheckText(tokenHash, "tokenHash");
    Guarded([&](Tx& w) { w.exec_params("DELETE FROM sessions WHERE token_hash = $1", tokenHash); });
  }

  void DeleteExpiredSessions(int64_t nowMs) override {
    Guarded([&](Tx& w) { w.exec_params("DELETE FROM sessions WHERE expires_at_ms <= $1", nowMs); });
  }

  // Reads ahead go with what the transaction owes (its BEGIN first of all):
  // a group's first round trip.
  void PrefetchStats(const std::vector<std::string>& userIds) override {
    if (outer_ == nullptr || userIds.empty())
      return;
    for (const auto& id : userIds)
      CheckText(id, "userId");
    Translated([&] {
      const auto r =
          RunAfterOwed({"SELECT user_id, game_played, game_won, level, high_score, best_win_streak,"
                        " achivement_unlocked, coins, stars, temp_stars, divisor"
                        " FROM player_stats WHERE user_id = ANY($1::text[])",
                        {ArrayOf(userIds)},
                        true});
      for (const auto& id : userIds)
        prefetched_.emplace(id, std::nullopt);
      for (const auto& row : r.all) {
        auto n = [&](int column) {
          return NumberOf<int32_t>(row[static_cast<std::size_t>(column)]);
        };
        prefetched_[row[0]] =
            PlayerStats{n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8), n(9), n(10)};
      }
    });
  }

  void PrefetchDevices(const std::vector<std::string>& deviceIds) override {
    if (outer_ == nullptr || deviceIds.empty())
      return;
    for (const auto& id : deviceIds)
      CheckText(id, "deviceId");
    // With their accounts, which their sign-ins read next.
    Translated([&] {
      const std::string ids = ArrayOf(deviceIds);
      const auto r = RunOwed(
          {{"SELECT d.device_id, d.user_id, d.secret_hash, a.display_name, a.is_bot,"
            " a.created_at_ms FROM devices d LEFT JOIN accounts a ON a.user_id = d.user_id"
            " WHERE d.device_id = ANY($1::text[])",
            {ids},
            true},
           {"SELECT e.user_id, e.provider, e.external_id FROM devices d"
            " JOIN external_ids e ON e.user_id = d.user_id WHERE d.device_id = ANY($1::text[])",
            {ids},
            true}},
          false);
      for (const auto& id : deviceIds)
        prefetchedDevices_.emplace(id, std::nullopt);
      for (const auto& row : r[0].all) {
        prefetchedDevices_[row[0]] = std::make_pair(std::string(row[1]), std::string(row[2]));
        if (row[3] == nullptr || row[4] == nullptr || row[5] == nullptr)
          continue;  // no account: FindAccount says so by itself
        Account& a = knownAccounts_[row[1]];
        a = Account{};
        a.userId = row[1];
        a.displayName = row[3];
        a.isBot = NumberOf<int>(row[4]) != 0;
        a.createdAtMs = NumberOf<int64_t>(row[5]);
      }
      for (const auto& row : r[1].all) {
        if (auto it = knownAccounts_.find(row[0]); it != knownAccounts_.end())
          it->second.externalIds[row[1]] = row[2];
      }
    });
  }

  std::optional<PlayerStats> LoadStats(const std::string& userId) override {
    CheckText(userId, "userId");
    if (outer_ != nullptr) {
      if (auto it = prefetched_.find(userId); it != prefetched_.end())
        return it->second;
    }
    return GuardedRead([&](Tx& w) -> std::optional<PlayerStats> {
      const auto r = w.exec_params(
          "SELECT game_played, game_won, level, high_score, best_win_streak,"
          " achivement_unlocked, coins, stars, temp_stars, divisor"
          " FROM player_stats WHERE user_id = $1",
          userId);
      if (r.empty())
        return std::nullopt;
      auto n = [&](int column) { return r[0][column].as<int32_t>(); };
      return PlayerStats{n(0), n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8), n(9)};
    });
  }

  void SaveStats(const std::string& userId, const PlayerStats& stats) override {
    CheckText(userId, "userId");
    prefetched_.erase(userId);
    const auto r = Write(kSaveStats, userId, stats.gamePlayed, stats.gameWon, stats.level,
                         stats.highScore, stats.bestWinStreak, stats.achivementUnlocked,
                         stats.coins, stats.stars, stats.tempStars, stats.divisor, detail::NowMs());
    if (r.rows == 0)
      throw StorageError(Code::kNotFound, "no account " + userId);
  }

  void SaveStatsBatch(const std::vector<std::pair<std::string, PlayerStats>>& batch) override {
    for (const auto& [userId, stats] : batch) {
      CheckText(userId, "userId");
      prefetched_.erase(userId);
    }
    if (batch.empty())
      return;
    // One statement for the whole batch: the rows go as arrays, one per
    // column, each a parameter. The last entry of a user wins.
    std::vector<std::pair<std::string, PlayerStats>> rows;
    {
      std::map<std::string, std::size_t> at;
      for (const auto& [userId, stats] : batch) {
        auto [it, added] = at.emplace(userId, rows.size());
        if (added)
          rows.emplace_back(userId, stats);
        else
          rows[it->second].second = stats;
      }
    }
    StatsArrays arrays;
    for (const auto& [userId, stats] : rows)
      arrays.Add(userId, stats);
    arrays.Close();
    const auto& numbers = arrays.numbers;
    // Written only when every player of the batch has an account, so that
    // nothing needs undoing when one has not.
    const auto r = Write(
        "INSERT INTO player_stats (user_id, game_played, game_won, level, high_score,"
        " best_win_streak, achivement_unlocked, coins, stars, temp_stars, divisor,"
        " updated_at_ms)"
        " SELECT t.*, $12 FROM unnest($1::text[], $2::int[], $3::int[], $4::int[], $5::int[],"
        " $6::int[], $7::int[], $8::int[], $9::int[], $10::int[], $11::int[])"
        " AS t (user_id, game_played, game_won, level, high_score, best_win_streak,"
        " achivement_unlocked, coins, stars, temp_stars, divisor)"
        " WHERE (SELECT count(*) FROM accounts a WHERE a.user_id = ANY($1::text[])) = $13"
        " ON CONFLICT (user_id) DO UPDATE SET game_played = EXCLUDED.game_played,"
        " game_won = EXCLUDED.game_won, level = EXCLUDED.level,"
        " high_score = EXCLUDED.high_score, best_win_streak = EXCLUDED.best_win_streak,"
        " achivement_unlocked = EXCLUDED.achivement_unlocked, coins = EXCLUDED.coins,"
        " stars = EXCLUDED.stars, temp_stars = EXCLUDED.temp_stars,"
        " divisor = EXCLUDED.divisor, updated_at_ms = EXCLUDED.updated_at_ms",
        arrays.users, numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5],
        numbers[6], numbers[7], numbers[8], numbers[9], detail::NowMs(),
        static_cast<int64_t>(rows.size()));
    if (r.rows != rows.size())
      throw StorageError(Code::kNotFound, "a player of the batch has no account");
  }

  void SaveStatsOfKnown(const std::vector<std::pair<std::string, PlayerStats>>& batch,
                        std::vector<char>& saved) override {
    saved.assign(batch.size(), 0);
    if (batch.empty())
      return;
    if (outer_ == nullptr) {
      InTransaction([&] { SaveStatsOfKnown(batch, saved); });
      return;
    }
    // The rows go as arrays, one per column; the last entry of a user wins.
    // A user id no database can hold has no account either.
    std::vector<std::size_t> last;  // indexes into batch, a user once
    {
      std::unordered_map<std::string_view, std::size_t> at;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
          CheckText(batch[i].first, "userId");
        } catch (const StorageError&) {
          continue;
        }
        prefetched_.erase(batch[i].first);
        auto [it, added] = at.emplace(batch[i].first, last.size());
        if (added)
          last.push_back(i);
        else
          last[it->second] = i;
      }
    }
    if (last.empty())
      return;
    StatsArrays arrays;
    for (std::size_t i : last)
      arrays.Add(batch[i].first, batch[i].second);
    arrays.Close();
    Statement st{kSaveStatsOfKnown, {std::move(arrays.users)}, true};
    for (auto& n : arrays.numbers)
      st.params.push_back(std::move(n));
    st.params.push_back(ToParam(detail::NowMs()));
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const auto& entry : batch)
      ids.push_back(entry.first);
    Defer(std::move(st), [ids = std::move(ids), &saved](StatementResult& r) {
      std::unordered_set<std::string_view> done;
      for (const auto& row : r.all)
        if (row[0] != nullptr)
          done.insert(row[0]);
      for (std::size_t i = 0; i < ids.size(); ++i)
        saved[i] = done.count(ids[i]) != 0 ? 1 : 0;
    });
  }

  void CreateChallenge(const ChallengeRecord& c) override {
    for (const std::string* t : {&c.challengeId, &c.shortCode, &c.challengerId, &c.message})
      CheckText(*t, "challenge");
    for (const auto& p : c.players)
      CheckText(p.userId, "userId");
    Guarded([&](Tx& w) {
      w.exec_params(
          "INSERT INTO challenges (challenge_id, short_code, challenger_id, message, min_players,"
          " max_players, created_at_ms, start_at_ms, end_at_ms, state)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
          c.challengeId, c.shortCode, c.challengerId, c.message, c.minPlayers, c.maxPlayers,
          c.createdAtMs, c.startAtMs, c.endAtMs, c.state);
      int position = 0;
      for (const auto& p : c.players)
        w.exec_params(
            "INSERT INTO challenge_players (challenge_id, user_id, position, state)"
            " VALUES ($1, $2, $3, $4)",
            c.challengeId, p.userId, position++, p.state);
    });
  }

  std::optional<ChallengeRecord> FindChallenge(const std::string& challengeId) override {
    CheckText(challengeId, "challengeId");
    return Guarded([&](Tx& w) -> std::optional<ChallengeRecord> {
      const auto r =
          w.exec_params(std::string(kSelectChallenge) + " WHERE challenge_id = $1", challengeId);
      if (r.empty())
        return std::nullopt;
      ChallengeRecord c = ReadChallenge(r[0]);
      c.players = PlayersOf(w, c.challengeId);
      return c;
    });
  }

  void SetChallengeState(const std::string& challengeId, const std::string& state) override {
    CheckText(challengeId, "challengeId");
    CheckText(state, "state");
    Guarded([&](Tx& w) {
      const auto r = w.exec_params("UPDATE challenges SET state = $2 WHERE challenge_id = $1",
                                   challengeId, state);
      if (r.affected_rows() == 0)
        throw StorageError(Code::kNotFound, "no challenge " + challengeId);
    });
  }

  void SetChallengePlayerState(const std::string& challengeId, const std::string& userId,
                               const std::string& state) override {
    CheckText(challengeId, "challengeId");
    CheckText(userId, "userId");
    CheckText(state, "state");
    Guarded([&](Tx& w) {
      const auto r = w.exec_params(
          "UPDATE challenge_players SET state = $3 WHERE challenge_id = $1 AND user_id = $2",
          challengeId, userId, state);
      if (r.affected_rows() == 0)
        throw StorageError(Code::kNotFound, "no player " + userId + " in challenge " + challengeId);
    });
  }

  std::vector<ChallengeRecord> ChallengesInState(const std::string& state) override {
    CheckText(state, "state");
    return Guarded([&](Tx& w) {
      std::vector<ChallengeRecord> out;
      for (const auto& row :
           w.exec_params(std::string(kSelectChallenge) +
                             " WHERE state = $1 ORDER BY created_at_ms, challenge_id",
                         state))
        out.push_back(ReadChallenge(row));
      for (auto& c : out)
        c.players = PlayersOf(w, c.challengeId);
      return out;
    });
  }

  void DeleteChallengesEndedBefore(int64_t endAtMs) override {
    Guarded([&](Tx& w) {
      w.exec_params("DELETE FROM challenges WHERE state <> 'RUNNING' AND end_at_ms < $1", endAtMs);
    });
  }

  void SavePushDevice(const PushDevice& d, std::size_t maxPerUser) override {
    for (const std::string* t : {&d.userId, &d.deviceKey, &d.pushId, &d.deviceOs})
      CheckText(*t, "push device");
    Guarded([&](Tx& w) {
      w.exec_params("DELETE FROM push_devices WHERE push_id = $1", d.pushId);
      w.exec_params(
          "INSERT INTO push_devices (user_id, device_key, push_id, device_os, updated_at_ms)"
          " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (user_id, device_key) DO UPDATE"
          " SET push_id = EXCLUDED.push_id, device_os = EXCLUDED.device_os,"
          " updated_at_ms = EXCLUDED.updated_at_ms",
          d.userId, d.deviceKey, d.pushId, d.deviceOs, d.updatedAtMs);
      w.exec_params(
          "DELETE FROM push_devices WHERE user_id = $1 AND push_id NOT IN (SELECT push_id FROM"
          " push_devices WHERE user_id = $1 ORDER BY updated_at_ms DESC, push_id DESC LIMIT $2)",
          d.userId, static_cast<int64_t>(maxPerUser));
    });
  }

  std::vector<PushDevice> PushDevicesOf(const std::string& userId) override {
    CheckText(userId, "userId");
    return Guarded([&](Tx& w) {
      std::vector<PushDevice> out;
      for (const auto& row :
           w.exec_params("SELECT device_key, push_id, device_os, updated_at_ms FROM push_devices"
                         " WHERE user_id = $1 ORDER BY updated_at_ms DESC, push_id DESC",
                         userId))
        out.push_back({userId, row[0].as<std::string>(), row[1].as<std::string>(),
                       row[2].as<std::string>(), row[3].as<int64_t>()});
      return out;
    });
  }

  void DeletePushId(const std::string& pushId) override {
    CheckText(pushId, "pushId");
    Guarded([&](Tx& w) { w.exec_params("DELETE FROM push_devices WHERE push_id = $1", pushId); });
  }

  std::map<int, std::set<int>> LoadPlayedLetters(const std::string& userId) override {
    CheckText(userId, "userId");
    return GuardedRead([&](Tx& w) {
      const auto r =
          w.exec_params("SELECT language, letter FROM played_letters WHERE user_id = $1", userId);
      std::map<int, std::set<int>> out;
      for (const auto& row : r)
        out[row[0].as<int>()].insert(row[1].as<int>());
      return out;
    });
  }

  void RecordLetter(const std::string& userId, int language, int letterIndex) override {
    CheckText(userId, "userId");
    Guarded([&](Tx& w) {
      w.exec_params(
          "INSERT INTO played_letters (user_id, language, letter) VALUES ($1, $2, $3)"
          " ON CONFLICT DO NOTHING",
          userId, language, letterIndex);
    });
  }

  void ForgetLetters(const std::string& userId) override {
    CheckText(userId, "userId");
    Guarded([&](Tx& w) { w.exec_params("DELETE FROM played_letters WHERE user_id = $1", userId); });
  }

  std::vector<WordTally> AddWordUploads(const std::vector<WordUpload>& uploads) override {
    for (const auto& u : uploads) {
      CheckText(u.category, "category");
      CheckText(u.letter, "letter");
      CheckText(u.word, "word");
      CheckText(u.wordKey, "wordKey");
      CheckText(u.userId, "userId");
    }
    if (uploads.empty())
      return {};
    return Guarded([&](Tx& w) {
      std::vector<WordTally> tallies;
      for (const auto& u : uploads) {
        std::optional<std::string> user;
        if (!u.userId.empty())
          user = u.userId;
        w.exec_params(
            "INSERT INTO word_uploads (language, category, letter, word, word_key, up_votes,"
            " down_votes, user_id, created_at_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
            u.language, u.category, u.letter, u.word, u.wordKey, u.upVotes, u.downVotes, user,
            u.createdAtMs);
        if (!user)
          continue;
        w.exec_params(
            "INSERT INTO word_votes (language, category, letter, word_key, user_id, word,"
            " up_votes, down_votes, updated_at_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
            " ON CONFLICT (language, category, letter, word_key, user_id) DO UPDATE SET"
            " word = EXCLUDED.word, up_votes = EXCLUDED.up_votes,"
            " down_votes = EXCLUDED.down_votes, updated_at_ms = EXCLUDED.updated_at_ms",
            u.language, u.category, u.letter, u.wordKey, u.userId, u.word, u.upVotes, u.downVotes,
            u.createdAtMs);
        bool seen = false;
        for (auto& t : tallies)
          if (t.language == u.language && t.category == u.category && t.letter == u.letter &&
              t.wordKey == u.wordKey) {
            t.word = u.word;
            seen = true;
          }
        if (!seen)
          tallies.push_back({u.language, u.category, u.letter, u.wordKey, u.word, 0, 0, 0});
      }
      for (auto& t : tallies) {
        const auto r = w.exec_params(
            "SELECT count(*), coalesce(sum(up_votes), 0), coalesce(sum(down_votes), 0)"
            " FROM word_votes WHERE language = $1 AND category = $2 AND letter = $3"
            " AND word_key = $4",
            t.language, t.category, t.letter, t.wordKey);
        t.accounts = r[0][0].as<int64_t>();
        t.upVotes = r[0][1].as<int64_t>();
        t.downVotes = r[0][2].as<int64_t>();
      }
      return tallies;
    });
  }

  std::vector<WordUpload> ListWordUploads(int64_t limit) override {
    return Guarded([&](Tx& w) {
      std::vector<WordUpload> out;
      for (const auto& row : w.exec_params(
               "SELECT language, category, letter, word, word_key, up_votes, down_votes,"
               " coalesce(user_id, ''), created_at_ms FROM word_uploads ORDER BY id LIMIT $1",
               limit)) {
        out.push_back({row[0].as<int>(), row[1].as<std::string>(), row[2].as<std::string>(),
                       row[3].as<std::string>(), row[4].as<std::string>(), row[5].as<int32_t>(),
                       row[6].as<int32_t>(), row[7].as<std::string>(), row[8].as<int64_t>()});
      }
      return out;
    });
  }

  bool LearnWord(const LearnedWord& l) override {
    CheckText(l.category, "category");
    CheckText(l.letter, "letter");
    CheckText(l.word, "word");
    CheckText(l.wordKey, "wordKey");
    return Guarded([&](Tx& w) {
      const auto r = w.exec_params(
          "INSERT INTO learned_words (language, category, letter, word_key, word, learned_at_ms)"
          " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING",
          l.language, l.category, l.letter, l.wordKey, l.word, l.learnedAtMs);
      return r.affected_rows() > 0;
    });
  }

  std::vector<LearnedWord> ListLearnedWords() override {
    return Guarded([&](Tx& w) {
      std::vector<LearnedWord> out;
      for (const auto& row :
           w.exec("SELECT language, category, letter, word_key, word, learned_at_ms"
                  " FROM learned_words WHERE removed = 0"
                  " ORDER BY language, category, letter, word_key")) {
        out.push_back({row[0].as<int>(), row[1].as<std::string>(), row[2].as<std::string>(),
                       row[3].as<std::string>(), row[4].as<std::string>(), row[5].as<int64_t>()});
      }
      return out;
    });
  }

  bool RemoveLearnedWord(int language, const std::string& category, const std::string& letter,
                         const std::string& wordKey) override {
    CheckText(category, "category");
    CheckText(letter, "letter");
    CheckText(wordKey, "wordKey");
    return Guarded([&](Tx& w) {
      const auto r = w.exec_params(
          "UPDATE learned_words SET removed = 1 WHERE language = $1 AND category = $2"
          " AND letter = $3 AND word_key = $4 AND removed = 0",
          language, category, letter, wordKey);
      return r.affected_rows() > 0;
    });
  }

 private:
  static constexpr const char* kSelectChallenge =
      "SELECT challenge_id, short_code, challenger_id, message, min_players, max_players,"
      " created_at_ms, start_at_ms, end_at_ms, state FROM challenges";

  static ChallengeRecord ReadChallenge(const pqxx::row& r) {
    ChallengeRecord c;
    c.challengeId = r[0].as<std::string>();
    c.shortCode = r[1].as<std::string>();
    c.challengerId = r[2].as<std::string>();
    c.message = r[3].as<std::string>();
    c.minPlayers = r[4].as<int>();
    c.maxPlayers = r[5].as<int>();
    c.createdAtMs = r[6].as<int64_t>();
    c.startAtMs = r[7].as<int64_t>();
    c.endAtMs = r[8].as<int64_t>();
    c.state = r[9].as<std::string>();
    return c;
  }

  static std::vector<ChallengePlayer> PlayersOf(Tx& w, const std::string& challengeId) {
    std::vector<ChallengePlayer> out;
    for (const auto& row :
         w.exec_params("SELECT user_id, state FROM challenge_players WHERE challenge_id = $1"
                       " ORDER BY position",
                       challengeId))
      out.push_back({row[0].as<std::string>(), row[1].as<std::string>()});
    return out;
  }

  // libpq's own messages name the host and the database, never the password;
  // our message names the connection only in its redacted form.
  static std::unique_ptr<Connection> Connect(const std::string& connection) {
    try {
      return std::make_unique<Connection>(connection);
    } catch (const std::exception& e) {
      throw StorageError(Code::kUnavailable, "postgres: cannot connect to " +
                                                 RedactConnection(connection) + ": " + e.what());
    }
  }

  // libpq waits for a server that accepted the connection but does not
  // answer (frozen, overloaded) for ever unless told otherwise: a bounded
  // wait unless the operator set one.
  static std::string WithConnectTimeout(const std::string& connection) {
    if (connection.find("connect_timeout") != std::string::npos)
      return connection;
    if (connection.rfind("postgresql://", 0) == 0 || connection.rfind("postgres://", 0) == 0)
      return connection + (connection.find('?') == std::string::npos ? "?" : "&") +
             "connect_timeout=" + std::to_string(kConnectTimeoutSeconds);
    return connection + " connect_timeout=" + std::to_string(kConnectTimeoutSeconds);
  }
};

}  // namespace

std::unique_ptr<Storage> OpenPgStorage(const std::string& connection) {
  return std::make_unique<PgStorage>(connection);
}

}  // namespace qv::server
