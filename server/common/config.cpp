/*
 * Builds the server's settings from four layers, each overriding the one before: the defaults in
 * ServerConfig, a TOML file, environment variables and command-line flags. Bind ties each
 * setting's key to a pointer into one ServerConfig, and the loader, the dump and the settings
 * description walk that table instead of naming fields. LoadConfig checks the merged result and
 * then fills in empty paths; PrepareDataDir relies on the data directory being known by then,
 * creates it and makes sure there is a server secret.
 */
#include "qv/server/common/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "qv/server/common/crypto.h"

namespace qv::server {

namespace {

using Target = std::variant<std::string*, int*, int64_t*, double*, bool*>;

// One row of the settings table. The target points into the ServerConfig given to Bind, so a row
// must not outlive that object, and writing through it changes the object directly. The pointer's
// type also decides how text and TOML values are parsed.
struct Binding {
  std::string key;  // dotted TOML path; the env var and flag derive from it
  std::string help;
  // Hides the value in RedactedDump and is passed on by DescribeSettings; it has no effect on
  // loading.
  bool secret;
  Target target;
};

// The one list of settings: file, environment, flags and the dump all walk it,
// so a setting added here is reachable everywhere at once.
std::vector<Binding> Bind(ServerConfig& c) {
  // A new setting needs a field in ServerConfig and one row here. The key must equal the dotted
  // path in the TOML file, because LoadConfig compares the two as strings. A connection string can
  // carry a password, which is why storage.connection is marked secret along with the obvious
  // ones. The help text is shown by the command line and by DescribeSettings, so limits and the
  // meaning of 0 belong in it.
  return {
      {"listen_address", "address every service listens on", false, &c.listenAddress},
      {"data_dir", "data directory (created on start)", false, &c.dataDir},
      {"test_mode", "test mode (development helpers on)", false, &c.testMode},
      {"log_level", "trace, debug, info, warn, error or off", false, &c.logLevel},
      {"backend.port", "backend WebSocket port (0: any free port)", false, &c.backendPort},
      {"backend.path", "backend WebSocket path", false, &c.backendPath},
      {"backend.max_message_bytes", "largest backend message", false, &c.maxMessageBytes},
      {"backend.session_lifetime_seconds", "how long a session token stays valid", false,
       &c.sessionLifetimeSeconds},
      {"rate_limit.messages_per_second", "steady backend messages per connection", false,
       &c.rateLimit.messagesPerSecond},
      {"rate_limit.burst", "backend messages a connection may send at once", false,
       &c.rateLimit.burst},
      {"rate_limit.refusals_before_close", "refused messages in a row before disconnecting", false,
       &c.rateLimit.refusalsBeforeClose},
      {"http.port", "plain HTTP port for development pages", false, &c.httpPort},
      {"http.max_request_bytes", "largest HTTP request (both HTTP services)", false,
       &c.maxHttpRequestBytes},
      {"relay.port", "relay UDP port", false, &c.relayPort},
      {"relay.public_host", "relay address given to clients (empty: the listen address)", false,
       &c.relay.publicHost},
      {"relay.tick_interval_ms", "how often round scripts look at their clock", false,
       &c.relay.tickIntervalMs},
      {"relay.max_sessions", "running matches before new ones are refused", false,
       &c.relay.maxSessions},
      {"relay.max_peers", "joined players per shard before new joins are refused", false,
       &c.relay.maxJoinedPeers},
      {"relay.seat_grace_seconds", "how long a dropped player's seat waits for it to rejoin", false,
       &c.relay.seatGraceSeconds},
      {"relay.drop_detect_seconds", "silence after which a player's connection counts as dropped",
       false, &c.relay.dropDetectSeconds},
      {"relay.ping_interval_ms",
       "silence from a player after which the relay pings it (0: 500 ms; at most the drop "
       "detection)",
       false, &c.relay.pingIntervalMs},
      {"relay.min_pass_us",
       "least microseconds between two passes of a shard over its connections (0: a pass for "
       "every datagram)",
       false, &c.relay.minPassUs},
      {"relay.coalesce_us",
       "while a shard has more to read than one pass takes, how long the copies it routes wait "
       "to go out together (0: never)",
       false, &c.relay.coalesceUs},
      {"relay.max_packets_per_peer_per_second",
       "packets a player may send a second before being told to slow down", false,
       &c.relay.maxPacketsPerPeerPerSecond},
      {"relay.flood_grace_ms", "a player still over the packet limit this long is disconnected",
       false, &c.relay.floodGraceMs},
      {"relay.overload_ms", "relay thread behind this long: no new sessions until it catches up",
       false, &c.relay.overloadMs},
      {"relay.max_queued_kib_per_peer",
       "KiB queued for one player before the relay cuts it (it may rejoin)", false,
       &c.relay.maxQueuedKibPerPeer},
      {"relay.max_queued_mib", "MiB queued for all players of a shard; past it the fullest are cut",
       false, &c.relay.maxQueuedMib},
      {"relay.back_pressure_mib",
       "MiB queued for all players of a shard past which senders into the fullest queues wait "
       "(0: never)",
       false, &c.relay.backPressureMib},
      {"relay.max_held_kib_per_peer",
       "KiB of a held-back player's packets the relay keeps; past it they wait on the device",
       false, &c.relay.maxHeldKibPerPeer},
      {"relay.held_progress_ms",
       "a held-back player moves a packet on at least this often (0: only as queues drain)", false,
       &c.relay.heldProgressMs},
      {"relay.pace_period_ms",
       "how often a busy shard judges the pace it asks of players (0: never pace)", false,
       &c.relay.pacePeriodMs},
      {"relay.pace_after_busy_periods",
       "busy periods in a row before a shard starts pacing players (1: the first)", false,
       &c.relay.paceAfterBusyPeriods},
      {"relay.min_pace", "the least pace in packets a second a busy shard asks of a player", false,
       &c.relay.minPace},
      {"relay.paced_batch_ms",
       "while players are paced, a player's copies go out together at most this often (0: each "
       "as it comes)",
       false, &c.relay.pacedBatchMs},
      {"relay.peer_send_window_kib",
       "KiB a player may have sent the relay unacknowledged, a multiple of 4 (0: ENet's 64)", false,
       &c.relay.peerSendWindowKib},
      {"relay.later_round_within_s",
       "while behind, a shard still opens later rounds of matches played on it this recently",
       false, &c.relay.laterRoundWithinSeconds},
      {"relay.shards", "relay threads, each on its own port from relay.port on (0: one per core)",
       false, &c.relay.shards},
      {"relay.max_fouls", "packets against the rules before a player is expelled from a match",
       false, &c.relay.maxFouls},
      {"words.index_file", "the bots' word index (built when missing)", false, &c.words.indexFile},
      {"words.bot_chance_a", "chance that a bot has a word in round A", false, &c.words.botChanceA},
      {"words.bot_chance_b", "chance that a bot has a word in round B", false, &c.words.botChanceB},
      {"words.bot_chance_c", "chance that a bot has a word in round C", false, &c.words.botChanceC},
      {"words.port", "word service HTTPS port", false, &c.wordsPort},
      {"words.tls_cert", "certificate file (generated when missing)", false, &c.tlsCertFile},
      {"words.tls_key", "private key file (generated when missing)", false, &c.tlsKeyFile},
      {"words.android_version", "latest app version announced", false, &c.androidVersion},
      {"words.android_force_update", "forced-update flag announced", false, &c.androidForceUpdate},
      {"words.data_dir", "folder of tips_en.tsv, tips_ar.tsv and credits.txt", false,
       &c.wordDataDir},
      {"uploads.min_accounts", "accounts that must upload a word before bots learn it", false,
       &c.uploads.minAccounts},
      {"uploads.min_true_votes", "true votes a word needs before bots learn it", false,
       &c.uploads.minTrueVotes},
      {"uploads.true_to_false", "true votes needed per false vote to learn a word", false,
       &c.uploads.trueToFalse},
      {"uploads.per_second", "steady uploads per address", false, &c.uploads.perSecond},
      {"uploads.burst", "uploads an address may send at once", false, &c.uploads.burst},
      {"uploads.learned_reload_seconds", "how often learned words are read again", false,
       &c.uploads.learnedReloadSeconds},
      {"ads.app_id", "app id the development ad network serves", false, &c.ads.appId},
      {"ads.fill_rate", "share of ad requests that get a creative", false, &c.ads.fillRate},
      {"ads.failure_rate", "share of ad requests that fail", false, &c.ads.failureRate},
      {"ads.delay_seconds", "how long an ad request takes", false, &c.ads.delaySeconds},
      {"ads.video_seconds", "length of the rewarded video", false, &c.ads.videoSeconds},
      {"storage.connection", "sqlite:<path> or a PostgreSQL connection string", true, &c.storage},
      {"storage.connections", "PostgreSQL connections, one storage thread each", false,
       &c.storageConnections},
      {"storage.max_batch", "requests in one commit (1: a commit each)", false, &c.storageMaxBatch},
      {"storage.overlap_sync",
       "SQLite: sync a group's commit to disk while the next group runs (false: one after another)",
       false, &c.storageOverlapSync},
      {"storage.queue_timeout_ms", "a request waiting longer than this for storage fails", false,
       &c.storageQueueTimeoutMs},
      {"storage.call_timeout_ms", "a storage call running longer than this is broken off", false,
       &c.storageCallTimeoutMs},
      {"secrets.server_secret", "secret that signs relay tokens", true, &c.serverSecret},
      {"role", "all, backend (relays are other processes) or relay (relay shards only)", false,
       &c.role},
      {"cluster.secret", "secret relay processes and backends sign their messages with", true,
       &c.cluster.secret},
      {"cluster.backends",
       "a relay process: backend HTTP addresses to register with, comma-separated", false,
       &c.cluster.backends},
      {"cluster.relay_name", "a relay process: its name (empty: relay-<relay port>)", false,
       &c.cluster.relayName},
      {"cluster.relay_control_url",
       "a relay process: where backends reach it (empty: http://<listen address>:<http port>)",
       false, &c.cluster.relayControlUrl},
      {"cluster.relay_call_timeout_ms",
       "a backend: how long a relay process has to answer before its match goes elsewhere", false,
       &c.cluster.relayCallTimeoutMs},
      {"cluster.relay_retry_after_ms",
       "a backend: how long a relay process that did not answer in time gets no new match", false,
       &c.cluster.relayRetryAfterMs},
      {"cluster.redis", "backend nodes: the Redis they share, host:port (empty: one process)",
       false, &c.cluster.redis},
      {"cluster.redis_password", "password of cluster.redis (empty: none)", true,
       &c.cluster.redisPassword},
      {"cluster.node_name", "backend nodes: this node's name (empty: node)", false,
       &c.cluster.nodeName},
      {"cluster.lease_ms", "backend nodes: the matchmaker's lease, renewed every third of it",
       false, &c.cluster.leaseMs},
      {"round.tick_seconds", "one tick of the round clock", false, &c.round.tickSeconds},
      {"round.word_entry_seconds", "word entry clock", false, &c.round.wordEntrySeconds},
      {"round.vote_step_seconds", "one vote step", false, &c.round.voteStepSeconds},
      {"round.roll_call_timeout_seconds", "wait for every seat to answer the roll call", false,
       &c.round.rollCallTimeoutSeconds},
      {"round.ready_timeout_seconds", "wait for every seat to be ready", false,
       &c.round.readyTimeoutSeconds},
      {"round.spinner_timeout_seconds", "wait for every letter wheel to stop", false,
       &c.round.spinnerTimeoutSeconds},
      {"round.vote_start_timeout_seconds", "wait for a device to begin the next vote step", false,
       &c.round.voteStartTimeoutSeconds},
      {"round.results_timeout_seconds", "wait for the round points", false,
       &c.round.resultsTimeoutSeconds},
      {"round.session_grace_seconds", "a finished round's session stays open", false,
       &c.round.sessionGraceSeconds},
      {"round.matchmaking_wait_seconds", "matchmaking wait before bots fill the seats", false,
       &c.round.matchmakingWaitSeconds},
      {"challenges.default_lifetime_seconds",
       "a challenge's lifetime when the device's end time is unusable", false,
       &c.challenges.defaultLifetimeSeconds},
      {"challenges.max_lifetime_seconds", "the latest end a device may ask for a challenge", false,
       &c.challenges.maxLifetimeSeconds},
      {"challenges.fixed_lifetime_seconds",
       "above 0: every challenge lasts this long, whatever the device asked", false,
       &c.challenges.fixedLifetimeSeconds},
      {"challenges.grace_seconds", "an ended challenge still joins its players this long", false,
       &c.challenges.graceSeconds},
      {"push.service", "where push messages go: dev or fcm", false, &c.push.service},
      {"push.fcm_service_account_file", "FCM service account JSON file (for push.service fcm)",
       false, &c.push.fcmServiceAccountFile},
      {"push.fcm_send_url", "FCM send address (empty: the project's v1 address)", false,
       &c.push.fcmSendUrl},
      {"round.referee", "the round script checks votes, answers and points", false,
       &c.round.referee},
      {"round.bot_votes", "bots vote: true for words the word index knows, false otherwise", false,
       &c.round.botVotes},
      {"round.bot_typing", "bots type their words over the word entry at their own pace", false,
       &c.round.botTyping},
  };
}

// Turns relay.max_peers into QV_RELAY_MAX_PEERS. Dots and underscores both become underscores, so
// two keys that differ in nothing else would share one variable.
std::string EnvName(const std::string& key) {
  std::string out = "QV_";
  for (char ch : key)
    out.push_back(ch == '.' ? '_' : static_cast<char>(std::toupper(ch)));
  return out;
}

// Turns relay.max_peers into --relay-max-peers. As in EnvName, keys must differ by more than a dot
// against an underscore.
std::string FlagName(const std::string& key) {
  std::string out = "--";
  for (char ch : key)
    out.push_back(ch == '.' || ch == '_' ? '-' : ch);
  return out;
}

// Gives the current value as plain text, without quotes; RedactedDump adds those for strings.
std::string ValueText(const Target& t) {
  return std::visit(
      [](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        // The branches have to be if constexpr: each one is compiled just for the pointer type it
        // fits, and a plain if would leave them returning mismatched types.
        if constexpr (std::is_same_v<T, std::string>) {
          return *p;
        } else if constexpr (std::is_same_v<T, bool>) {
          return *p ? "true" : "false";
        } else {
          // A double of 1.0 comes out as 1, which SetFromToml still takes for a double.
          std::ostringstream s;
          s << *p;
          return s.str();
        }
      },
      t);
}

// Sets a target from text (environment and flags); false when it does not parse.
bool SetFromText(const Target& t, const std::string& text) {
  return std::visit(
      [&](auto* p) -> bool {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *p = text;
          // Text is taken as it is, the empty string included, so an empty variable or flag can
          // clear a string set by an earlier layer.
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          // The spellings are matched exactly: TRUE or Yes is refused, not read as false.
          if (text == "1" || text == "true" || text == "yes" || text == "on") {
            *p = true;
          } else if (text == "0" || text == "false" || text == "no" || text == "off") {
            *p = false;
          } else {
            return false;
          }
          return true;
        } else {
          std::istringstream s(text);
          T v{};
          s >> v;
          // The whole text has to be used up. 8080 passes, while 8080x, 1.5 for an int and an
          // empty text fail. The target is written after this check, so a refused value leaves the
          // earlier layer's value in place.
          if (s.fail() || !s.eof())
            return false;
          if constexpr (std::is_same_v<T, int>) {
            // istringstream already refuses values out of int's range.
          }
          *p = v;
          return true;
        }
      },
      t);
}

// Sets a target from a parsed TOML node; false when the type does not fit. It is stricter than
// SetFromText: a quoted "true" is no bool here and a quoted "80" is no number, since the file has
// types of its own.
bool SetFromToml(const Target& t, const toml::node& node) {
  return std::visit(
      [&](auto* p) -> bool {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (auto v = node.value_exact<std::string>()) {
            *p = *v;
            return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (auto v = node.value_exact<bool>()) {
            *p = *v;
            return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, double>) {
          // value instead of value_exact, so that a whole number is accepted where a fraction is
          // expected: fill_rate = 1 is read as 1.0.
          if (auto v = node.value<double>()) {
            *p = *v;
            return true;
          }
          return false;
        } else {
          auto v = node.value_exact<int64_t>();
          if (!v)
            return false;
          if constexpr (std::is_same_v<T, int>) {
            // TOML integers have 64 bits. 3000000000 fits an int64_t target but is refused for an
            // int, where the cast below would change its value.
            if (*v < INT32_MIN || *v > INT32_MAX)
              return false;
          }
          *p = static_cast<T>(*v);
          return true;
        }
      },
      t);
}

// Lists the dotted path of each value that is not a table, going down through nested tables. A
// port under [relay] becomes relay.port. An empty table adds nothing, and an array counts as one
// leaf, so LoadConfig then rejects it as unknown or of the wrong type.
void CollectLeaves(const toml::table& table, const std::string& prefix,
                   std::vector<std::string>& out) {
  for (auto&& [k, v] : table) {
    std::string path = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
    if (auto* sub = v.as_table()) {
      CollectLeaves(*sub, path, out);
    } else {
      out.push_back(path);
    }
  }
}

// Picks the data directory when none is configured: below XDG_DATA_HOME, else below .local/share
// in HOME, else in the working directory. A variable that is set but empty counts as missing,
// since it would otherwise give a path starting at the root.
std::string DefaultDataDir(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty())
    return *xdg + "/quorvela-server";
  if (auto home = env("HOME"); home && !home->empty()) {
    return *home + "/.local/share/quorvela-server";
  }
  return "./quorvela-server-data";
}

}  // namespace

