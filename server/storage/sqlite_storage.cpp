#include "qv/server/storage/sqlite_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "qv/server/storage/storage_common.h"

namespace qv::server {
namespace {

using Code = StorageError::Code;
using detail::CheckText;

constexpr int kBusyTimeoutMs = 5000;
constexpr int kIdAttempts = 3;

[[noreturn]] void Fail(sqlite3* db, int rc, std::string_view doing) {
  Code code = Code::kFailure;
  switch (rc) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
      code = Code::kConflict;
      break;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      code = Code::kNotFound;
      break;
    default:
      break;
  }
  std::string what = "sqlite: ";
  what += doing;
  what += ": ";
  what += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw StorageError(code, what);
}

// A cached statement in use: parameters bound by position, reset when the
// use ends so the next one starts clean.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  Statement& Bind(int index, std::string_view text) {
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int index, int64_t value) {
    Check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }

  // True while a row is there to read.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
      return true;
    if (rc == SQLITE_DONE)
      return false;
    Fail(db_, sqlite3_extended_errcode(db_), sqlite3_sql(stmt_));
  }
  void Run() {
    while (Step()) {
    }
  }

  std::string Text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt_, column));
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK)
      Fail(db_, rc, "bind");
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Copies the write-ahead log back into the database file on a thread and a
// connection of its own, so that no commit waits for a checkpoint (writing
// and syncing pages of the whole file): commits only append to the log and
// sync it. A passive checkpoint neither blocks nor waits for the writer.
class Checkpointer {
 public:
  explicit Checkpointer(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
      thread_.join();
    sqlite3_close(db_);
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  bool Running() const { return db_ != nullptr; }

  // On the writer's thread, after each of its commits, with the pages its
  // log holds now.
  void AfterCommit(sqlite3* writer, int pages) {
    if (pages >= kHardPages || !Running()) {
      sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return;
    }
    if (pages < lastPages_)
      nudgedAt_ = 0;  // the log started over
    lastPages_ = pages;
    // Once a checkpoint has run, the next waits for another quarter of the
    // threshold unless the log started over.
    if (pages >= kPages && (nudgedAt_ == 0 || pages >= nudgedAt_ + kPages / 4)) {
      nudgedAt_ = pages;
      Nudge();
    }
  }

  // On the writer's thread, before each of its transactions: true when it
  // should copy the last few frames of the log itself first. The log can
  // start over only when a transaction of the writer begins with every frame
  // copied; a checkpointer beside a busy writer never sees that moment, and
  // the log would grow on behind it, checkpointed (and the file synced) again
  // after every commit. The checkpointer has copied it up to a moment ago;
  // the writer copies the frames since, and its transaction starts the log
  // over.
  bool TakeFinish() { return finish_.exchange(false); }

  void Nudge() {
    {
      std::lock_guard lock(mutex_);
      due_ = true;
    }
    wake_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || due_; });
      if (stop_)
        return;
      due_ = false;
      lock.unlock();
      // A failure (the disk) leaves the log as it is; the next nudge, or the
      // writer past the hard limit, tries again. Each round copies what the
      // writer added during the last, until that is little enough for the
      // writer to copy the rest itself without a noticeable pause.
      int copiedTo = -1;
      for (int round = 0; round < kMaxRounds; ++round) {
        int logged = 0;
        int copied = 0;
        if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) !=
                SQLITE_OK ||
            logged <= 0) {
          break;
        }
        // Frames a transaction still reads are left for the next round.
        const bool little = copied == logged && copiedTo >= 0 && logged - copiedTo <= kFinishPages;
        copiedTo = copied;
        if (little || round + 1 == kMaxRounds) {
          finish_.store(true);
          break;
        }
      }
      lock.lock();
    }
  }

  // Checkpoints run once the log holds kPages (a page changed by many commits
  // is then written to the file once); past kHardPages (this thread cannot
  // keep up, or could not start) the writer checkpoints by itself, so the
  // log stays bounded.
  static constexpr int kPages = 16384;      // 64 MiB of 4 KiB pages
  static constexpr int kHardPages = 65536;  // 256 MiB
  // What the writer may be left to copy (a few commits), and how many rounds
  // the checkpointer takes at most to get there.
  static constexpr int kFinishPages = 256;
  static constexpr int kMaxRounds = 3;

  sqlite3* db_ = nullptr;
  std::atomic<bool> finish_{false};  // set here, taken by the writer
  int lastPages_ = 0;                // the writer's
  int nudgedAt_ = 0;                 // the writer's
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(const std::string& path) {
    const std::filesystem::path file(path);
    std::error_code ec;
    if (file.has_parent_path())
      std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
      throw StorageError(Code::kFailure,
                         "sqlite: cannot create the folder of " + path + ": " + ec.message());
    }
    // The file holds secret hashes: only the server's user may read it. An
    // empty file is an empty database, and SQLite gives its journal files
    // the database's permissions.
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        fd >= 0) {
      ::close(fd);
    }
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string what = "sqlite: cannot open " + path + ": " +
                         (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
      sqlite3_close(db_);
      db_ = nullptr;
      throw StorageError(Code::kFailure, what);
    }
    try {
      Configure(path);
    } catch (...) {
      Close();
      throw;
    }
  }

  ~SqliteStorage() override {
    checkpointer_.reset();
    Close();
  }

  void Migrate() override {
    Transaction tx(*this);
    Exec(
        "CREATE TABLE IF NOT EXISTS schema_version ("
        " version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL) STRICT;");
    const int current = CurrentVersion();
    if (current > detail::LatestSchemaVersion()) {
      throw StorageError(Code::kSchema, "sqlite: the database has schema version " +
                                            std::to_string(current) + ", this server knows up to " +
                                            std::to_string(detail::LatestSchemaVersion()));
    }
    // Steps are numbered by the feature that added them and may land out of
    // order: every step not applied yet runs, not only those past the highest.
    std::set<int64_t> applied;
    {
      Statement q = Use("SELECT version FROM schema_version");
      while (q.Step())
        applied.insert(q.Int(0));
    }
    for (const auto& step : detail::Migrations()) {
      if (applied.count(step.version) != 0)
        continue;
      Exec(step.sqlite);
      Use("INSERT INTO schema_version (version, applied_at_ms) VALUES (?1, ?2)")
          .Bind(1, int64_t{step.version})
          .Bind(2, detail::NowMs())
          .Run();
    }
    tx.Commit();
  }

  void InTransaction(const std::function<void()>& body) override {
    Transaction tx(*this);
    body();
    tx.Commit();
  }

  bool DeferSync(bool on) override {
    if (walPath_.empty())
      return false;
    if (on != deferSync_) {
      // In WAL mode NORMAL commits append to the log without syncing it;
      // checkpoints and the log's reuse are still synced, so a power cut
      // loses only commits not synced yet, never the database's consistency.
      Exec(on ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
      deferSync_ = on;
    }
    return true;
  }

  void SyncCommitted() override {
    // A descriptor of our own on the log: fdatasync on any descriptor of a
    // file writes out everything given to the kernel for that file before
    // the call, whichever descriptor wrote it.
    std::lock_guard lock(walMutex_);
    if (walFd_ >= 0) {
      struct stat st {};
      if (::fstat(walFd_, &st) != 0 || st.st_nlink == 0) {
        // The log was removed (every connection closed) and perhaps made anew.
        ::close(walFd_);
        walFd_ = -1;
      }
    }
    if (walFd_ < 0) {
      walFd_ = ::open(walPath_.c_str(), O_RDONLY | O_CLOEXEC);
      if (walFd_ < 0) {
        if (errno == ENOENT)
          return;  // no log: everything is in the database file, synced by its checkpoint
        throw StorageError(Code::kFailure,
                           "sqlite: cannot open the log " + walPath_ + ": " + std::strerror(errno));
      }
    }
    if (::fdatasync(walFd_) != 0) {
      throw StorageError(Code::kFailure, "sqlite: syncing the log " + walPath_ +
                                             " failed: " + std::strerror(errno));
    }
  }

  int SchemaVersion() override {
    Statement q = Use("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1");
    q.Bind(1, "schema_version");
    if (!q.Step() || q.Int(0) == 0)
      return 0;
    return CurrentVersion();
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
        Use("INSERT INTO accounts (user_id, display_name, is_bot, created_at_ms)"
            " VALUES (?1, ?2, ?3, ?4)")
            .Bind(1, account.userId)
            .Bind(2, displayName)
            .Bind(3, int64_t{isBot ? 1 : 0})
            .Bind(4, account.createdAtMs)
            .Run();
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
    return ReadAccount(Use(kSelectAccount + std::string(" WHERE user_id = ?1")).Bind(1, userId));
  }

  std::optional<Account> FindAccountByName(const std::string& displayName) override {
    CheckText(displayName, "displayName");
    return ReadAccount(Use(kSelectAccount + std::string(" WHERE display_name = ?1"
                                                        " ORDER BY is_bot DESC, created_at_ms,"
                                                        " user_id LIMIT 1"))
                           .Bind(1, displayName));
  }

  void SetDisplayName(const std::string& userId, const std::string& displayName) override {
    CheckText(userId, "userId");
    CheckText(displayName, "displayName");
    Use("UPDATE accounts SET display_name = ?2 WHERE user_id = ?1")
        .Bind(1, userId)
        .Bind(2, displayName)
        .Run();
    if (sqlite3_changes(db_) == 0)
      throw UnknownUser(userId);
  }

  void BindDevice(const std::string& deviceId, const std::string& secretHash,
                  const std::string& userId) override {
    CheckText(deviceId, "deviceId");
    CheckText(secretHash, "secretHash");
    CheckText(userId, "userId");
    Use("INSERT INTO devices (device_id, secret_hash, user_id) VALUES (?1, ?2, ?3)"
        " ON CONFLICT (device_id) DO UPDATE"
        " SET secret_hash = excluded.secret_hash, user_id = excluded.user_id")
        .Bind(1, deviceId)
        .Bind(2, secretHash)
        .Bind(3, userId)
        .Run();
  }

  std::optional<std::pair<std::string, std::string>> FindDevice(
      const std::string& deviceId) override {
    CheckText(deviceId, "deviceId");
    Statement q = Use("SELECT user_id, secret_hash FROM devices WHERE device_id = ?1");
    q.Bind(1, deviceId);
    if (!q.Step())
      return std::nullopt;
    return std::make_pair(q.Text(0), q.Text(1));
  }

  void SetExternalId(const std::string& userId, const std::string& provider,
                     const std::string& externalId) override {
    CheckText(userId, "userId");
    CheckText(provider, "provider");
    CheckText(externalId, "externalId");
    Transaction tx(*this);
    Use("DELETE FROM external_ids WHERE user_id = ?1 AND provider = ?2")
        .Bind(1, userId)
        .Bind(2, provider)
        .Run();
    Use("INSERT INTO external_ids (provider, external_id, user_id) VALUES (?1, ?2, ?3)")
        .Bind(1, provider)
        .Bind(2, externalId)
        .Bind(3, userId)
        .Run();
    tx.Commit();
  }

  std::optional<Account> FindAccountByExternalId(const std::string& provider,
                                                 const std::string& externalId) override {
    CheckText(provider, "provider");
    CheckText(externalId, "externalId");
    Statement q = Use("SELECT user_id FROM external_ids WHERE provider = ?1 AND external_id = ?2");
    q.Bind(1, provider).Bind(2, externalId);
    if (!q.Step())
      return std::nullopt;
    const std::string userId = q.Text(0);
    return FindAccount(userId);
  }

  void SaveSession(const SessionRecord& session) override {
    CheckText(session.tokenHash, "tokenHash");
    CheckText(session.userId, "userId");
    Use("INSERT INTO sessions (token_hash, user_id, created_at_ms, expires_at_ms)"
        " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (token_hash) DO UPDATE"
        " SET user_id = excluded.user_id, created_at_ms = excluded.created_at_ms,"
        " expires_at_ms = excluded.expires_at_ms")
        .Bind(1, session.tokenHash)
        .Bind(2, session.userId)
        .Bind(3, session.createdAtMs)
        .Bind(4, session.expiresAtMs)
        .Run();
  }

  std::optional<SessionRecord> FindSession(const std::string& tokenHash) override {
    CheckText(tokenHash, "tokenHash");
    Statement q =
        Use("SELECT user_id, created_at_ms, expires_at_ms FROM sessions WHERE token_hash = ?1");
    q.Bind(1, tokenHash);
    if (!q.Step())
      return std::nullopt;
    return SessionRecord{tokenHash, q.Text(0), q.Int(1), q.Int(2)};
  }

  void DeleteSession(const std::string& tokenHash) override {
    CheckText(tokenHash, "tokenHash");
    Use("DELETE FROM sessions WHERE token_hash = ?1").Bind(1, tokenHash).Run();
  }

  void DeleteExpiredSessions(int64_t nowMs) override {
    Use("DELETE FROM sessions WHERE expires_at_ms <= ?1").Bind(1, nowMs).Run();
  }

  std::optional<PlayerStats> LoadStats(const std::string& userId) override {
    CheckText(userId, "userId");
    Statement q =
        Use("SELECT game_played, game_won, level, high_score, best_win_streak, achivement_unlocked,"
            " coins, stars, temp_stars, divisor FROM player_stats WHERE user_id = ?1");
    q.Bind(1, userId);
    if (!q.Step())
      return std::nullopt;
    auto n = [&](int column) { return static_cast<int32_t>(q.Int(column)); };
    return PlayerStats{n(0), n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8), n(9)};
  }

  void SaveStats(const std::string& userId, const PlayerStats& stats) override {
    CheckText(userId, "userId");
    WriteStats(userId, stats, detail::NowMs());
  }

  void SaveStatsBatch(const std::vector<std::pair<std::string, PlayerStats>>& batch) override {
    for (const auto& [userId, stats] : batch)
      CheckText(userId, "userId");
    const int64_t now = detail::NowMs();
    Transaction tx(*this);
    for (const auto& [userId, stats] : batch)
      WriteStats(userId, stats, now);
    tx.Commit();
  }

  void CreateChallenge(const ChallengeRecord& c) override {
    for (const std::string* t : {&c.challengeId, &c.shortCode, &c.challengerId, &c.message})
      CheckText(*t, "challenge");
    for (const auto& p : c.players)
      CheckText(p.userId, "userId");
    Transaction tx(*this);
    Use("INSERT INTO challenges (challenge_id, short_code, challenger_id, message, min_players,"
        " max_players, created_at_ms, start_at_ms, end_at_ms, state)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
        .Bind(1, c.challengeId)
        .Bind(2, c.shortCode)
        .Bind(3, c.challengerId)
        .Bind(4, c.message)
        .Bind(5, int64_t{c.minPlayers})
        .Bind(6, int64_t{c.maxPlayers})
        .Bind(7, c.createdAtMs)
        .Bind(8, c.startAtMs)
        .Bind(9, c.endAtMs)
        .Bind(10, c.state)
        .Run();
    int64_t position = 0;
    for (const auto& p : c.players)
      Use("INSERT INTO challenge_players (challenge_id, user_id, position, state)"
          " VALUES (?1, ?2, ?3, ?4)")
          .Bind(1, c.challengeId)
          .Bind(2, p.userId)
          .Bind(3, position++)
          .Bind(4, p.state)
          .Run();
    tx.Commit();
  }

  std::optional<ChallengeRecord> FindChallenge(const std::string& challengeId) override {
    CheckText(challengeId, "challengeId");
    Statement q = Use(std::string(kSelectChallenge) + " WHERE challenge_id = ?1");
    q.Bind(1, challengeId);
    if (!q.Step())
      return std::nullopt;
    ChallengeRecord c = ReadChallenge(q);
    c.players = ChallengePlayersOf(c.challengeId);
    return c;
  }

  void SetChallengeState(const std::string& challengeId, const std::string& state) override {
    CheckText(challengeId, "challengeId");
    CheckText(state, "state");
    Use("UPDATE challenges SET state = ?2 WHERE challenge_id = ?1")
        .Bind(1, challengeId)
        .Bind(2, state)
        .Run();
    if (sqlite3_changes(db_) == 0)
      throw StorageError(Code::kNotFound, "no challenge " + challengeId);
  }

  void SetChallengePlayerState(const std::string& challengeId, const std::string& userId,
                               const std::string& state) override {
    CheckText(challengeId, "challengeId");
    CheckText(userId, "userId");
    CheckText(state, "state");
    Use("UPDATE challenge_players SET state = ?3 WHERE challenge_id = ?1 AND user_id = ?2")
        .Bind(1, challengeId)
        .Bind(2, userId)
        .Bind(3, state)
        .Run();
    if (sqlite3_changes(db_) == 0)
      throw StorageError(Code::kNotFound, "no player " + userId + " in challenge " + challengeId);
  }

  std::vector<ChallengeRecord> ChallengesInState(const std::string& state) override {
    CheckText(state, "state");
    std::vector<ChallengeRecord> out;
    {
      Statement q = Use(std::string(kSelectChallenge) +
                        " WHERE state = ?1 ORDER BY created_at_ms, challenge_id");
      q.Bind(1, state);
      while (q.Step())
        out.push_back(ReadChallenge(q));
    }
    for (auto& c : out)
      c.players = ChallengePlayersOf(c.challengeId);
    return out;
  }

  void DeleteChallengesEndedBefore(int64_t endAtMs) override {
    Use("DELETE FROM challenges WHERE state <> 'RUNNING' AND end_at_ms < ?1")
        .Bind(1, endAtMs)
        .Run();
  }

  void SavePushDevice(const PushDevice& d, std::size_t maxPerUser) override {
    for (const std::string* t : {&d.userId, &d.deviceKey, &d.pushId, &d.deviceOs})
      CheckText(*t, "push device");
    Transaction tx(*this);
    Use("DELETE FROM push_devices WHERE push_id = ?1").Bind(1, d.pushId).Run();
    Use("INSERT INTO push_devices (user_id, device_key, push_id, device_os, updated_at_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (user_id, device_key) DO UPDATE"
        " SET push_id = excluded.push_id, device_os = excluded.device_os,"
        " updated_at_ms = excluded.updated_at_ms")
        .Bind(1, d.userId)
        .Bind(2, d.deviceKey)
        .Bind(3, d.pushId)
        .Bind(4, d.deviceOs)
        .Bind(5, d.updatedAtMs)
        .Run();
    Use("DELETE FROM push_devices WHERE user_id = ?1 AND push_id NOT IN (SELECT push_id FROM"
        " push_devices WHERE user_id = ?1 ORDER BY updated_at_ms DESC, push_id DESC LIMIT ?2)")
        .Bind(1, d.userId)
        .Bind(2, static_cast<int64_t>(maxPerUser))
        .Run();
    tx.Commit();
  }

  std::vector<PushDevice> PushDevicesOf(const std::string& userId) override {
    CheckText(userId, "userId");
    std::vector<PushDevice> out;
    Statement q =
        Use("SELECT device_key, push_id, device_os, updated_at_ms FROM push_devices"
            " WHERE user_id = ?1 ORDER BY updated_at_ms DESC, push_id DESC");
    q.Bind(1, userId);
    while (q.Step())
      out.push_back({userId, q.Text(0), q.Text(1), q.Text(2), q.Int(3)});
    return out;
  }

  void DeletePushId(const std::string& pushId) override {
    CheckText(pushId, "pushId");
    Use("DELETE FROM push_devices WHERE push_id = ?1").Bind(1, pushId).Run();
  }

  std::map<int, std::set<int>> LoadPlayedLetters(const std::string& userId) override {
    CheckText(userId, "userId");
    Statement q = Use("SELECT language, letter FROM played_letters WHERE user_id = ?1");
    q.Bind(1, userId);
    std::map<int, std::set<int>> out;
    while (q.Step())
      out[static_cast<int>(q.Int(0))].insert(static_cast<int>(q.Int(1)));
    return out;
  }

  void RecordLetter(const std::string& userId, int language, int letterIndex) override {
    CheckText(userId, "userId");
    Use("INSERT INTO played_letters (user_id, language, letter) VALUES (?1, ?2, ?3)"
        " ON CONFLICT DO NOTHING")
        .Bind(1, userId)
        .Bind(2, static_cast<int64_t>(language))
        .Bind(3, static_cast<int64_t>(letterIndex))
        .Run();
  }

  void ForgetLetters(const std::string& userId) override {
    CheckText(userId, "userId");
    Use("DELETE FROM played_letters WHERE user_id = ?1").Bind(1, userId).Run();
  }

  std::vector<WordTally> AddWordUploads(const std::vector<WordUpload>& uploads) override {
    for (const auto& u : uploads) {
      CheckText(u.category, "category");
      CheckText(u.letter, "letter");
      CheckText(u.word, "word");
      CheckText(u.wordKey, "wordKey");
      CheckText(u.userId, "userId");
    }
    std::vector<WordTally> tallies;
    if (uploads.empty())
      return tallies;
    Transaction tx(*this);
    for (const auto& u : uploads) {
      Statement insert =
          Use("INSERT INTO word_uploads (language, category, letter, word, word_key, up_votes,"
              " down_votes, user_id, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      insert.Bind(1, int64_t{u.language})
          .Bind(2, u.category)
          .Bind(3, u.letter)
          .Bind(4, u.word)
          .Bind(5, u.wordKey)
          .Bind(6, int64_t{u.upVotes})
          .Bind(7, int64_t{u.downVotes})
          .Bind(9, u.createdAtMs);
      if (!u.userId.empty())
        insert.Bind(8, u.userId);
      insert.Run();
      if (u.userId.empty())
        continue;
      Use("INSERT INTO word_votes (language, category, letter, word_key, user_id, word, up_votes,"
          " down_votes, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
          " ON CONFLICT (language, category, letter, word_key, user_id) DO UPDATE SET"
          " word = excluded.word, up_votes = excluded.up_votes,"
          " down_votes = excluded.down_votes, updated_at_ms = excluded.updated_at_ms")
          .Bind(1, int64_t{u.language})
          .Bind(2, u.category)
          .Bind(3, u.letter)
          .Bind(4, u.wordKey)
          .Bind(5, u.userId)
          .Bind(6, u.word)
          .Bind(7, int64_t{u.upVotes})
          .Bind(8, int64_t{u.downVotes})
          .Bind(9, u.createdAtMs)
          .Run();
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
      Statement q =
          Use("SELECT count(*), coalesce(sum(up_votes), 0), coalesce(sum(down_votes), 0)"
              " FROM word_votes WHERE language = ?1 AND category = ?2 AND letter = ?3"
              " AND word_key = ?4");
      q.Bind(1, int64_t{t.language}).Bind(2, t.category).Bind(3, t.letter).Bind(4, t.wordKey);
      if (q.Step()) {
        t.accounts = q.Int(0);
        t.upVotes = q.Int(1);
        t.downVotes = q.Int(2);
      }
    }
    tx.Commit();
    return tallies;
  }

  std::vector<WordUpload> ListWordUploads(int64_t limit) override {
    std::vector<WordUpload> out;
    Statement q =
        Use("SELECT language, category, letter, word, word_key, up_votes, down_votes,"
            " coalesce(user_id, ''), created_at_ms FROM word_uploads ORDER BY id LIMIT ?1");
    q.Bind(1, limit);
    while (q.Step()) {
      out.push_back({static_cast<int>(q.Int(0)), q.Text(1), q.Text(2), q.Text(3), q.Text(4),
                     static_cast<int32_t>(q.Int(5)), static_cast<int32_t>(q.Int(6)), q.Text(7),
                     q.Int(8)});
    }
    return out;
  }

  bool LearnWord(const LearnedWord& w) override {
    CheckText(w.category, "category");
    CheckText(w.letter, "letter");
    CheckText(w.word, "word");
    CheckText(w.wordKey, "wordKey");
    Use("INSERT INTO learned_words (language, category, letter, word_key, word, learned_at_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING")
        .Bind(1, int64_t{w.language})
        .Bind(2, w.category)
        .Bind(3, w.letter)
        .Bind(4, w.wordKey)
        .Bind(5, w.word)
        .Bind(6, w.learnedAtMs)
        .Run();
    return sqlite3_changes(db_) > 0;
  }

  std::vector<LearnedWord> ListLearnedWords() override {
    std::vector<LearnedWord> out;
    Statement q =
        Use("SELECT language, category, letter, word_key, word, learned_at_ms FROM learned_words"
            " WHERE removed = 0 ORDER BY language, category, letter, word_key");
    while (q.Step())
      out.push_back(
          {static_cast<int>(q.Int(0)), q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Int(5)});
    return out;
  }

  bool RemoveLearnedWord(int language, const std::string& category, const std::string& letter,
                         const std::string& wordKey) override {
    CheckText(category, "category");
    CheckText(letter, "letter");
    CheckText(wordKey, "wordKey");
    Use("UPDATE learned_words SET removed = 1 WHERE language = ?1 AND category = ?2"
        " AND letter = ?3 AND word_key = ?4 AND removed = 0")
        .Bind(1, int64_t{language})
        .Bind(2, category)
        .Bind(3, letter)
        .Bind(4, wordKey)
        .Run();
    return sqlite3_changes(db_) > 0;
  }

 private:
  static constexpr const char* kSelectChallenge =
      "SELECT challenge_id, short_code, challenger_id, message, min_players, max_players,"
      " created_at_ms, start_at_ms, end_at_ms, state FROM challenges";

  static ChallengeRecord ReadChallenge(const Statement& q) {
    ChallengeRecord c;
    c.challengeId = q.Text(0);
    c.shortCode = q.Text(1);
    c.challengerId = q.Text(2);
    c.message = q.Text(3);
    c.minPlayers = static_cast<int>(q.Int(4));
    c.maxPlayers = static_cast<int>(q.Int(5));
    c.createdAtMs = q.Int(6);
    c.startAtMs = q.Int(7);
    c.endAtMs = q.Int(8);
    c.state = q.Text(9);
    return c;
  }

  std::vector<ChallengePlayer> ChallengePlayersOf(const std::string& challengeId) {
    std::vector<ChallengePlayer> out;
    Statement q = Use(
        "SELECT user_id, state FROM challenge_players WHERE challenge_id = ?1 ORDER BY position");
    q.Bind(1, challengeId);
    while (q.Step())
      out.push_back({q.Text(0), q.Text(1)});
    return out;
  }

  static constexpr const char* kSelectAccount =
      "SELECT user_id, display_name, is_bot, created_at_ms FROM accounts";

  // BEGIN IMMEDIATE takes the write lock up front, so a transaction never
  // fails half-way because another connection started writing first. Inside
  // another transaction it is a savepoint: it rolls back alone and commits
  // with the outer one.
  class Transaction {
   public:
    // The statements are prepared once: every request of a group commit
    // opens and releases a savepoint of its own, so parsing them each time
    // would cost more than the small writes between them.
    explicit Transaction(SqliteStorage& s) : s_(s), nested_(s.depth_ > 0) {
      if (!nested_ && s_.checkpointer_ && s_.checkpointer_->TakeFinish()) {
        sqlite3_wal_checkpoint_v2(s_.db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
      s_.Use(nested_ ? "SAVEPOINT qv_part" : "BEGIN IMMEDIATE").Run();
      ++s_.depth_;
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
      if (done_)
        return;
      --s_.depth_;
      sqlite3_exec(s_.db_, nested_ ? "ROLLBACK TO qv_part; RELEASE qv_part" : "ROLLBACK", nullptr,
                   nullptr, nullptr);
    }
    void Commit() {
      s_.Use(nested_ ? "RELEASE qv_part" : "COMMIT").Run();
      --s_.depth_;
      done_ = true;
    }

   private:
    SqliteStorage& s_;
    bool nested_;
    bool done_ = false;
  };

  void Configure(const std::string& path) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // journal_mode answers with the mode it ended up in; a file system
    // without shared memory would fall back silently, so say so instead.
    {
      Statement wal(db_, Prepare("PRAGMA journal_mode=WAL"));
      if (!wal.Step() || wal.Text(0) != "wal") {
        throw StorageError(Code::kFailure, "sqlite: " + path + " cannot use a WAL journal");
      }
    }
    // Every commit is synced: an answered request survives a power cut, not
    // only a killed process.
    Exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
    if (const char* db = sqlite3_db_filename(db_, "main"); db != nullptr && *db != '\0') {
      if (const char* wal = sqlite3_filename_wal(db); wal != nullptr)
        walPath_ = wal;
    }
    // Accounts, devices and sessions are keyed by random ids, so every
    // sign-up touches a page of its own in several indexes: a cache that
    // holds them saves a read per page. The log is cut back to 128 MiB when
    // it starts over. Each request of a group commit is a savepoint, whose
    // journal of the pages it changes would spill to a temporary file past
    // 64 KiB (written, cut and closed again for every group): it stays in
    // memory instead, a few MiB at most for a whole group.
    Exec(
        "PRAGMA cache_size=-65536; PRAGMA journal_size_limit=134217728;"
        " PRAGMA temp_store=MEMORY;");
    // Checkpoints run on a thread of their own (see Checkpointer).
    checkpointer_ = std::make_unique<Checkpointer>(path);
    sqlite3_wal_hook(
        db_,
        [](void* arg, sqlite3* db, const char*, int pages) -> int {
          static_cast<Checkpointer*>(arg)->AfterCommit(db, pages);
          return SQLITE_OK;
        },
        checkpointer_.get());
  }

  void Close() {
    std::lock_guard lock(walMutex_);
    if (walFd_ >= 0)
      ::close(walFd_);
    walFd_ = -1;
    for (auto& [sql, stmt] : cache_)
      sqlite3_finalize(stmt);
    cache_.clear();
    if (db_ != nullptr)
      sqlite3_close(db_);
    db_ = nullptr;
  }

  // Only for our own constant SQL without parameters.
  void Exec(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
      std::string what = error != nullptr ? error : sqlite3_errstr(rc);
      sqlite3_free(error);
      throw StorageError(rc == SQLITE_CONSTRAINT ? Code::kConflict : Code::kFailure,
                         "sqlite: " + what);
    }
  }

  sqlite3_stmt* Prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end())
      return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK)
      Fail(db_, rc, sql);
    cache_.emplace(sql, stmt);
    return stmt;
  }

  Statement Use(const std::string& sql) { return Statement(db_, Prepare(sql)); }

  int CurrentVersion() {
    Statement q = Use("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    q.Step();
    return static_cast<int>(q.Int(0));
  }

  std::optional<Account> ReadAccount(Statement& q) {
    if (!q.Step())
      return std::nullopt;
    Account a;
    a.userId = q.Text(0);
    a.displayName = q.Text(1);
    a.isBot = q.Int(2) != 0;
    a.createdAtMs = q.Int(3);
    a.externalIds = ExternalIdsOf(a.userId);
    return a;
  }

  std::map<std::string, std::string> ExternalIdsOf(const std::string& userId) {
    std::map<std::string, std::string> ids;
    Statement q = Use("SELECT provider, external_id FROM external_ids WHERE user_id = ?1");
    q.Bind(1, userId);
    while (q.Step())
      ids[q.Text(0)] = q.Text(1);
    return ids;
  }

  void WriteStats(const std::string& userId, const PlayerStats& s, int64_t now) {
    Use("INSERT INTO player_stats (user_id, game_played, game_won, level, high_score,"
        " best_win_streak, achivement_unlocked, coins, stars, temp_stars, divisor, updated_at_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
        " ON CONFLICT (user_id) DO UPDATE SET game_played = excluded.game_played,"
        " game_won = excluded.game_won, level = excluded.level,"
        " high_score = excluded.high_score, best_win_streak = excluded.best_win_streak,"
        " achivement_unlocked = excluded.achivement_unlocked, coins = excluded.coins,"
        " stars = excluded.stars, temp_stars = excluded.temp_stars,"
        " divisor = excluded.divisor, updated_at_ms = excluded.updated_at_ms")
        .Bind(1, userId)
        .Bind(2, int64_t{s.gamePlayed})
        .Bind(3, int64_t{s.gameWon})
        .Bind(4, int64_t{s.level})
        .Bind(5, int64_t{s.highScore})
        .Bind(6, int64_t{s.bestWinStreak})
        .Bind(7, int64_t{s.achivementUnlocked})
        .Bind(8, int64_t{s.coins})
        .Bind(9, int64_t{s.stars})
        .Bind(10, int64_t{s.tempStars})
        .Bind(11, int64_t{s.divisor})
        .Bind(12, now)
        .Run();
  }

  static StorageError UnknownUser(const std::string& userId) {
    return StorageError(Code::kNotFound, "no account " + userId);
  }

  sqlite3* db_ = nullptr;
  std::unique_ptr<Checkpointer> checkpointer_;
  bool deferSync_ = false;
  std::mutex walMutex_;
  std::string walPath_;
  int walFd_ = -1;
  int depth_ = 0;  // open transactions, the outermost first
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace

std::unique_ptr<Storage> OpenSqliteStorage(const std::string& path) {
  return std::make_unique<SqliteStorage>(path);
}

}  // namespace qv::server
