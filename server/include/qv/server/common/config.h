#pragma once
// The whole server's settings, with working defaults for one machine. Every
// address, port, path, credential and timing can be set in a TOML file, in
// QV_* environment variables and on the command line; later sources win:
// flags > environment > file > defaults.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::server {

// The round script's clock. The devices count word entry down as 41 - n and
// a vote step as 6 - n over the ticks n they get, so a tick is a second
// unless a test or a demo wants whole rounds in seconds.
struct RoundTimings {
  double tickSeconds = 1;
  double wordEntrySeconds = 41;
  double voteStepSeconds = 6;
  double rollCallTimeoutSeconds = 10;
  double readyTimeoutSeconds = 10;
  double spinnerTimeoutSeconds = 20;    // every wheel to stop after the letter
  double voteStartTimeoutSeconds = 15;  // a device to begin the next vote step
  double resultsTimeoutSeconds = 15;    // round points after the last vote step
  double sessionGraceSeconds = 60;      // a finished round's session stays open
  double matchmakingWaitSeconds = 20;
  // The round script checks every vote, answer, letter refusal and claimed
  // score; off only to measure what that costs.
  bool referee = true;
  // Bots vote on the other answers like people: true for a word the word
  // index knows for the letter and category, false for any other. Off, bots
  // cast no votes and an answer nobody votes down counts.
  bool botVotes = true;
  // Bots type their words over the word entry at their level's pace, so a
  // stop pressed early leaves them what they had typed. Off, the host's bot
  // words count whole as soon as they come.
  bool botTyping = true;
};

struct RelaySettings {
  std::string publicHost;   // what clients connect to; empty: the listen address
  int tickIntervalMs = 10;  // how often round scripts look at their clock
  int maxSessions = 1000;   // per shard
  int maxJoinedPeers = 4000;
  // A dropped player's seat is kept this long for it to come back.
  double seatGraceSeconds = 30;
  // How long a silent connection may stay before it counts as dropped.
  double dropDetectSeconds = 5;
  // Silence from a player after which the relay pings it (at most the drop
  // detection; 0: ENet's 500 ms). Devices ping after 500 ms themselves.
  int pingIntervalMs = 1500;
  // Least time between two passes of a shard over its connections (each
  // walks all of them): longer batches more datagrams a pass for that much
  // more delay.
  int minPassUs = 1000;
  // While a shard has more datagrams waiting than one pass reads, the
  // copies it routes wait up to this long to go out together (fewer, fuller
  // datagrams for that much more delay); 0: never.
  int coalesceUs = 5000;
  int maxPacketsPerPeerPerSecond = 200;  // past it: slow down, unreliable packets dropped
  int floodGraceMs = 3000;               // still past it this long after: disconnected
  int overloadMs = 500;                  // behind this long: no new sessions
  int maxQueuedKibPerPeer = 256;  // queued for one player past this: it is cut and may rejoin
  int maxQueuedMib = 64;          // queued for all players: past it, those over an equal share
  // Queued for all players past this: senders into the fullest queues are
  // held back (0: never); what one of them may have waiting before ENet
  // leaves its packets unacknowledged on the device.
  int backPressureMib = 16;
  int maxHeldKibPerPeer = 12;
  int heldProgressMs = 500;  // a held-back player moves a packet on at least this often
  // A busy shard paces players: how often it judges the pace (0: never), the
  // least pace it asks, and how often a paced shard sends a player's copies.
  int pacePeriodMs = 1000;
  int paceAfterBusyPeriods = 2;  // busy periods in a row before pacing starts
  int minPace = 4;
  int pacedBatchMs = 200;
  // Reliable data a player may have sent unacknowledged (ENet's window).
  int peerSendWindowKib = 4;
  // While behind, later rounds of matches played here this recently open.
  int laterRoundWithinSeconds = 120;
  int shards = 0;    // relay threads, each its own port from relay.port on; 0: one per core
  int maxFouls = 5;  // packets against the rules a peer may send in a match
};

// Several processes: relay processes register their shards with the
// backends, which place matches on them.
struct ClusterSettings {
  // Signs what relay processes and backends tell each other. Empty: this
  // backend takes no relay process and a relay process does not start.
  std::string secret;
  // A relay process: the backends' HTTP addresses it registers with,
  // comma-separated ("http://10.0.0.5:4011,http://10.0.0.6:4011").
  std::string backends;
  // A relay process: its name, the prefix of its shards' names; empty: relay-<relay port>.
  std::string relayName;
  // The control address backends reach this relay process at; empty:
  // http://<listen address>:<http port>.
  std::string relayControlUrl;
  // A backend: how long a relay process has to answer a question (open a
  // session, say whether a seat is held) before the match goes to another
  // shard, and how long one that did not answer gets no new match.
  int64_t relayCallTimeoutMs = 1000;
  int64_t relayRetryAfterMs = 10'000;
  // Several backend nodes: the Redis they share ("host:port"; empty: this
  // process keeps presence, notifications and matchmaking to itself).
  std::string redis;
  std::string redisPassword;
  // A backend node's name in logs and node ids (empty: "node").
  std::string nodeName;
  // How long the matchmaker's lease lasts without renewal.
  int leaseMs = 3000;
};

