#pragma once
// The device's push-messaging client: it obtains a registration token from
// the push service and reports each message that arrives while the game
// runs. Both events are delivered on the main thread during Poll.

#include <string>

#include <nlohmann/json.hpp>

#include "qv/platform/signal.h"

namespace qv {

class PushMessaging {
 public:
  virtual ~PushMessaging() = default;
  // Asks for a token; the token event follows (again after each renewal).
  // Starting again delivers the current token once more.
  virtual void Start() = 0;
  virtual void Poll() {}

  // (sender, token)
  Signal<const std::string&, const std::string&> onTokenReceived;
  // (sender, message): "title", "body" and the text fields of "data"
  Signal<const std::string&, const nlohmann::json&> onMessageReceived;
};

}  // namespace qv
