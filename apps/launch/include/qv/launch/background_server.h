#pragma once
// The desktop game brings its own server: when the player configured none,
// quorvela starts quorvela-server next to it, waits for its "ready" line,
// points the game at the ports it printed and stops it when the window
// closes. A second window finds the first one's server listening and uses it.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/platform/settings.h"

namespace qv::app {

// The game's addresses for the lines quorvela-server prints on start
// ("backend ws://127.0.0.1:4010/backend", "http http://...", "words https://...").
// Lines it does not know are ignored; certFile, when not empty, is the one
// certificate the word service is trusted with.
GameSettings SettingsForEndpoints(GameSettings base, const std::vector<std::string>& lines,
                                  const std::string& certFile);

// quorvela-server of the same build tree (<dir>/../quorvela-server/quorvela-server),
// beside the program (<dir>/quorvela-server), else the first one on pathList
// (PATH's form, "a:b:c"). Only executable files count.
std::optional<std::filesystem::path> FindServerProgram(const std::filesystem::path& selfExe,
                                                       const std::string& pathList);

// True when a TCP connection to host:port is accepted within timeoutSeconds.
bool SomethingListens(const std::string& host, int port, double timeoutSeconds);

struct BackgroundServerOptions {
  std::filesystem::path program;
  // Created owner-only when missing; its server.log takes the server's log.
  std::filesystem::path dataDir;
  // Further arguments, e.g. port flags ("--backend-port", "0").
  std::vector<std::string> extraArgs;
  double readySeconds = 30;
};

class BackgroundServer {
 public:
  // Spawns the server (an argument vector, no shell) and waits for its "ready"
  // line. Null with the reason in error when it did not get ready in time; a
  // server that was spawned is stopped again before that returns.
  static std::unique_ptr<BackgroundServer> Start(const BackgroundServerOptions& options,
                                                 std::string* error);
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // SIGTERM, then waits up to graceSeconds for it to end, then SIGKILL.
  // True when it ended on the SIGTERM with exit status 0.
  bool Stop(double graceSeconds = 10);

  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  // The lines it printed before "ready": its endpoints and "data <dir>".
  const std::vector<std::string>& Lines() const { return lines_; }
  std::filesystem::path CertFile() const;
  const std::filesystem::path& LogFile() const { return logFile_; }

 private:
  BackgroundServer() = default;
  pid_t pid_ = -1;
  std::vector<std::string> lines_;
  std::filesystem::path dataDir_;
  std::filesystem::path logFile_;
};

}  // namespace qv::app
