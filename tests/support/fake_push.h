#pragma once
// A push-messaging client the test drives: it hands out the token and the
// messages the test gives it, at the next Poll.

#include <deque>
#include <string>
#include <utility>

#include "qv/platform/push.h"

namespace qv::test {

class FakePush : public PushMessaging {
 public:
  void Start() override { ++starts; }
  void Poll() override {
    auto tokens = std::move(tokens_);
    tokens_.clear();
    for (auto& t : tokens)
      onTokenReceived.Emit("test", t);
    auto messages = std::move(messages_);
    messages_.clear();
    for (auto& m : messages)
      onMessageReceived.Emit("test", m);
  }
  void GiveToken(std::string token) { tokens_.push_back(std::move(token)); }
  void GiveMessage(nlohmann::json m) { messages_.push_back(std::move(m)); }

  int starts = 0;

 private:
  std::deque<std::string> tokens_;
  std::deque<nlohmann::json> messages_;
};

}  // namespace qv::test
