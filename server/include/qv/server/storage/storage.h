#pragma once
// Everything quorvela-server keeps: accounts, device bindings, external ids,
// sessions and player statistics. Two implementations pass the same suite:
// SQLite (the default, one file in the data directory) and PostgreSQL
// (selected by a connection string). All calls are synchronous and made from
// the server's storage thread; a call that returns has committed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::server {

// Every failure of a storage call is thrown as a StorageError; a call that
// throws has changed nothing. Every text argument must be valid UTF-8 without
// NUL characters (kInvalid otherwise), so that both databases accept the same.
class StorageError : public std::runtime_error {
 public:
  enum class Code {
    kConflict,     // a unique name or id is taken (a bot's name, a provider's external id)
    kNotFound,     // the user id the call refers to has no account
    kSchema,       // the database was written by a newer server
    kInvalid,      // text no database can hold as given (a NUL character, broken UTF-8)
    kUnavailable,  // the database cannot be reached, or the connection broke off
    kFailure,      // anything else: I/O, a broken database
  };
  StorageError(Code code, const std::string& what) : std::runtime_error(what), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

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

// A friend challenge as the backend keeps it, so that it outlives a restart
// and still expires at its end time. States: "RUNNING" (invitations open),
// "WITHDRAWN" (the host withdrew or started it), "EXPIRED" (its end time
// passed). A player's answer: "INVITED", "ACCEPTED", "DECLINED".
struct ChallengePlayer {
  std::string userId;
  std::string state = "INVITED";
  bool operator==(const ChallengePlayer&) const = default;
};

struct ChallengeRecord {
  std::string challengeId;
  std::string shortCode;
  std::string challengerId;
  std::string message;
  int minPlayers = 0;
  int maxPlayers = 0;
  int64_t createdAtMs = 0;
  int64_t startAtMs = 0;
  int64_t endAtMs = 0;
  std::string state = "RUNNING";
  std::vector<ChallengePlayer> players;  // in the order they were invited
  bool operator==(const ChallengeRecord&) const = default;
};

// A device's push registration. deviceKey names the device for the account
// (the session it registered from), so a new id from the same device
// replaces its old one while the account's other devices keep theirs.
struct PushDevice {
  std::string userId;
  std::string deviceKey;
  std::string pushId;
  std::string deviceOs;
  int64_t updatedAtMs = 0;
  bool operator==(const PushDevice&) const = default;
};

struct SessionRecord {
  std::string tokenHash;  // never the token itself
  std::string userId;
  int64_t createdAtMs = 0;
  int64_t expiresAtMs = 0;
};

// One played word as a device uploaded it, with the votes it received.
struct WordUpload {
  int language = 0;      // 0 English, 1 Arabic
  std::string category;  // "Human", "Animal", "Plant", "Thing", "Country"
  std::string letter;    // the wheel letter of the round
  std::string word;      // as typed
  std::string wordKey;   // the form every spelling of the same word shares
  int32_t upVotes = 0;
  int32_t downVotes = 0;
  std::string userId;  // empty: anonymous
  int64_t createdAtMs = 0;
  bool operator==(const WordUpload&) const = default;
};

// What the accounts that uploaded one word gave it, each account counted once.
struct WordTally {
  int language = 0;
  std::string category, letter, wordKey;
  std::string word;  // the spelling of the latest upload
  int64_t accounts = 0;
  int64_t upVotes = 0;
  int64_t downVotes = 0;
};

struct LearnedWord {
  int language = 0;
  std::string category, letter, wordKey, word;
  int64_t learnedAtMs = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Breaks off the call running now on another thread, which then fails
  // (kUnavailable): a database that stopped answering must not hold its
  // caller for as long as it stays away. Safe from any thread, also when no
  // call runs. A storage whose calls cannot hang on a peer does nothing.
  virtual void Interrupt() {}

  // Applies every migration not yet applied; run once at start. Safe to run on
  // every start and from two servers at once; all missing steps go in one
  // transaction. Throws kSchema when the database is newer than this server.
  virtual void Migrate() = 0;
  // The highest applied migration; 0 for an empty database.
  virtual int SchemaVersion() = 0;