struct WordSettings {
  std::string indexFile;  // empty: the index built with the server, else <dataDir>/word_index.tsv
  double botChanceA = 0.55;  // how often a bot has a word in each round
  double botChanceB = 0.70;
  double botChanceC = 0.85;
};

// Friend challenges: how long one runs on the server's clock.
struct ChallengeSettings {
  double defaultLifetimeSeconds = 60;  // when the device's end time is unusable
  double maxLifetimeSeconds = 600;     // the latest end a device may ask for
  double fixedLifetimeSeconds = 0;     // above 0: every challenge lasts this long
  double graceSeconds = 600;           // an ended challenge still joins its players
};

// Where push messages go: "dev" (the development push service on the HTTP
// port) or "fcm" (FCM's HTTP v1 API with a service account file).
struct PushSettings {
  std::string service = "dev";
  std::string fcmServiceAccountFile;
  std::string fcmSendUrl;  // empty: the v1 address of the account's project
};

// Played words the devices upload, and when they teach the bots.
struct UploadSettings {
  int64_t minAccounts = 5;           // different accounts that uploaded the word
  int64_t minTrueVotes = 5;          // true votes of those accounts together
  double trueToFalse = 4;            // true votes at least this many times the false ones
  double perSecond = 20;             // uploads one address may send steadily
  double burst = 60;                 // and at once
  double learnedReloadSeconds = 30;  // re-read learned words (an operator may remove some)
};

// The development ad network on the plain HTTP port.
struct AdSettings {
  std::string appId = "quorvela-dev-app";
  double fillRate = 1.0;
  double failureRate = 0.0;
  double delaySeconds = 0.2;
  double videoSeconds = 5;
};

struct RateLimit {
  double messagesPerSecond = 50;  // steady rate a connection may send
  double burst = 100;             // messages it may send at once
  int refusalsBeforeClose = 20;   // refused messages in a row before we hang up
};

struct ServerConfig {
  std::string listenAddress = "127.0.0.1";
  // "all": one process serves everything (with its own relay shards);
  // "backend": no relay of its own, matches go to registered relay processes;
  // "relay": relay shards only, registered with cluster.backends.
  std::string role = "all";
  int backendPort = 4010;
  std::string backendPath = "/backend";
  int httpPort = 4011;
  int relayPort = 4012;
  int wordsPort = 4013;

  std::string dataDir;               // empty: $XDG_DATA_HOME/quorvela-server or ~/.local/share/...
  std::string storage;               // empty: sqlite file in the data dir
  int storageConnections = 4;        // PostgreSQL connections (SQLite always uses one)
  int storageQueueTimeoutMs = 5000;  // a request waiting longer for storage fails
  int storageCallTimeoutMs = 10000;  // a storage call running longer is broken off
  int storageMaxBatch = 256;         // requests in one commit (1: a commit each)
  bool storageOverlapSync = true;    // SQLite: a group's sync overlaps the next group's work
  std::string serverSecret;          // empty: read or generated in <dataDir>/server_secret
  std::string tlsCertFile;           // empty: <dataDir>/words_cert.pem, generated on first start
  std::string tlsKeyFile;            // empty: <dataDir>/words_key.pem
  std::string androidVersion = "1.0.0";
  std::string androidForceUpdate = "0";

  RoundTimings round;
  RelaySettings relay;
  ClusterSettings cluster;
  WordSettings words;
  UploadSettings uploads;
  AdSettings ads;
  // Tips and credits; empty: the data files that came with the server.
  std::string wordDataDir;
  RateLimit rateLimit;
  ChallengeSettings challenges;
  PushSettings push;
  bool testMode = false;
  int64_t maxMessageBytes = 64 * 1024;
  int64_t maxHttpRequestBytes = 16 * 1024;
  int64_t sessionLifetimeSeconds = 30 * 24 * 3600;
  std::string logLevel = "info";
};

// Looks an environment variable up; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup ProcessEnvironment();

struct ConfigResult {
  ServerConfig config;
  bool printConfig = false;  // --print-config was given
  bool exitNow = false;      // --help was shown or an error was reported
  int exitCode = 0;
  std::string message;  // help text or the error
};

// Reads flags (argv), the environment and the TOML file named by --config or
// QV_CONFIG. Never throws; errors come back in message with exitCode 2.
ConfigResult LoadConfig(int argc, const char* const* argv, const EnvLookup& env);

// Fills the empty paths from the data directory (without touching the disk).
void ResolvePaths(ServerConfig& config, const EnvLookup& env);

// Creates the data directory and reads or generates the server secret
// (file mode 0600). Throws std::runtime_error on failure.
void PrepareDataDir(ServerConfig& config);

// TOML text of every setting, secrets replaced by "<redacted>".
std::string RedactedDump(const ServerConfig& config);

// One line per setting: TOML key, environment variable, flag, default.
struct SettingInfo {
  std::string tomlKey, envVar, flag, defaultValue, help;
  bool secret = false;
};
std::vector<SettingInfo> DescribeSettings();

}  // namespace qv::server
