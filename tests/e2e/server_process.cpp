/*
 * Starts programs as child processes, captures their standard output through a pipe and reads it
 * under a deadline. ServerArgs builds the option list, ServerProcess holds on to a running server,
 * and two free functions run a program once and return its text. Spawn does the fork and ReadLines
 * the reading for each kind of run. Whoever gets a process id from Spawn has to reap it and close
 * the descriptor that came with it.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::string& binary, const std::vector<std::string>& args, int& out) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    return -1;
  // argv only points into these strings, so the vector must not grow once the pointers are taken.
  // Both are built before the fork, which leaves the child nothing but system calls to make.
  std::vector<std::string> all = {binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's own write end had to be closed first: while it stayed open, a read would never
  // report the end of the output.
  out = pipeFds[0];
  return pid;
}

// Reads lines until stop(line) holds, the pipe closes or the deadline passes.
template <typename Stop>
void ReadLines(int fd, std::chrono::milliseconds deadline, std::vector<std::string>& lines,
               Stop stop) {
  // One end time for the whole call, so a program that keeps printing cannot stretch the wait.
  const auto until = Clock::now() + deadline;
  std::string pending;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
      return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read may bring several lines or part of one: "a\nb" delivers "a" and keeps "b" until its
    // newline arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // The line that stops the reading is not stored.
      if (stop(l))
        return;
      lines.push_back(l);
    }
  }
}

}  // namespace

ServerArgs::ServerArgs(const std::filesystem::path& dataDir) {
  Set("--data-dir", dataDir.string());
  for (const char* port : {"--backend-port", "--http-port", "--words-port", "--relay-port"})
    Set(port, "0");
  Set("--round-tick-seconds", "0.05");
  Set("--round-word-entry-seconds", "2.05");
  Set("--round-vote-step-seconds", "0.3");
  Set("--log-level", "warn");
}

ServerArgs& ServerArgs::Set(const std::string& option, std::string value) {
  for (auto& [name, v] : options_)
    if (name == option) {
      v = std::move(value);
      return *this;
    }
  options_.emplace_back(option, std::move(value));
  return *this;
}

// Unlike Set, this moves the option to the end of the line. Flag("--x", true) adds the single
// argument "--x=true".
ServerArgs& ServerArgs::Flag(const std::string& option, std::optional<bool> on) {
  Without(option);
  options_.emplace_back(on ? option + (*on ? "=true" : "=false") : option, std::nullopt);
  return *this;
}

ServerArgs& ServerArgs::Without(const std::string& option) {
  std::erase_if(options_, [&](const auto& o) {
    // The "=" in the prefix keeps "--http" from also removing "--http-port=1".
    return o.first == option || o.first.rfind(option + "=", 0) == 0;
  });
  return *this;
}

ServerArgs& ServerArgs::Cluster(const std::string& storage, const std::string& redis,
                                const std::string& nodeName) {
  Set("--storage-connection", storage);
  Set("--storage-connections", "2");
  Set("--cluster-redis", redis);
  Set("--cluster-secret", "e2e cluster secret");
  Set("--secrets-server-secret", "e2e server secret");
  Set("--cluster-node-name", nodeName);
  return Set("--cluster-lease-ms", "1000");
}

std::vector<std::string> ServerArgs::list() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : options_) {
    out.push_back(name);
    if (value)
      out.push_back(*value);
  }
  return out;
}

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                             std::chrono::milliseconds deadline) {
  pid_ = Spawn(binary, args, out_);
  if (pid_ <= 0)
    return;
  // The assignment is also the stop condition, so ready_ stays false if the output ends or time
  // runs out first.
  ReadLines(out_, deadline, lines_, [this](const std::string& l) { return ready_ = l == "ready"; });
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0)
    ::close(out_);
}

void ServerProcess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Keeps the destructor and Freeze from signalling a reaped id, which the system may have given
    // to another process.
    pid_ = -1;
  }
}

void ServerProcess::Freeze(bool frozen) {
  if (pid_ > 0)
    ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

std::string ServerProcess::Service(const std::string& name) const {
  for (auto& l : lines_)
    if (l.rfind(name + " ", 0) == 0)
      return l.substr(name.size() + 1);
  return {};
}

// Tells a missing line from one with an empty value, for which Service returns the same.
bool ServerProcess::HasService(const std::string& name) const {
  for (auto& l : lines_)
    if (l.rfind(name + " ", 0) == 0)
      return true;
  return false;
}

ProgramRun RunProgram(const std::string& binary, const std::vector<std::string>& args,
                      std::chrono::milliseconds deadline) {
  ProgramRun run;
  int out = -1;
  pid_t pid = Spawn(binary, args, out);
  if (pid <= 0)
    return run;
  std::vector<std::string> lines;
  const auto until = Clock::now() + deadline;
  ReadLines(out, deadline, lines, [](const std::string&) { return false; });
  for (auto& l : lines)
    run.output += l + "\n";
  // The pipe closed: the program is ending; give it what is left of the
  // deadline to do so.
  int status = 0;
  while (Clock::now() < until) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A program ended by a signal has no exit code and reports -1, like one that ran out of
      // time.
      run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::close(out);
      return run;
    }
    // With no descriptors to watch, poll is just a 20 ms pause between checks.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 20);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out);
  return run;
}

std::string HelpText(const std::string& binary, std::chrono::milliseconds deadline) {
  int out = -1;
  pid_t pid = Spawn(binary, {"--help"}, out);
  if (pid <= 0)
    return {};
  std::vector<std::string> lines;
  // Never stops on a line, so it reads until the pipe closes; the exit status plays no part here.
  ReadLines(out, deadline, lines, [](const std::string&) { return false; });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out);
  std::string text;
  for (auto& l : lines)
    text += l + "\n";
  return text;
}

}  // namespace qv::test
