/*
 * Runs redis-server as a child process: picks a port, forks, then polls with PING until the server
 * answers. A positive pid_ means a child not yet reaped, so Start() forks only without one, and
 * Stop() or the destructor kills and reaps it. The port is kept across restarts.
 */
#include "redis_process.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace qv::test {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free one, which getsockname() reads back.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  // Stays 0 if bind or getsockname fails.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

RedisProcess::RedisProcess(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

RedisProcess::~RedisProcess() {
  Stop();
}

bool RedisProcess::Start(std::chrono::milliseconds deadline) {
  if (pid_ > 0)
    return true;
  if (port_ == 0)
    port_ = FreeLoopbackPort();
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_.string(),
                                   "--logfile",
                                   (dir_ / "redis.log").string()};
  // These pointers borrow from args, which must stay unchanged until the fork.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  // If exec fails, _exit ends the child without running the exit handlers and stdio flushes copied
  // from the test process.
  if (pid_ == 0) {
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  if (pid_ < 0)
    return false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    timeval tv{0, 200'000};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    bool up = false;
    if (c && !c->err) {
      auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      // An error reply does not count as up, so polling goes on.
      up = r && r->type == REDIS_REPLY_STATUS;
      if (r)
        freeReplyObject(r);
    }
    if (c)
      redisFree(c);
    if (up)
      return true;
    int status = 0;
    // WNOHANG returns 0 while the child runs. Once it returns the pid, the child is reaped and the
    // number may be reused, so pid_ must be cleared before Stop() could signal it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it could not start (the port was taken meanwhile)
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a timeout pid_ is still set, so Stop() can end the slow child.
  return false;
}

void RedisProcess::Stop() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace qv::test