  // Runs body as one transaction: what it writes is committed together, or
  // not at all when it throws (the exception goes on to the caller). Called
  // inside another InTransaction it is a part of the outer transaction that
  // rolls back alone when it throws and commits with the outer one; every
  // writing call below is such a part too, so a write that throws inside (a
  // taken name) leaves the outer transaction usable. A read fails only when
  // the database or the connection does, and may fail the outer one. The storage worker runs many
  // requests' work in one outer transaction this way (group commit): one commit, one fsync.
  virtual void InTransaction(const std::function<void()>& body) = 0;

  // Commits whose disk sync comes later, so that one group's sync can overlap
  // the next group's work. While on, a top-level commit returns once its
  // writes are with the operating system (a killed server keeps them, a power
  // cut may not) and SyncCommitted() makes every commit returned before it
  // durable. A storage that cannot split the two (PostgreSQL syncs on its own
  // server) answers false and keeps syncing each commit. Off by default.
  virtual bool DeferSync(bool on) {
    (void)on;
    return false;
  }
  // Safe from another thread while this storage runs the next transaction.
  // Throws StorageError when the disk reports a failure.
  virtual void SyncCommitted() {}

  // Accounts. User ids are made by the storage (20 random hex characters).
  // Display names are kept as given. Guests may share a name; bot names are
  // unique among bots (kConflict for a second "botA01").
  virtual Account CreateAccount(const std::string& displayName, bool isBot) = 0;
  virtual std::optional<Account> FindAccount(const std::string& userId) = 0;
  // When several accounts carry the name, a bot wins, then the oldest account.
  virtual std::optional<Account> FindAccountByName(const std::string& displayName) = 0;
  // kNotFound for an unknown user, kConflict for a bot name taken by another bot.
  virtual void SetDisplayName(const std::string& userId, const std::string& displayName) = 0;

  // A device is known by its id; only the hash of its secret is kept. Binding
  // a known device again moves it to the new user and secret.
  virtual void BindDevice(const std::string& deviceId, const std::string& secretHash,
                          const std::string& userId) = 0;
  // The user id and secret hash bound to a device id.
  virtual std::optional<std::pair<std::string, std::string>> FindDevice(
      const std::string& deviceId) = 0;
  // A new guest account, its device (bound as BindDevice does) and its first
  // session (session.userId is filled in), written whole or not at all: what
  // a new device's sign-in writes. One part of its own inside InTransaction.
  virtual Account CreateDeviceAccount(const std::string& displayName, const std::string& deviceId,
                                      const std::string& secretHash, SessionRecord session) {
    Account account;
    InTransaction([&] {
      account = CreateAccount(displayName, false);
      BindDevice(deviceId, secretHash, account.userId);
      session.userId = account.userId;
      SaveSession(session);
    });
    return account;
  }

  // One id per provider and user (setting it again replaces it); an external
  // id belongs to one account only (kConflict when another account has it).
  virtual void SetExternalId(const std::string& userId, const std::string& provider,
                             const std::string& externalId) = 0;
  virtual std::optional<Account> FindAccountByExternalId(const std::string& provider,
                                                         const std::string& externalId) = 0;

  // Sessions, by the hash of their token. FindSession returns a session as
  // stored, expired or not: the caller compares expiresAtMs with its clock.
  virtual void SaveSession(const SessionRecord& session) = 0;
  virtual std::optional<SessionRecord> FindSession(const std::string& tokenHash) = 0;
  virtual void DeleteSession(const std::string& tokenHash) = 0;
  virtual void DeleteExpiredSessions(int64_t nowMs) = 0;

