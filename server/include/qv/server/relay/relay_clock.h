#pragma once
// The relay's sense of time, in whole milliseconds since 1970-01-01 UTC (the
// unit the round script puts in its clock packets). The server reads it for
// script ticks, handshake deadlines, idle sessions and token expiry; tests
// hand in a ManualRelayClock and move time themselves.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv::relay {

class RelayClock {
 public:
  virtual ~RelayClock() = default;
  virtual int64_t NowMs() const = 0;
};

class SystemRelayClock final : public RelayClock {
 public:
  int64_t NowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

// Safe to move from a test thread while the relay polls on another.
class ManualRelayClock final : public RelayClock {
 public:
  explicit ManualRelayClock(int64_t startMs = 1'700'000'000'000) : now_(startMs) {}
  int64_t NowMs() const override { return now_.load(); }
  void Set(int64_t ms) { now_.store(ms); }
  void Advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace qv::relay
