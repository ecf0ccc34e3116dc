#pragma once
// The push-messaging client for quorvela-server's development push service:
// it registers for a token (POST <base>/register) and then fetches the
// messages sent to it (GET <base>/messages?token=...) every pollSeconds of
// real time, over the game's web requests.

#include <chrono>
#include <string>

#include "qv/platform/key_value_store.h"
#include "qv/platform/push.h"
#include "qv/platform/web.h"

namespace qv {

class DevPushClient : public PushMessaging {
 public:
  // The token is kept in store (when given), as a device keeps its push
  // registration across restarts: messages sent while the game was closed
  // are fetched when it starts again.
  DevPushClient(WebRequests& web, std::string baseUrl, double pollSeconds = 1.0,
                ProtectedStore* store = nullptr);
  void Start() override;
  void Poll() override;

 private:
  void Register();
  void Fetch();

  WebRequests& web_;
  ProtectedStore* store_;
  std::string base_;
  std::chrono::milliseconds pollEvery_;
  std::string token_;
  bool started_ = false;
  bool pending_ = false;   // a request is on its way
  bool announce_ = false;  // the token is to be delivered on the next Poll
  std::chrono::steady_clock::time_point next_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
