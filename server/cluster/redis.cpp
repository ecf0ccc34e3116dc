/*
 * Wraps a hiredis connection that is opened at the first command and again after a failure.
 * Command and Read turn hiredis replies into RedisReply values that own their data. Fail closes
 * the connection and sets the earliest time for another try; until then commands return nothing at
 * once. There is no lock, so a connection is for one thread at a time. Read does not connect by
 * itself, so after a loss a Command has to come first.
 */
#include "qv/server/cluster/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <charconv>

namespace qv::server::cluster {

namespace {

// Splits into whole seconds and microseconds: 1500 ms becomes 1 and 500000.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies a reply with all its nested elements, so the hiredis one can be freed right after.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.type = r->type == REDIS_REPLY_STRING   ? RedisReply::Type::kString
                 : r->type == REDIS_REPLY_STATUS ? RedisReply::Type::kStatus
                                                 : RedisReply::Type::kError;
      // Copied by length, since Redis strings may contain zero bytes.
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      for (size_t i = 0; i < r->elements; ++i)
        out.elements.push_back(Convert(r->element[i]));
      break;
    // Nil lands here, and so do reply types not listed above.
    default:
      out.type = RedisReply::Type::kNil;
  }
  return out;
}

}  // namespace

// Accepts "host:6379" with or without the scheme and closing slashes. An address without a host or
// a port gives nothing, as no default port is assumed. The password is not read from the text.
std::optional<RedisEndpoint> ParseRedisAddress(const std::string& text) {
  std::string rest = text;
  if (rest.rfind("redis://", 0) == 0)
    rest = rest.substr(8);
  while (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
    return std::nullopt;
  RedisEndpoint e;
  e.host = rest.substr(0, colon);
  int port = 0;
  const char* begin = rest.data() + colon + 1;
  const char* end = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(begin, end, port);
  // Requires the number to reach the end of the text, so "6379x" is refused, as are 0 and 65536.
  if (ec != std::errc() || ptr != end || port <= 0 || port > 65535)
    return std::nullopt;
  e.port = port;
  return e;
}

RedisConnection::RedisConnection(RedisEndpoint endpoint, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds retry)
    : endpoint_(std::move(endpoint)), timeout_(timeout), retry_(retry) {}

RedisConnection::~RedisConnection() {
  Disconnect();
}

void RedisConnection::Disconnect() {
  if (context_)
    redisFree(context_);
  // The null makes EnsureConnected open a new connection and keeps the destructor from freeing
  // this one twice.
  context_ = nullptr;
}

void RedisConnection::Fail(const std::string& why) {
  lastError_ = why;
  Disconnect();
  // With a retry of 0 the next command tries again at once; with 500 ms, commands in between fail
  // without touching the network.
  nextAttempt_ = std::chrono::steady_clock::now() + retry_;
}

bool RedisConnection::EnsureConnected() {
  if (context_)
    return true;
  if (std::chrono::steady_clock::now() < nextAttempt_)
    return false;  // lastError_ still says why
  redisContext* c =
      redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, ToTimeval(timeout_));
  if (c == nullptr || c->err) {
    std::string why = c ? c->errstr : "out of memory";
    if (c)
      redisFree(c);
    Fail("redis " + endpoint_.host + ":" + std::to_string(endpoint_.port) + ": " + why);
    return false;
  }
  // The timeout given above limits only the connecting; this one limits the reads and writes of
  // later commands.
  redisSetTimeout(c, ToTimeval(timeout_));
  // Must be set before AUTH: Command calls EnsureConnected again, which then returns at once
  // instead of connecting anew without end.
  context_ = c;
  if (!endpoint_.password.empty()) {
    auto r = Command({"AUTH", endpoint_.password});
    // Command has already called Fail here, so the error and the retry time are set.
    if (!r)
      return false;
    if (r->IsError()) {
      // The password is a secret: the error says only that it was refused.
      Fail("redis refused the password");
      return false;
    }
  }
  return true;
}

// Nothing comes back only when Redis gave no answer. An error sent by Redis is a reply of type
// kError, which the caller has to check for.
std::optional<RedisReply> RedisConnection::Command(const std::vector<std::string>& args) {
  timedOut_ = false;
  if (!EnsureConnected())
    return std::nullopt;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& a : args) {
    // Arguments go out with their lengths and are not parsed, so spaces or zero bytes in a value
    // can't split it. The pointers refer to args, which outlives the call.
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data()));
  // After a timeout or error the connection must be closed: a late reply would otherwise be taken
  // for the answer to the next command.
  if (reply == nullptr) {
    Fail(std::string("redis: ") +
         (context_ && context_->errstr[0] ? context_->errstr : "no answer"));
    return std::nullopt;
  }
  RedisReply out = Convert(reply);
  freeReplyObject(reply);
  return out;
}

std::optional<RedisReply> RedisConnection::Read(std::chrono::milliseconds timeout) {
  timedOut_ = false;
  if (!context_) {
    lastError_ = "redis: not connected";
    return std::nullopt;
  }
  void* raw = nullptr;
  // A reply may already sit in the reader's buffer.
  if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) {
    Fail("redis: unreadable reply");
    return std::nullopt;
  }
  // hiredis reports success with a null reply when its buffer holds no whole reply yet, so only
  // then is the socket waited on.
  if (raw == nullptr) {
    pollfd p{context_->fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n == 0) {
      timedOut_ = true;
      return std::nullopt;
    }
    // Reads once. A reply that is still incomplete stays in the reader's buffer, and the next Read
    // goes on from there.
    if (n < 0 || redisBufferRead(context_) != REDIS_OK ||
        redisGetReplyFromReader(context_, &raw) != REDIS_OK) {
      Fail("redis: connection lost");
      return std::nullopt;
    }
    if (raw == nullptr) {
      timedOut_ = true;  // part of a reply so far
      return std::nullopt;
    }
  }
  auto* reply = static_cast<redisReply*>(raw);
  RedisReply out = Convert(reply);
  freeReplyObject(reply);
  return out;
}

}  // namespace qv::server::cluster
