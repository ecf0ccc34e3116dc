#pragma once
// A throwaway redis-server from Debian's package for a test: loopback only,
// a free port, no persistence, its folder of its own. Stop() and Start()
// again on the same port play a Redis that goes away and comes back.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace qv::test {

class RedisProcess {
 public:
  explicit RedisProcess(std::filesystem::path dir);
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  // Starts it and waits (with a deadline) until it answers PING.
  bool Start(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void Stop();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback TCP port nobody listens on right now.
int FreeLoopbackPort();

}  // namespace qv::test
