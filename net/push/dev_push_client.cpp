/*
 * Gets a token from a push service and then keeps fetching the messages sent to it, driven by
 * repeated Poll() calls after Start(). A due Poll() starts one request at most: a registration
 * while token_ is empty, otherwise a fetch. The reply callbacks clear pending_, set the next due
 * time and emit tokens or messages to listeners.
 */
#include "qv/net/dev_push_client.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace qv {

namespace {
constexpr const char* kSender = "quorvela-dev-push";
constexpr std::chrono::seconds kRetryRegistration{5};
constexpr const char* kTokenKey = "DevPushToken";
// A token is 64 hex characters; anything else is not one of the service's.
bool IsToken(const std::string& t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}
}  // namespace

// pollSeconds has a floor of 0.05, so 0 or a negative value polls every 50 ms, while 1.5 gives
// 1500 ms.
DevPushClient::DevPushClient(WebRequests& web, std::string baseUrl, double pollSeconds,
                             ProtectedStore* store)
    : web_(web),
      store_(store),
      base_(std::move(baseUrl)),
      pollEvery_(
          std::chrono::milliseconds(static_cast<int64_t>(std::max(0.05, pollSeconds) * 1000))) {}

void DevPushClient::Start() {
  // A kept token is used only if it passes IsToken(); otherwise token_ stays empty and the first
  // due Poll() registers.
  if (!started_ && token_.empty() && store_)
    if (auto kept = store_->Get(kTokenKey); kept && IsToken(*kept)) {
      token_ = *kept;
      announce_ = true;
    }
  started_ = true;
  if (!token_.empty())
    announce_ = true;
}

void DevPushClient::Poll() {
  if (!started_)
    return;
  if (announce_) {
    announce_ = false;
    onTokenReceived.Emit(kSender, token_);
  }
  if (pending_ || std::chrono::steady_clock::now() < next_)
    return;
  if (token_.empty())
    Register();
  else
    Fetch();
}

void DevPushClient::Register() {
  pending_ = true;
  web_.Post(base_ + "/register", {}, "",
            [this, alive = std::weak_ptr<bool>(alive_)](const WebResponse& r) {
              // alive_ dies with the client, so a reply that comes later must return before it
              // touches any member.
              if (alive.expired())
                return;
              pending_ = false;
              // With exceptions off, bad JSON gives a discarded value that is not an object, so it
              // takes the retry path below.
              auto j = nlohmann::json::parse(r.text, nullptr, false);
              if (r.Failed() || !j.is_object() || !j.contains("token") || !j["token"].is_string() ||
                  !IsToken(j["token"].get<std::string>())) {
                spdlog::info("push: no token from the push service yet");
                next_ = std::chrono::steady_clock::now() + kRetryRegistration;
                return;
              }
              token_ = j["token"].get<std::string>();
              if (store_)
                store_->Set(kTokenKey, token_);
              onTokenReceived.Emit(kSender, token_);
              next_ = std::chrono::steady_clock::now() + pollEvery_;
            });
}

void DevPushClient::Fetch() {
  pending_ = true;
  web_.Get(
      base_ + "/messages?token=" + token_, {},
      [this, alive = std::weak_ptr<bool>(alive_)](const WebResponse& r) {
        if (alive.expired())
          return;
        pending_ = false;
        // Set before the checks, so a failed or malformed reply also waits a full interval, as
        // does the new registration after a 404.
        next_ = std::chrono::steady_clock::now() + pollEvery_;
        if (r.status == 404) {
          // The service forgot us (it restarted): a new token, as a
          // real service's renewal would bring.
          token_.clear();
          return;
        }
        auto j = nlohmann::json::parse(r.text, nullptr, false);
        if (r.Failed() || !j.is_object() || !j.contains("messages") || !j["messages"].is_array())
          return;
        for (const auto& m : j["messages"])
          if (m.is_object())
            onMessageReceived.Emit(kSender, m);
      });
}

}  // namespace qv
