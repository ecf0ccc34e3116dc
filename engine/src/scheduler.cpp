/*
 * Runs coroutines on the clock it is given through Tick. Start runs a routine up to its first
 * wait; each co_await then parks its id in a timed queue, a frame list or a condition list, and
 * Tick resumes what has come due. The lists hold ids rather than handles, so a stopped routine is
 * just an id no longer found in running_. A wait begun in a frame is first looked at in the next
 * one.
 */
#include "qv/engine/scheduler.h"

#include <algorithm>

namespace qv {

namespace {

// fn is taken by value so that it lives in the coroutine's own frame, long after the caller has
// returned.
Routine InvokeOnce(double delay, std::function<void()> fn) {
  co_await WaitSeconds(delay);
  fn();
}

// Never ends by itself; it runs until stopped. Each wait counts from the tick that ran fn, so with
// an interval of 1 s a call made at 1.02 s is followed by one due at 2.02 s, and missed calls are
// not made up.
Routine InvokeEvery(double first, double interval, std::function<void()> fn) {
  co_await WaitSeconds(first);
  for (;;) {
    fn();
    co_await WaitSeconds(interval);
  }
}

}  // namespace

void WaitSeconds::await_suspend(Routine::Handle h) const {
  auto& p = h.promise();
  // Counts from the scheduler's clock, not the wall clock: 0.5 s awaited at 2.0 s is due at 2.5 s,
  // and a clock that stands still never gets there.
  p.scheduler->ParkTimed(p.id, p.scheduler->now_ + SecondsToNanos(seconds));
}

void WaitUntil::await_suspend(Routine::Handle h) {
  auto& p = h.promise();
  // The predicate moves into the promise, where Tick can reach it through the id.
  p.until = std::move(predicate);
  p.scheduler->ParkUntil(p.id);
}

void NextFrame::await_suspend(Routine::Handle h) const {
  auto& p = h.promise();
  p.scheduler->ParkFrame(p.id);
}

Scheduler::~Scheduler() {
  for (auto& [id, e] : running_)
    e.handle.destroy();
}

RoutineHandle Scheduler::Start(Owner owner, Routine routine) {
  auto h = routine.Release();
  if (!h)
    return {};
  uint64_t id = nextId_++;
  h.promise().scheduler = this;
  h.promise().id = id;
  // The entry must exist before Resume, because the routine's first wait looks it up by id.
  running_.emplace(id, Entry{h, owner, frame_});
  Resume(id);
  // A routine that finished without waiting gives a handle with id 0, which Stop ignores.
  return RoutineHandle{IsRunning(RoutineHandle{id}) ? id : 0};
}

RoutineHandle Scheduler::Invoke(Owner owner, double delay, std::function<void()> fn) {
  return Start(owner, InvokeOnce(delay, std::move(fn)));
}

RoutineHandle Scheduler::InvokeRepeating(Owner owner, double first, double interval,
                                         std::function<void()> fn) {
  return Start(owner, InvokeEvery(first, interval, std::move(fn)));
}

void Scheduler::Stop(RoutineHandle handle) {
  if (!handle)
    return;
  auto it = running_.find(handle.id);
  if (it == running_.end())
    return;
  // A routine that is running (it stopped itself, or a routine it started
  // stopped it) cannot be torn down under its own feet: it is finished when
  // it next suspends.
  if (it->second.active) {
    // Without its owner the routine no longer shows up in StopAll or RunningCount, though it still
    // runs to its next wait.
    it->second.owner = nullptr;
    it->second.handle.promise().wait = Routine::promise_type::Wait::kNone;
    it->second.stopRequested = true;
    return;
  }
  it->second.handle.destroy();
  running_.erase(it);
}

void Scheduler::StopAll(Owner owner) {
  // The ids are gathered first because Stop erases from running_, which would upset a loop over
  // it.
  std::vector<uint64_t> ids;
  for (auto& [id, e] : running_)
    if (e.owner == owner)
      ids.push_back(id);
  for (auto id : ids)
    Stop(RoutineHandle{id});
}

size_t Scheduler::RunningCount(Owner owner) const {
  return std::count_if(running_.begin(), running_.end(),
                       [&](auto& kv) { return kv.second.owner == owner; });
}

void Scheduler::Resume(uint64_t id) {
  auto it = running_.find(id);
  if (it == running_.end())
    return;
  auto h = it->second.handle;
  h.promise().wait = Routine::promise_type::Wait::kNone;
  it->second.active = true;
  h.resume();
  // Routines started meanwhile may have moved the entry: look it up again.
  it = running_.find(id);
  // The entry is sure to be found: while active is set, Stop only flags it and does not erase it.
  it->second.active = false;
  if (h.done() || it->second.stopRequested)
    Finish(id);
}

void Scheduler::Finish(uint64_t id) {
  auto it = running_.find(id);
  if (it == running_.end())
    return;
  it->second.handle.destroy();
  running_.erase(it);
}

void Scheduler::ParkTimed(uint64_t id, Nanos wakeAt) {
  auto& p = running_.at(id).handle.promise();
  p.wait = Routine::promise_type::Wait::kTime;
  p.parkedFrame = frame_;
  timed_.push(Timed{wakeAt, seq_++, id});
}

void Scheduler::ParkUntil(uint64_t id) {
  auto& p = running_.at(id).handle.promise();
  p.wait = Routine::promise_type::Wait::kUntil;
  p.parkedFrame = frame_;
  until_.push_back(id);
}

void Scheduler::ParkFrame(uint64_t id) {
  running_.at(id).handle.promise().wait = Routine::promise_type::Wait::kFrame;
  frameWaits_.emplace_back(id, frame_);
}

void Scheduler::Tick(Nanos now, uint64_t frame) {
  // Set before anything resumes, so that waits begun by resumed routines count from this tick.
  now_ = now;
  frame_ = frame;

  // Timed waits that are due. Everything parked from here on lands in this
  // frame's structures and is looked at next frame.
  std::vector<uint64_t> due;
  std::vector<Timed> later;
  while (!timed_.empty() && timed_.top().wakeAt <= now) {
    Timed t = timed_.top();
    timed_.pop();
    auto it = running_.find(t.id);
    if (it == running_.end())
      continue;
    // A zero wait begun during this frame's updates resumes next frame.
    if (it->second.handle.promise().parkedFrame >= frame) {
      // Set aside because pushing it straight back would put a due entry on the queue again, and
      // this loop would never end.
      later.push_back(t);
      continue;
    }
    due.push_back(t.id);
  }
  for (auto& t : later)
    timed_.push(t);
  // The lists are emptied first, so routines that park again while being resumed go into fresh
  // ones and are not visited twice.
  std::vector<std::pair<uint64_t, uint64_t>> frames;
  frames.swap(frameWaits_);
  std::vector<uint64_t> conditions;
  conditions.swap(until_);

  for (auto id : due) {
    // Looked up again because a routine resumed just before may have stopped this one.
    auto it = running_.find(id);
    if (it != running_.end() &&
        it->second.handle.promise().wait == Routine::promise_type::Wait::kTime)
      Resume(id);
  }
  for (auto [id, parked] : frames) {
    auto it = running_.find(id);
    if (it == running_.end())
      continue;
    // A wait begun in frame 7 before the tick is put back by Tick 7 and resumed by Tick 8.
    if (parked >= frame) {
      frameWaits_.emplace_back(id, parked);
      continue;
    }
    if (it->second.handle.promise().wait == Routine::promise_type::Wait::kFrame)
      Resume(id);
  }
  for (auto id : conditions) {
    auto it = running_.find(id);
    if (it == running_.end())
      continue;
    auto& p = it->second.handle.promise();
    if (p.wait != Routine::promise_type::Wait::kUntil)
      continue;
    // Like every wait, a condition begun in this frame's updates is first
    // looked at next frame.
    if (p.parkedFrame >= frame) {
      until_.push_back(id);
      continue;
    }
    if (p.until()) {
      // Cleared before resuming, since the routine may set a new condition at once.
      p.until = nullptr;
      Resume(id);
    } else {
      until_.push_back(id);
    }
  }
}

}  // namespace qv
