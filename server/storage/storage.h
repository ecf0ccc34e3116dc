#pragma once
// Everything quorvela-server keeps: accounts, device bindings, external ids,
// sessions and player statistics. Two implementations pass the same suite:
// SQLite (the default, one file in the data directory) and PostgreSQL
// (selected by a connection string). All calls are synchronous and made from
// the server's storage thread; a call that returns has committed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::server {

struct Account {
  std::string userId;
  std::string displayName;
  std::map<std::string, std::string> externalIds;  // provider ("FB") -> id
  bool isBot = false;
  int64_t createdAtMs = 0;
};

// The ten numbers of a player's statistics, under the names the game saves
// them with.
struct PlayerStats {
  int32_t gamePlayed = 0;
  int32_t gameWon = 0;
  int32_t level = 1;
  int32_t highScore = 0;
  int32_t bestWinStreak = 0;
  int32_t achivementUnlocked = 0;
  int32_t coins = 0;
  int32_t stars = 0;
  int32_t tempStars = 0;
  int32_t divisor = 0;
  bool operator==(const PlayerStats&) const = default;
};

struct SessionRecord {
  std::string tokenHash;  // never the token itself
  std::string userId;
  int64_t createdAtMs = 0;
  int64_t expiresAtMs = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Applies every migration not yet applied; run once at start.
  virtual void Migrate() = 0;
  virtual int SchemaVersion() = 0;

  // Accounts. User ids are made by the storage (random, URL-safe text).
  virtual Account CreateAccount(const std::string& displayName, bool isBot) = 0;
  virtual std::optional<Account> FindAccount(const std::string& userId) = 0;
  virtual std::optional<Account> FindAccountByName(const std::string& displayName) = 0;
  virtual void SetDisplayName(const std::string& userId, const std::string& displayName) = 0;

  // A device is known by its id; only the hash of its secret is kept.
  virtual void BindDevice(const std::string& deviceId, const std::string& secretHash,
                          const std::string& userId) = 0;
  // The user id and secret hash bound to a device id.
  virtual std::optional<std::pair<std::string, std::string>> FindDevice(const std::string& deviceId) = 0;

  virtual void SetExternalId(const std::string& userId, const std::string& provider,
                             const std::string& externalId) = 0;
  virtual std::optional<Account> FindAccountByExternalId(const std::string& provider,
                                                         const std::string& externalId) = 0;

  // Sessions, by the hash of their token.
  virtual void SaveSession(const SessionRecord& session) = 0;
  virtual std::optional<SessionRecord> FindSession(const std::string& tokenHash) = 0;
  virtual void DeleteSession(const std::string& tokenHash) = 0;
  virtual void DeleteExpiredSessions(int64_t nowMs) = 0;

  // Statistics; nullopt when the player has none saved yet.
  virtual std::optional<PlayerStats> LoadStats(const std::string& userId) = 0;
  virtual void SaveStats(const std::string& userId, const PlayerStats& stats) = 0;
  // Saves several players' statistics in one transaction (group commit).
  virtual void SaveStatsBatch(const std::vector<std::pair<std::string, PlayerStats>>& batch) = 0;
};

// "sqlite:<path>" or a path opens SQLite; "postgresql://..." or
// "host=... dbname=..." opens PostgreSQL.
std::unique_ptr<Storage> OpenStorage(const std::string& connection);

}  // namespace qv::server
