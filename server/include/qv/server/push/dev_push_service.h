#pragma once
// The development push service inside quorvela-server: a device's push
// client asks for a registration token and then fetches the messages sent
// to that token, over the plain HTTP port:
//   POST /push/register              -> {"token": "<64 hex>"}
//   GET  /push/messages?token=<token> -> {"messages": [{"title", "body", "data"}]}
// A token is a random secret: only its holder can read its messages.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "qv/server/common/http_server.h"
#include "qv/server/push/push_service.h"

namespace qv::server {

struct DevPushOptions {
  std::size_t maxTokens = 100'000;  // the oldest registration goes first beyond it
  std::size_t maxWaiting = 64;      // unread messages per token; the oldest go first
};

class DevPushService : public PushService {
 public:
  explicit DevPushService(DevPushOptions options = {}) : options_(options) {}
  PushOutcome Send(const PushMessage& message) override;
  std::string Name() const override { return "development push"; }

  std::string Register();
  // The token's unread messages, oldest first; false for an unknown token.
  bool Take(const std::string& token, nlohmann::json& messages);

  void AddRoutes(HttpRoutes& routes);

 private:
  DevPushOptions options_;
  std::mutex mutex_;
  std::map<std::string, std::deque<nlohmann::json>> boxes_;
  std::deque<std::string> order_;
};

}  // namespace qv::server
