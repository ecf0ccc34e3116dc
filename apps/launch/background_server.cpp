/*
 * Runs the server as a child process and turns the lines it prints into game settings. Start
 * spawns it with its output on a pipe, collects lines up to "ready" and returns an object that
 * owns the process; its Lines and CertFile have the form that SettingsForEndpoints takes. Stop,
 * which the destructor also calls, ends the child and reaps it. FindServerProgram and
 * SomethingListens keep no state and can be called without a server object. Waits run against a
 * steady-clock deadline, so a retry does not lengthen them.
 */
#include "qv/launch/background_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace qv::app {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". Part milliseconds are cut
// off, so 0.4 ms left already counts as passed.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Clock::time_point After(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Folders can pass the X_OK test too, hence the check for a regular file. With ec a missing path
// gives false instead of throwing.
bool Executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Waits until the child has ended or the deadline passed; true when it ended
// (and was reaped, its status in *status).
bool WaitForExit(pid_t pid, Clock::time_point deadline, int* status) {
  // A process descriptor becomes readable when the child ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The child is checked before the deadline, so one that has already ended is reaped even when no
  // time is left.
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (fd >= 0)
        ::close(fd);
      return true;
    }
    // On false the child is still running and not reaped; Stop goes on to SIGKILL then.
    int ms = MillisLeft(deadline);
    if (ms == 0) {
      if (fd >= 0)
        ::close(fd);
      return false;
    }
    // The result of poll is not needed: after an exit, a timeout or a signal the loop returns to
    // waitpid, which decides.
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      // Kernels without process descriptors: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
    }
  }
}

}  // namespace

GameSettings SettingsForEndpoints(GameSettings s, const std::vector<std::string>& lines,
                                  const std::string& certFile) {
  // Groups: service, scheme, host, port and an optional path. The host may not hold a colon, so an
  // IPv6 address does not match and its line is skipped.
  static const std::regex line(R"((\w+) (\w+)://([^:/\s]+):(\d{1,5})(/\S*)?)");
  for (const std::string& l : lines) {
    std::smatch m;
    // The length is tested first to bound the work of the regex.
    if (l.size() > 300 || !std::regex_match(l, m, line))
      continue;
    const std::string service = m[1], scheme = m[2], host = m[3], port = m[4];
    const std::string base = scheme + "://" + host + ":" + port;
    if (service == "backend") {
      s.backendUrl = base + (m[5].matched ? std::string(m[5]) : std::string("/backend"));
    } else if (service == "http") {
      s.connectivityPageUrl = base + "/connectivity";
      s.pushServiceUrl = base + "/push";
      s.socialGraphUrl = base + "/social/graph";
      s.socialPictureUrl = base + "/social/graph";
      s.socialAuthorizeUrl = base + "/social/authorize";
      s.socialTokenUrl = base + "/social/token";
      s.registrationFormUrl = base + "/register";
      s.storePageUrl = base + "/store";
      s.ads.networkUrl = base + "/ads/v1";
      // With a port the ping is a TCP connect, which works where ICMP is not
      // allowed; the development pages answer on it.
      s.pingTarget = host + ":" + port;
    } else if (service == "words") {
      s.wordServiceHost = host;
      // The pattern lets through one to five digits, so stoi has a number that fits an int.
      s.wordServicePort = std::stoi(port);
      s.uploadUrl = base + "/v1/npat/upload";
      s.creditsUrl = base + "/v1/npat/credits";
    }
  }
  if (!certFile.empty())
    s.wordServiceCaFile = certFile;
  // Addresses of a service that printed no line keep the values passed in.
  return s;
}

std::optional<fs::path> FindServerProgram(const fs::path& selfExe, const std::string& pathList) {
  // For /opt/b/quorvela/quorvela the first candidate is
  // /opt/b/quorvela/../quorvela-server/quorvela-server, returned as
  // /opt/b/quorvela-server/quorvela-server.
  const fs::path dir = selfExe.parent_path();
  for (const fs::path& p :
       {dir / ".." / "quorvela-server" / "quorvela-server", dir / "quorvela-server"})
    if (Executable(p))
      return p.lexically_normal();
  size_t start = 0;
  // For "/a:/b" (size 5) the entries start at 0 and 3; after the last one start is 6, which ends
  // the loop.
  while (start <= pathList.size()) {
    size_t end = pathList.find(':', start);
    if (end == std::string::npos)
      end = pathList.size();
    std::string entry = pathList.substr(start, end - start);
    // An empty or relative entry would mean the current folder: not trusted.
    if (!entry.empty() && entry[0] == '/' && Executable(fs::path(entry) / "quorvela-server"))
      return fs::path(entry) / "quorvela-server";
    start = end + 1;
  }
  return std::nullopt;
}

