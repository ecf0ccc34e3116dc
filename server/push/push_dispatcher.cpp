/*
 * Sends queued push messages from one background thread, so callers of Enqueue do not wait for the
 * network. Loop takes the item due earliest, sends it without holding the mutex, then counts the
 * outcome or puts the item back with a later due time. The mutex guards the queue, the counts and
 * the stopping and busy flags. Stop lets a send in progress finish but abandons what is still
 * queued.
 */
#include <spdlog/spdlog.h>

#include <algorithm>

#include "qv/server/push/push_service.h"

namespace qv::server {

// The thread may enter Loop before this constructor returns, so thread_ must be declared after the
// members that Loop uses.
PushDispatcher::PushDispatcher(std::shared_ptr<PushService> service, PushDispatcherOptions options,
                               InvalidTokenFn onInvalidToken)
    : service_(std::move(service)),
      options_(options),
      onInvalidToken_(std::move(onInvalidToken)),
      thread_([this] { Loop(); }) {}

PushDispatcher::~PushDispatcher() {
  Stop();
}

void PushDispatcher::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable())
      return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool PushDispatcher::Enqueue(PushMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= options_.maxQueued) {
      ++counts_.dropped;
      spdlog::warn("push: queue full, a message was dropped");
      return false;
    }
    queue_.push_back({std::move(message), 0, std::chrono::steady_clock::now()});
  }
  wake_.notify_one();
  return true;
}

PushDispatcher::Counts PushDispatcher::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// A message waiting out its backoff still counts as work, so this can return false at the deadline
// although nothing is being sent.
bool PushDispatcher::WaitIdle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, deadline, [this] { return queue_.empty() && !busy_; });
}

void PushDispatcher::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_)
      return;
    if (queue_.empty()) {
      idle_.notify_all();
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      continue;
    }
    // The message due first; retries wait their turn without holding up
    // fresh messages.
    auto next = std::min_element(queue_.begin(), queue_.end(),
                                 [](const Item& a, const Item& b) { return a.due < b.due; });
    const auto now = std::chrono::steady_clock::now();
    if (next->due > now) {
      // A new message or Stop can end this wait early, so the loop picks the earliest item afresh.
      wake_.wait_until(lock, next->due);
      continue;
    }
    Item item = std::move(*next);
    queue_.erase(next);
    // Set before unlocking; otherwise WaitIdle could see an empty queue and report idle in the
    // middle of a send.
    busy_ = true;
    lock.unlock();
    PushOutcome outcome = PushOutcome::kFailed;
    try {
      outcome = service_->Send(item.message);
    } catch (const std::exception& e) {
      spdlog::warn("push: {} failed: {}", service_->Name(), e.what());
      outcome = PushOutcome::kRetry;
    }
    // Runs without the mutex, so the callback may call Enqueue without deadlocking.
    if (outcome == PushOutcome::kInvalidToken && onInvalidToken_)
      onInvalidToken_(item.message.pushId);
    lock.lock();
    busy_ = false;
    switch (outcome) {
      case PushOutcome::kDelivered:
        ++counts_.delivered;
        break;
      case PushOutcome::kInvalidToken:
        ++counts_.invalid;
        break;
      case PushOutcome::kFailed:
        ++counts_.failed;
        spdlog::warn("push: {} refused a message", service_->Name());
        break;
      case PushOutcome::kRetry:
        // With maxAttempts at 5, four retries are queued and the fifth kRetry drops the message.
        if (++item.attempts >= options_.maxAttempts) {
          ++counts_.failed;
          spdlog::warn("push: {} still down after {} attempts, message dropped", service_->Name(),
                       item.attempts);
          break;
        }
        ++counts_.retried;
        {
          // Doubles per attempt: with a firstBackoff of 1 second the waits are 1, 2, 4 and 8
          // seconds, up to maxBackoff. Capping the exponent at 16 keeps the shift within an int.
          auto wait = options_.firstBackoff * (1 << std::min(item.attempts - 1, 16));
          item.due = std::chrono::steady_clock::now() +
                     std::min<std::chrono::milliseconds>(wait, options_.maxBackoff);
        }
        queue_.push_back(std::move(item));
        break;
    }
  }
}

}  // namespace qv::server
