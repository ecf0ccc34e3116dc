#pragma once
// A blocking Redis connection for one thread at a time: commands go as
// argument vectors (binary-safe, nothing is formatted into a command line),
// every call has a timeout, and a connection that broke is opened again on
// the next call, at most once per retry interval so that a Redis that is
// down costs a caller one failed attempt, not a wait.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct redisContext;

namespace qv::server::cluster {

struct RedisEndpoint {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;  // empty: no AUTH
};

// "host:port" or "redis://host:port"; nullopt when it is neither.
std::optional<RedisEndpoint> ParseRedisAddress(const std::string& text);

struct RedisReply {
  enum class Type { kNil, kInteger, kString, kStatus, kError, kArray };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string text;  // string, status or error
  std::vector<RedisReply> elements;

  bool IsError() const { return type == Type::kError; }
  bool IsNil() const { return type == Type::kNil; }
};

class RedisConnection {
 public:
  explicit RedisConnection(RedisEndpoint endpoint,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(500),
                           std::chrono::milliseconds retry = std::chrono::milliseconds(500));
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // One command and its reply; nullopt when Redis could not be reached or did
  // not answer in time (the reason in LastError()). An error reply is a reply.
  std::optional<RedisReply> Command(const std::vector<std::string>& args);
  // The next reply the server sends on its own (a subscribed connection's
  // messages), waiting at most timeout: nullopt with TimedOut() set when none
  // came, which keeps the connection; nullopt without it when it broke.
  std::optional<RedisReply> Read(std::chrono::milliseconds timeout);
  bool TimedOut() const { return timedOut_; }

  bool Connected() const { return context_ != nullptr; }
  const std::string& LastError() const { return lastError_; }
  void Disconnect();

 private:
  bool EnsureConnected();
  void Fail(const std::string& why);

  RedisEndpoint endpoint_;
  std::chrono::milliseconds timeout_, retry_;
  redisContext* context_ = nullptr;
  std::chrono::steady_clock::time_point nextAttempt_{};
  std::string lastError_;
  bool timedOut_ = false;
};

}  // namespace qv::server::cluster
