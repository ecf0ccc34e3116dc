#pragma once
// Routines are C++20 coroutines run by the world's scheduler:
//
//   Routine Spin(GameManager* gm) {
//     co_await WaitSeconds(2.5);
//     co_await WaitUntil([gm] { return gm->SpinningCompleteBool; });
//     co_await NextFrame();
//   }
//
// A routine runs synchronously up to its first wait when it is started and
// belongs to an owner; stopping the owner stops all of its routines. Waits
// count game time (scaled by the time scale). A wait never resumes in the
// frame in which it began.

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

namespace qv {

class Scheduler;

using Nanos = int64_t;
inline constexpr Nanos kNanosPerSecond = 1'000'000'000;
inline Nanos SecondsToNanos(double s) {
  return static_cast<Nanos>(s * 1e9 + (s >= 0 ? 0.5 : -0.5));
}

class Routine {
 public:
  struct promise_type {
    enum class Wait { kNone, kTime, kUntil, kFrame };
    Scheduler* scheduler = nullptr;
    uint64_t id = 0;
    Wait wait = Wait::kNone;
    Nanos wakeAt = 0;
    uint64_t parkedFrame = 0;
    std::function<bool()> until;

    Routine get_return_object() {
      return Routine(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // A routine that throws is a bug in the game: fail loudly.
    void unhandled_exception() noexcept { std::terminate(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Routine() = default;
  explicit Routine(Handle h) : handle_(h) {}
  Routine(Routine&& o) noexcept : handle_(std::exchange(o.handle_, {})) {}
  Routine& operator=(Routine&& o) noexcept {
    if (this != &o) {
      if (handle_)
        handle_.destroy();
      handle_ = std::exchange(o.handle_, {});
    }
    return *this;
  }
  Routine(const Routine&) = delete;
  Routine& operator=(const Routine&) = delete;
  ~Routine() {
    if (handle_)
      handle_.destroy();
  }

  Handle Release() { return std::exchange(handle_, {}); }
  bool Valid() const { return static_cast<bool>(handle_); }

 private:
  Handle handle_;
};

// Awaitables. They only work inside a Routine.
struct WaitSeconds {
  double seconds;
  explicit WaitSeconds(double s) : seconds(s) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(Routine::Handle h) const;
  void await_resume() const noexcept {}
};

// GCC 12 destroys a closure written inside the co_await expression a second
// time when the routine is stopped while it waits (its owner destroyed, the
// world torn down). A closure that captures only pointers and plain values is
// safe; one that captures a shared_ptr or a string must be named first:
//   auto done = [sp] { return sp->ready; };
//   co_await WaitUntil(done);
struct WaitUntil {
  std::function<bool()> predicate;
  explicit WaitUntil(std::function<bool()> p) : predicate(std::move(p)) {}
  // Unlike a timed wait, a condition that already holds does not suspend.
  bool await_ready() const { return predicate(); }
  void await_suspend(Routine::Handle h);
  void await_resume() const noexcept {}
};

struct NextFrame {
  bool await_ready() const noexcept { return false; }
  void await_suspend(Routine::Handle h) const;
  void await_resume() const noexcept {}
};

}  // namespace qv
