#pragma once
// The real quorvela-server binary as a child process on loopback: ephemeral
// ports, a data directory of the test's own, and every wait with a deadline.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// The command line of a server under test on loopback: a data directory of
// the test's own, every port chosen by the system, quiet logs, and rounds
// short enough that a whole match takes seconds (50 ms ticks; word entry and
// a vote step keep their 41 and 6 ticks). A test names only what it changes:
// Set replaces an option already on the line, in its place.
class ServerArgs {
 public:
  explicit ServerArgs(const std::filesystem::path& dataDir);
  // "--name value", replacing an earlier value of the option.
  ServerArgs& Set(const std::string& option, std::string value);
  // "--name" alone, or "--name=value" for a switch; replaces as Set does.
  ServerArgs& Flag(const std::string& option, std::optional<bool> on = std::nullopt);
  // Takes an option off the line (a relay-only process has no backend port).
  ServerArgs& Without(const std::string& option);
  // The settings a node of a cluster shares with the others.
  ServerArgs& Cluster(const std::string& storage, const std::string& redis,
                      const std::string& nodeName);
  std::vector<std::string> list() const;
  operator std::vector<std::string>() const { return list(); }

 private:
  // Each option with its value, none for a flag.
  std::vector<std::pair<std::string, std::optional<std::string>>> options_;
};

class ServerProcess {
 public:
  // Starts binary with args and reads its output until "ready" or the
  // deadline. Ports given as 0 are chosen by the system and read back.
  ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                std::chrono::milliseconds deadline);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return ready_; }
  // The lines the server printed before "ready" ("backend ws://...").
  const std::vector<std::string>& lines() const { return lines_; }
  bool HasService(const std::string& name) const;
  // kill -9: the process ends at once, without any of its shutdown.
  void Kill();
  // SIGSTOP / SIGCONT: a process that hangs (the kernel still takes
  // connections to its ports) and goes on again.
  void Freeze(bool frozen);
  // The value of the service line ("backend", "http", ...), or empty.
  std::string Service(const std::string& name) const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  std::vector<std::string> lines_;
};

// Runs binary with args to its end: what it printed on stdout and its exit
// status, or -1 when it did not end by the deadline (it is killed then).
struct ProgramRun {
  std::string output;
  int exitStatus = -1;
};
ProgramRun RunProgram(const std::string& binary, const std::vector<std::string>& args,
                      std::chrono::milliseconds deadline);

// What `binary --help` prints (or empty), read with a deadline.
std::string HelpText(const std::string& binary, std::chrono::milliseconds deadline);

}  // namespace qv::test