  // Statistics; nullopt when the player has none saved yet.
  virtual std::optional<PlayerStats> LoadStats(const std::string& userId) = 0;
  virtual void SaveStats(const std::string& userId, const PlayerStats& stats) = 0;
  // SaveStats replaces the player's numbers (kNotFound for an unknown user).
  // Saves several players' statistics in one transaction (group commit): all
  // are saved or, when one fails, none; the last entry of a user wins.
  virtual void SaveStatsBatch(const std::vector<std::pair<std::string, PlayerStats>>& batch) = 0;
  // Saves the statistics of every player of the batch who has an account
  // (the last entry of a user wins) and says in saved[i] whether batch[i]'s
  // were; an unknown player is no failure of the others, and only a failing
  // database throws. Inside InTransaction a storage may send the write with
  // the commit: `saved` is then filled once InTransaction has returned
  // (it means nothing when that throws) and must live until then.
  virtual void SaveStatsOfKnown(const std::vector<std::pair<std::string, PlayerStats>>& batch,
                                std::vector<char>& saved);
  // Inside InTransaction: reads these players' statistics in one go, for
  // LoadStats calls to come in the same transaction (a group commit about to
  // load them one by one), which answer from what was read until those
  // statistics are written. Storages whose reads cost no round trip ignore it.
  virtual void PrefetchStats(const std::vector<std::string>& userIds) { (void)userIds; }
  // The same for FindDevice calls to come (a group of sign-ins), until those
  // devices are bound again.
  virtual void PrefetchDevices(const std::vector<std::string>& deviceIds) { (void)deviceIds; }

  // Challenges. CreateChallenge stores the challenge with its players in one
  // transaction (kConflict for a taken id, kNotFound when the challenger or a
  // player has no account). The setters change one state each and throw
  // kNotFound for an unknown challenge or player.
  virtual void CreateChallenge(const ChallengeRecord& challenge) = 0;
  virtual std::optional<ChallengeRecord> FindChallenge(const std::string& challengeId) = 0;
  virtual void SetChallengeState(const std::string& challengeId, const std::string& state) = 0;
  virtual void SetChallengePlayerState(const std::string& challengeId, const std::string& userId,
                                       const std::string& state) = 0;
  // Every challenge in that state, oldest first.
  virtual std::vector<ChallengeRecord> ChallengesInState(const std::string& state) = 0;
  // Forgets challenges that ended (any state but "RUNNING") before the time.
  virtual void DeleteChallengesEndedBefore(int64_t endAtMs) = 0;

  // Push registrations. Saving replaces the entry of the same user and
  // device key, and takes the push id away from whoever held it before; an
  // account keeps at most maxPerUser devices, the least recently updated go
  // first. kNotFound for an unknown user.
  virtual void SavePushDevice(const PushDevice& device, std::size_t maxPerUser) = 0;
  virtual std::vector<PushDevice> PushDevicesOf(const std::string& userId) = 0;
  // A push id the push service reported as no longer valid.
  virtual void DeletePushId(const std::string& pushId) = 0;
  // Played words. AddWordUploads stores the uploads in one transaction; an
  // upload with an account also replaces that account's votes for its word.
  // It answers the tallies of every word an account uploaded in the batch,
  // once per word, in the order of first appearance. kNotFound (nothing
  // stored) when an upload names an unknown account.
  virtual std::vector<WordTally> AddWordUploads(const std::vector<WordUpload>& uploads) = 0;
  // The uploads in the order they were stored; at most `limit`, the oldest first.
  virtual std::vector<WordUpload> ListWordUploads(int64_t limit) = 0;
  // False when the word is already learned, or was removed by an operator.
  virtual bool LearnWord(const LearnedWord& word) = 0;
  // Learned words not removed, by language, category, letter and key.
  virtual std::vector<LearnedWord> ListLearnedWords() = 0;
  // Marks a learned word removed for good; false when no such word is learned.
  virtual bool RemoveLearnedWord(int language, const std::string& category,
                                 const std::string& letter, const std::string& wordKey) = 0;

  // Letters each player was given in their current match, per language (0
  // English, 1 Arabic), so that a round played on any relay rarely offers a
  // letter played before. Recording one twice keeps one.
  virtual std::map<int, std::set<int>> LoadPlayedLetters(const std::string& userId) = 0;
  virtual void RecordLetter(const std::string& userId, int language, int letterIndex) = 0;
  virtual void ForgetLetters(const std::string& userId) = 0;
};

// "sqlite:<path>" or a path opens SQLite; "postgresql://..." or
// "host=... dbname=..." opens PostgreSQL. The SQLite file's folder is created.
// Does not migrate: call Migrate() next. Throws StorageError (kFailure) when
// the database cannot be opened; the message never holds a password.
std::unique_ptr<Storage> OpenStorage(const std::string& connection);

// True when the connection names a PostgreSQL database.
bool IsPostgresConnection(const std::string& connection);

// The connection text with any password replaced by "***", for logs.
std::string RedactConnection(const std::string& connection);

}  // namespace qv::server
