#pragma once
// Runs routines and timed calls. Timed waits sit in a min-heap, so a frame in
// which nothing is due costs only a look at the top of the heap, however many
// routines wait; conditions are polled every frame.

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "qv/engine/routine.h"

namespace qv {

// Who a routine belongs to. Stopping an owner stops everything it started.
using Owner = const void*;

struct RoutineHandle {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const RoutineHandle&) const = default;
};

class Scheduler {
 public:
  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // Runs the routine at once up to its first wait.
  RoutineHandle Start(Owner owner, Routine routine);
  // Calls fn once after delay seconds of game time.
  RoutineHandle Invoke(Owner owner, double delaySeconds, std::function<void()> fn);
  // Calls fn after firstDelay, then every interval seconds until cancelled.
  RoutineHandle InvokeRepeating(Owner owner, double firstDelay, double interval,
                                std::function<void()> fn);

  void Stop(RoutineHandle handle);
  void StopAll(Owner owner);
  bool IsRunning(RoutineHandle handle) const { return running_.count(handle.id) != 0; }
  size_t RunningCount() const { return running_.size(); }
  size_t RunningCount(Owner owner) const;

  // The world sets the frame's clock before its controllers update, so that
  // waits begun in an update count from this frame's time.
  void SetClock(Nanos now, uint64_t frame) {
    now_ = now;
    frame_ = frame;
  }
  // Resumes every routine whose wait is over. Called once per frame by the world.
  void Tick(Nanos now, uint64_t frame);

  Nanos Now() const { return now_; }
  uint64_t Frame() const { return frame_; }

 private:
  friend struct WaitSeconds;
  friend struct WaitUntil;
  friend struct NextFrame;

  struct Entry {
    Routine::Handle handle;
    Owner owner;
    uint64_t startedInFrame;
    // Running right now (it may have started another routine that is
    // running inside it): a stop only marks it, and it ends at its next wait.
    bool active = false;
    bool stopRequested = false;
  };
  struct Timed {
    Nanos wakeAt;
    uint64_t seq;
    uint64_t id;
    bool operator>(const Timed& o) const {
      return wakeAt != o.wakeAt ? wakeAt > o.wakeAt : seq > o.seq;
    }
  };

  void Resume(uint64_t id);
  void Finish(uint64_t id);
  void ParkTimed(uint64_t id, Nanos wakeAt);
  void ParkUntil(uint64_t id);
  void ParkFrame(uint64_t id);

  std::unordered_map<uint64_t, Entry> running_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timed_;
  std::vector<uint64_t> until_;
  std::vector<std::pair<uint64_t, uint64_t>> frameWaits_;  // id, frame parked
  uint64_t nextId_ = 1;
  uint64_t seq_ = 0;
  Nanos now_ = 0;
  uint64_t frame_ = 0;
};

}  // namespace qv
