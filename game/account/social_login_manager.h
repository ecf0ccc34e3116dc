#pragma once
// The login identity: who is logged in, for the whole run of the client. It
// lives on a persistent element so it survives the move from the login scene
// to the main scene. The social and guest logins, re-login and the friends
// list come with the login work.

#include <memory>
#include <string>
#include <vector>

#include "game/platform/picture.h"
#include "qv/engine/behaviour.h"

namespace qv {

class FacebookFriend {
 public:
  std::string Name;
  std::string UserID;
  bool isOnline = false;
  std::string FBID;
  Picture ProfilePic;
};

class SocialLoginManager : public Behaviour {
 public:
  const char* TypeName() const override { return "SocialLoginManager"; }
  void Bind(Binder& b) override;
  void Awake() override;

  bool backendConnectStatus = false;
  Picture DefaultPlayerImage;
  Picture PlayerImage;
  std::string PlayerName;
  std::string Email;
  std::vector<std::shared_ptr<FacebookFriend>> FaceBookFriends;
  bool IsFB = false;
  bool FromProfileScreen = false;
  std::string newPlayer;
  std::string facebookId;
  std::string PlayerUserId;
};

}  // namespace qv
