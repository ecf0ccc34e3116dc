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

struct RoundTimings {
  double wordEntrySeconds = 41;
  double voteStepSeconds = 6;
  double rollCallTimeoutSeconds = 10;
  double readyTimeoutSeconds = 10;
  double matchmakingWaitSeconds = 20;
};

struct RateLimit {
  double messagesPerSecond = 50;  // steady rate a connection may send
  double burst = 100;             // messages it may send at once
  int refusalsBeforeClose = 20;   // refused messages in a row before we hang up
};

struct ServerConfig {
  std::string listenAddress = "127.0.0.1";
  int backendPort = 4010;
  std::string backendPath = "/backend";
  int httpPort = 4011;
  int relayPort = 4012;
  int wordsPort = 4013;

  std::string dataDir;       // empty: $XDG_DATA_HOME/quorvela-server or ~/.local/share/...
  std::string storage;       // empty: sqlite file in the data dir
  std::string serverSecret;  // empty: read or generated in <dataDir>/server_secret
  std::string tlsCertFile;   // empty: <dataDir>/words_cert.pem, generated on first start
  std::string tlsKeyFile;    // empty: <dataDir>/words_key.pem
  std::string androidVersion = "1.0.0";
  std::string androidForceUpdate = "0";

  RoundTimings round;
  RateLimit rateLimit;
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
