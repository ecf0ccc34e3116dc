/*
 * Keeps push messages in memory, in one waiting list per token, instead of passing them to an
 * outside service. A client registers over HTTP to get a token, Send appends to that token's list,
 * and the messages route hands the list over and empties it. One mutex guards both the lists and
 * the registration order.
 */
#include "qv/server/push/dev_push_service.h"

#include <algorithm>

#include "qv/protocol/text_units.h"
#include "qv/server/common/crypto.h"

namespace qv::server {

using nlohmann::json;

PushOutcome DevPushService::Send(const PushMessage& message) {
  std::lock_guard lock(mutex_);
  auto box = boxes_.find(message.pushId);
  if (box == boxes_.end())
    return PushOutcome::kInvalidToken;
  box->second.push_back(
      {{"title", message.title}, {"body", message.body}, {"data", json(message.data)}});
  // The oldest messages go first: with maxWaiting at 2, a third message pushes out the first.
  while (box->second.size() > options_.maxWaiting)
    box->second.pop_front();
  return PushOutcome::kDelivered;
}

std::string DevPushService::Register() {
  std::string token = RandomHex(32);
  std::lock_guard lock(mutex_);
  boxes_[token];
  order_.push_back(token);
  // Eviction follows registration order, not use, so a client that still polls can lose its box
  // and then gets 404 until it registers again.
  while (order_.size() > options_.maxTokens) {
    boxes_.erase(order_.front());
    order_.pop_front();
  }
  return token;
}

bool DevPushService::Take(const std::string& token, json& messages) {
  std::lock_guard lock(mutex_);
  auto box = boxes_.find(token);
  if (box == boxes_.end())
    return false;
  messages = json::array();
  for (auto& m : box->second)
    messages.push_back(std::move(m));
  // The box itself stays, so the token remains known and the next call yields an empty array.
  box->second.clear();
  return true;
}

namespace {

std::string QueryValue(const std::string& query, const std::string& key) {
  if (auto params = ParseQuery(query)) {
    for (auto& p : *params)
      if (p.key == key)
        return std::move(p.value);
  }
  return {};
}

// Has to accept exactly the form Register hands out, so a change to the token length there must be
// made here too.
bool IsToken(const std::string& t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

void DevPushService::AddRoutes(HttpRoutes& routes) {
  routes.Add("POST", "/push/register", [this](const HttpRequest&, HttpReply reply) {
    reply(HttpResponse::Json(json{{"token", Register()}}.dump()));
  });
  routes.Get("/push/messages", [this](const HttpRequest& request) {
    const std::string token = QueryValue(request.query, "token");
    json messages;
    if (!IsToken(token) || !Take(token, messages))
      return HttpResponse::Error(404, "unknown token");
    return HttpResponse::Json(json{{"messages", messages}}.dump());
  });
}

}  // namespace qv::server