bool SomethingListens(const std::string& host, int port, double timeoutSeconds) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: no name lookup can block here, and a name such as "localhost" gives false.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return false;
  bool ok = false;
  const auto deadline = After(timeoutSeconds);
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll can apply the time limit, which the
    // addresses share.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
      continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, MillisLeft(deadline)) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection makes the socket writable too; only SO_ERROR tells it from an
        // accepted one.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

std::unique_ptr<BackgroundServer> BackgroundServer::Start(const BackgroundServerOptions& options,
                                                          std::string* error) {
  auto fail = [&](std::string why) {
    if (error)
      *error = std::move(why);
    return nullptr;
  };
  std::error_code ec;
  fs::create_directories(options.dataDir, ec);
  if (ec)
    return fail("cannot create " + options.dataDir.string() + ": " + ec.message());
  // It holds the server's keys, secret and database.
  fs::permissions(options.dataDir, fs::perms::owner_all, fs::perm_options::replace, ec);

  // The constructor is private, so make_unique cannot reach it. Until pid_ is set, destroying this
  // object on a failed start signals nothing.
  std::unique_ptr<BackgroundServer> server(new BackgroundServer());
  server->dataDir_ = options.dataDir;
  server->logFile_ = options.dataDir / "server.log";

  int out[2];
  // Close-on-exec keeps both ends out of the child, apart from the copy that the dup2 action makes
  // as its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0)
    return fail(std::string("pipe: ") + std::strerror(errno));

  std::vector<std::string> args = {options.program.string(), "--data-dir",
                                   options.dataDir.string()};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, server->logFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The game's own signal mask and dispositions are not the server's: it
  // blocks and waits for its stop signals itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so rc goes to strerror, not errno.
  if (rc != 0) {
    ::close(out[0]);
    return fail("cannot start " + options.program.string() + ": " + std::strerror(rc));
  }
  // From here on each way out has an owner that stops the child.
  server->pid_ = pid;

  // Read its lines until "ready", the end of its output, or the deadline.
  const auto deadline = After(options.readySeconds);
  std::string pending;
  bool ready = false, ended = false;
  while (!ready && !ended) {
    int ms = MillisLeft(deadline);
    if (ms == 0)
      break;
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    char buf[1024];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    // End of output can show up here because our own copy of the write end was closed after the
    // spawn.
    if (got <= 0) {
      ended = true;
      break;
    }
    // One read may bring half a line or several; what follows the last newline stays in pending
    // for the next read.
    pending.append(buf, static_cast<size_t>(got));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (l == "ready") {
        ready = true;
        break;
      }
      // Lines past the 32nd are dropped but still read, so "ready" is found behind them.
      if (server->lines_.size() < 32)
        server->lines_.push_back(std::move(l));
    }
    if (pending.size() > 4096)
      ended = true;  // not the server's output
  }
  // It prints nothing after "ready"; a write to the closed pipe only fails.
  ::close(out[0]);
  if (ready)
    return server;
  std::string why = ended ? "it ended before it was ready"
                          : "it was not ready within " +
                                std::to_string(static_cast<int>(options.readySeconds)) + " s";
  server->Stop(2);
  return fail(options.program.string() + ": " + why + " (see " + server->logFile_.string() + ")");
}

BackgroundServer::~BackgroundServer() {
  Stop();
}

bool BackgroundServer::Stop(double graceSeconds) {
  // Makes a second call harmless, and matters for kill as well: a pid of -1 would signal every
  // process we may signal.
  if (pid_ <= 0)
    return false;
  int status = 0;
  ::kill(pid_, SIGTERM);
  bool ended = WaitForExit(pid_, After(graceSeconds), &status);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    WaitForExit(pid_, After(5), &status);
  }
  // Once reaped, the number may be given to another process, so it is forgotten.
  pid_ = -1;
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "data /x/y" gives /x/y/words_cert.pem; without such a line the folder passed to Start is used.
// Whether the file exists is not checked.
fs::path BackgroundServer::CertFile() const {
  // The server says where its data went; the certificate lives there.
  for (const std::string& l : lines_)
    if (l.starts_with("data "))
      return fs::path(l.substr(5)) / "words_cert.pem";
  return dataDir_ / "words_cert.pem";
}

}  // namespace qv::app
