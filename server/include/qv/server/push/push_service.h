#pragma once
// Push messages to players' devices. The backend hands a message to the
// PushDispatcher, which sends it on a thread of its own through one
// PushService: the development service inside quorvela-server (default) or
// the FCM HTTP v1 sender. A service that is down is retried with backoff;
// nothing here ever holds up the request that caused the message.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::server {

struct PushMessage {
  std::string pushId;  // the device's registration id
  std::string title;
  std::string body;
  std::map<std::string, std::string> data;  // text values only, as FCM wants them
};

enum class PushOutcome {
  kDelivered,
  kRetry,         // the service is down or busy: try again later
  kInvalidToken,  // the id is dead: forget it
  kFailed,        // the message itself was refused: do not retry
};

class PushService {
 public:
  virtual ~PushService() = default;
  // Blocking; called on the dispatcher's thread only.
  virtual PushOutcome Send(const PushMessage& message) = 0;
  virtual std::string Name() const = 0;
};

struct PushDispatcherOptions {
  int maxAttempts = 6;
  std::chrono::milliseconds firstBackoff{500};
  std::chrono::milliseconds maxBackoff{30'000};
  std::size_t maxQueued = 10'000;  // beyond it new messages are dropped (and logged)
};

// Sends queued messages one after another on its own thread, retrying the
// ones the service could not take with doubling waits.
class PushDispatcher {
 public:
  using InvalidTokenFn = std::function<void(const std::string& pushId)>;
  PushDispatcher(std::shared_ptr<PushService> service, PushDispatcherOptions options,
                 InvalidTokenFn onInvalidToken);
  ~PushDispatcher();
  PushDispatcher(const PushDispatcher&) = delete;
  PushDispatcher& operator=(const PushDispatcher&) = delete;

  // Never blocks on the service; false when the queue is full.
  bool Enqueue(PushMessage message);
  void Stop();

  // For tests and the log: what happened so far.
  struct Counts {
    uint64_t delivered = 0, retried = 0, invalid = 0, failed = 0, dropped = 0;
  };
  Counts counts() const;
  // Waits until nothing is queued or waiting for a retry (tests).
  bool WaitIdle(std::chrono::milliseconds deadline);

 private:
  struct Item {
    PushMessage message;
    int attempts = 0;
    std::chrono::steady_clock::time_point due;
  };
  void Loop();

  std::shared_ptr<PushService> service_;
  PushDispatcherOptions options_;
  InvalidTokenFn onInvalidToken_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  Counts counts_;
  std::thread thread_;
};

}  // namespace qv::server
