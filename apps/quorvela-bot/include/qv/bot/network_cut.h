#pragma once
// A client's relay connection that a scripted player can cut, as a phone
// that loses its network: the open session goes without a word from the
// game (the relay only sees the connection drop), and until the cut is over
// every new session fails to connect. Otherwise it is the real ENet client.

#include <chrono>
#include <memory>
#include <vector>

#include "qv/platform/realtime.h"

namespace qv::bot {

class NetworkCut {
 public:
  using Clock = std::chrono::steady_clock;
  // Cuts for realSeconds from now: every open session drops at once.
  void Cut(double realSeconds);
  bool Down() const { return Clock::now() < downUntil_; }
  int cuts() const { return cuts_; }

  // Relay sessions that go through this cut.
  RealtimeFactory Wrap(RealtimeFactory real);

 private:
  friend class CuttableSession;
  Clock::time_point downUntil_{};
  int cuts_ = 0;
  std::vector<class CuttableSession*> open_;
};

}  // namespace qv::bot
