#pragma once
// Signed HTTP POSTs to the other processes of a cluster without waiting for
// them. One thread of its own carries every transfer at once (libcurl multi),
// and each answer is handed back through post, to run on the thread that
// serves players: a relay process that never answers holds one transfer
// until its timeout, never a thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qv/server/cluster/cluster.h"

namespace qv::server::cluster {

// libcurl callbacks that keep what a process answered: its body (appended to
// the std::string given, or dropped when none is) and its signature header,
// whatever its case.
size_t KeepAnswerBody(char* data, size_t size, size_t n, void* out);
size_t KeepAnswerSignature(char* data, size_t size, size_t n, void* out);

class SignedCalls {
 public:
  using PostFn = std::function<void(std::function<void()>)>;
  using DoneFn = std::function<void(SignedAnswer)>;
  // At most maxInFlight transfers at once; more are refused, not queued.
  explicit SignedCalls(PostFn post, size_t maxInFlight = 256);
  ~SignedCalls();
  SignedCalls(const SignedCalls&) = delete;
  SignedCalls& operator=(const SignedCalls&) = delete;

  // POSTs body to url with its signature under secret. done runs once,
  // through post, with the answer (status 0 when none came within
  // timeoutMs). False, and done never runs, when maxInFlight transfers are
  // under way or the calls are stopping. Any thread.
  bool Send(const std::string& url, const std::string& secret, std::string body, long timeoutMs,
            DoneFn done);
  // Ends the thread; transfers still under way are dropped unanswered.
  void Stop();

  size_t InFlight() const;
  uint64_t Refused() const;

 private:
  struct Transfer;
  void Run();

  PostFn post_;
  const size_t maxInFlight_;
  void* multi_ = nullptr;  // CURLM*, used by the thread alone (and for its wakeup)
  mutable std::mutex mutex_;
  std::deque<Transfer*> queued_;
  size_t inFlight_ = 0;
  uint64_t refused_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qv::server::cluster
