#pragma once
// Push notifications: registers the device's push token with the backend,
// and when a push message arrives lists the player's received challenges and
// shows an invitation for each (counting down from 10, its countdown hidden).

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qv/engine/behaviour.h"

namespace qv {

class FirebaseNotificationController : public Behaviour {
 public:
  const char* TypeName() const override { return "FirebaseNotificationController"; }
  void Awake() override;
  void OnDestroy() override;

  void OnTokenReceived(const std::string& sender, const std::string& token);
  void OnMessageReceived(const std::string& sender, const nlohmann::json& e);
  void PushRegisteration();
  void CreateChallengeInstancesForReceivedChallenges();

  std::string Token;
  const std::string inviteEnglish = " has challenged you to play Quorvela in ";
  const std::string inviteArabic = "وقد تحدى لك للعب راة كورفيلا في عربى ";

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