// Reads the variables of this process. A variable that is not set gives nullopt, while one set to
// nothing gives an empty string, and LoadConfig treats the two differently: the first leaves the
// setting alone, the second is applied.
EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v)
      return std::nullopt;
    // Copied, because the buffer behind getenv may change when the environment is changed later.
    return std::string(v);
  };
}

// Applies file, environment and flags in that order, then validates and resolves paths. The caller
// has to look at exitNow first: when it is set, the message says why, and the settings may be half
// applied with their paths unresolved.
ConfigResult LoadConfig(int argc, const char* const* argv, const EnvLookup& env) {
  ConfigResult result;
  ServerConfig& config = result.config;
  // The rows point into result.config, so result has to stay where it is while they are in use.
  std::vector<Binding> bindings = Bind(config);

  CLI::App cli{"quorvela-server: backend, relay and word service of Quorvela"};
  std::string configPath;
  cli.add_option("--config", configPath, "TOML configuration file (or QV_CONFIG)");
  cli.add_flag("--print-config", result.printConfig, "print the settings (secrets redacted)");
  // Flags are read as text first so that they can be applied last.
  std::map<std::string, std::string> flagText;
  // CLI11 keeps a reference to the element it is given. Elements of a std::map do not move when
  // others are added, so the references stay good through the whole loop.
  std::map<std::string, bool> flagBool;
  std::map<std::string, CLI::Option*> options;
  for (const Binding& b : bindings) {
    // Bools become flags that need no value, the rest become options that take one.
    if (std::holds_alternative<bool*>(b.target)) {
      options[b.key] = cli.add_flag(FlagName(b.key), flagBool[b.key], b.help);
    } else {
      options[b.key] = cli.add_option(FlagName(b.key), flagText[b.key], b.help);
    }
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The request for help is itself a kind of ParseError, so it has to be caught first; otherwise
    // it would end as an error with code 2. The exit code is left as it was here.
    result.exitNow = true;
    result.message = cli.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exitNow = true;
    result.exitCode = 2;
    result.message = e.what();
    return result;
  }

  // Turns result into a failed one and returns a copy, so each check below can leave in one
  // statement.
  auto fail = [&](std::string message) {
    result.exitNow = true;
    result.exitCode = 2;
    result.message = std::move(message);
    return result;
  };

  if (configPath.empty()) {
    // The --config flag wins over QV_CONFIG. With neither, or with an empty name, no file is read
    // and the defaults stand.
    if (auto p = env("QV_CONFIG"))
      configPath = *p;
  }
  if (!configPath.empty()) {
    toml::table table;
    try {
      // Also throws when the file cannot be opened, so a file that was named but is missing stops
      // the start and is not passed over.
      table = toml::parse_file(configPath);
    } catch (const toml::parse_error& e) {
      std::ostringstream s;
      s << "cannot read " << configPath << ": " << e.description() << " (line "
        << e.source().begin.line << ")";
      return fail(s.str());
    }
    // Walking what the file contains, instead of looking up each known key, is what lets a
    // misspelled setting be found and reported.
    std::vector<std::string> leaves;
    CollectLeaves(table, "", leaves);
    for (const std::string& leaf : leaves) {
      auto it = std::find_if(bindings.begin(), bindings.end(),
                             [&](const Binding& b) { return b.key == leaf; });
      if (it == bindings.end())
        return fail(configPath + ": unknown setting " + leaf);
      if (!SetFromToml(it->target, *table.at_path(leaf).node())) {
        return fail(configPath + ": wrong type for " + leaf);
      }
    }
  }

  for (const Binding& b : bindings) {
    std::string name = EnvName(b.key);
    // An unset variable leaves the value from the file or the default untouched. The error names
    // the variable without repeating its text.
    if (auto v = env(name)) {
      if (!SetFromText(b.target, *v))
        return fail(name + ": cannot read the value");
    }
  }

  for (const Binding& b : bindings) {
    CLI::Option* opt = options[b.key];
    // The count tells a flag that was given from one that was not. Without this check the empty
    // texts and false values in the two maps would overwrite what the file and the environment had
    // set.
    if (opt->count() == 0)
      continue;
    // CLI11 has already parsed the bools, so they are copied; the others still go through
    // SetFromText, by the same rules as the environment.
    if (auto* p = std::get_if<bool*>(&b.target)) {
      **p = flagBool[b.key];
    } else if (!SetFromText(b.target, flagText[b.key])) {
      return fail(FlagName(b.key) + ": cannot read the value");
    }
  }

  // The checks start here, after all layers are in, because some of them join settings that may
  // come from different places, such as a role from a flag and a secret from the environment. The
  // first one to fail decides the message.
  for (int* port : {&config.backendPort, &config.httpPort, &config.relayPort, &config.wordsPort}) {
    if (*port < 0 || *port > 65535)
      return fail("ports must be between 0 and 65535");
  }
  if (config.role != "all" && config.role != "backend" && config.role != "relay")
    return fail("role must be all, backend or relay");
  // A relay process registers with backends and signs its messages, so it can do nothing without
  // both settings.
  if (config.role == "relay" && (config.cluster.secret.empty() || config.cluster.backends.empty()))
    return fail("a relay process needs cluster.secret and cluster.backends");
  if (config.role == "backend" && config.cluster.secret.empty())
    return fail("a backend node places matches on relay processes: it needs cluster.secret");
  // Applies to role all as well, which the two checks above leave alone.
  if (!config.cluster.redis.empty() && config.cluster.secret.empty())
    return fail("backend nodes sign what they tell each other: cluster.redis needs cluster.secret");
  // At the lower bound of 300 a third of the lease, the renewal step its help text gives, is 100
  // ms.
  if (config.cluster.leaseMs < 300 || config.cluster.leaseMs > 600'000)
    return fail("cluster.lease_ms must be between 300 and 600000");
  if (config.cluster.relayCallTimeoutMs < 50 || config.cluster.relayCallTimeoutMs > 10'000)
    return fail("cluster.relay_call_timeout_ms must be between 50 and 10000");
  if (config.cluster.relayRetryAfterMs < 0 || config.cluster.relayRetryAfterMs > 3'600'000)
    return fail("cluster.relay_retry_after_ms must be between 0 and 3600000");
  if (config.relay.shards < 0 || config.relay.shards > 256)
    return fail("relay.shards must be between 0 and 256");
  // The shards use consecutive ports, so the last one has to fit too: from 65530 on, 6 shards end
  // at 65535 and pass, while 7 would need 65536 and are refused. A shard count of 0 is reckoned as
  // one here. Port 0 fixes no first port, so there is nothing to check.
  if (config.relayPort != 0 && config.relayPort + std::max(config.relay.shards, 1) - 1 > 65535)
    return fail("relay.port leaves no room for the relay shards' ports");
  if (config.maxMessageBytes < 256 || config.maxHttpRequestBytes < 256) {
    return fail("message size limits must be at least 256 bytes");
  }
  // The empty test comes first, so that the first character is looked at just when there is one.
  if (config.backendPath.empty() || config.backendPath[0] != '/') {
    return fail("backend.path must start with /");
  }
  // Comes last, since the other paths derive from data_dir, which a flag may have changed a moment
  // ago.
  ResolvePaths(config, env);
  return result;
}

// Fills in the paths that are still empty and leaves those that were set. The data directory has
// to come first, because the others are built from it: with /srv/qv the certificate becomes
// /srv/qv/words_cert.pem. A second call changes nothing.
void ResolvePaths(ServerConfig& config, const EnvLookup& env) {
  if (config.dataDir.empty())
    config.dataDir = DefaultDataDir(env);
  if (config.storage.empty())
    config.storage = "sqlite:" + config.dataDir + "/quorvela.db";
  if (config.tlsCertFile.empty())
    config.tlsCertFile = config.dataDir + "/words_cert.pem";
  if (config.tlsKeyFile.empty())
    config.tlsKeyFile = config.dataDir + "/words_key.pem";
}

// Creates the data directory and settles the server secret, throwing runtime_error when either
// fails. It expects dataDir to be filled in, as ResolvePaths does.
void PrepareDataDir(ServerConfig& config) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // True when the directory was created just now. One that already existed keeps the permissions
  // its owner gave it.
  bool made = fs::create_directories(config.dataDir, ec);
  if (ec)
    throw std::runtime_error("cannot create data directory " + config.dataDir);
  // Keys, secrets and the database live here: a new directory is ours alone.
  if (made)
    fs::permissions(config.dataDir, fs::perms::owner_all, ec);
  // A secret from the settings wins, and then the file is neither read nor written.
  if (!config.serverSecret.empty())
    return;

  // Reusing the stored secret keeps relay tokens signed before a restart valid after it.
  std::string path = config.dataDir + "/server_secret";
  std::ifstream in(path);
  if (in) {
    std::getline(in, config.serverSecret);
    // A first line of fewer than 32 characters is refused with an error. The file is not replaced,
    // so whatever it holds stays there for the operator to look at.
    if (config.serverSecret.size() >= 32)
      return;
    throw std::runtime_error(path + " holds no usable secret");
  }
  std::string secret = RandomHex(32);
  // O_EXCL makes this fail if the file exists, so a secret that could not be read, or that another
  // process has just written, is not overwritten. Mode 0600 keeps the file to its owner from the
  // moment it appears.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot create " + path);
  std::string line = secret + "\n";
  // A write that stores part of the line counts as failed.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // fsync stands before the && so that it runs even after a failed write, and ok stays false in
  // that case.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok)
    throw std::runtime_error("cannot write " + path);
  // Taken into use after the file is on disk, so no token gets signed with a secret that a restart
  // could not find again.
  config.serverSecret = secret;
}

// Lists the settings as name = value lines with secrets blanked out.
std::string RedactedDump(const ServerConfig& config) {
  // Bind needs a config it may write to, so the rows point into a copy and the caller's object
  // stays const.
  ServerConfig copy = config;
  std::ostringstream out;
  std::string section;
  for (const Binding& b : Bind(copy)) {
    // Splits at the last dot: backend.port gives section backend and name port, while data_dir has
    // no dot and keeps its whole key as the name.
    auto dot = b.key.rfind('.');
    std::string sec = dot == std::string::npos ? "" : b.key.substr(0, dot);
    std::string name = dot == std::string::npos ? b.key : b.key.substr(dot + 1);
    if (sec != section) {
      out << "\n[" << sec << "]\n";
      section = sec;
    }
    out << name << " = ";
    // Tested before the type, so a secret never reaches ValueText. An empty secret is shown the
    // same way, and the dump does not tell whether one is set.
    if (b.secret) {
      out << "\"<redacted>\"";
    } else if (std::holds_alternative<std::string*>(b.target)) {
      // Streaming a toml::value adds the quotes and escapes, so a backslash or quote inside the
      // text does not break the line. Numbers and bools need neither.
      out << toml::value<std::string>(ValueText(b.target));
    } else {
      out << ValueText(b.target);
    }
    out << "\n";
  }
  return out.str();
}

// Describes each setting with its key, variable, flag, default, help and secret mark, in the order
// of the table in Bind.
std::vector<SettingInfo> DescribeSettings() {
  // A fresh object, so the values shown are the built-in defaults and not what this process was
  // started with. ResolvePaths is not run on it, so a path that is worked out at start appears as
  // its raw default.
  ServerConfig defaults;
  std::vector<SettingInfo> out;
  for (const Binding& b : Bind(defaults)) {
    // The values are matched to the members of SettingInfo by position, so their order here has to
    // follow its declaration.
    out.push_back({b.key, EnvName(b.key), FlagName(b.key), ValueText(b.target), b.help, b.secret});
  }
  return out;
}

}  // namespace qv::server
