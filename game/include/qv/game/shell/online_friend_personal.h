#pragma once
// A friend item with an online marker; the screen layout fills its values.

#include <string>

#include "qv/engine/behaviour.h"

namespace qv {

class OnlineFriendPersonal : public Behaviour {
 public:
  const char* TypeName() const override { return "OnlineFriendPersonal"; }
  void Bind(Binder& b) override;
  void Start() override { SetOnlineStatus(); }

  // White, then green when the friend is online.
  void SetOnlineStatus();

  Element* FriendName = nullptr;
  std::string UserID;
  bool ISOnline = false;
  std::string FaceboookID;
  Element* FriendProfilePic = nullptr;
  Element* OnlineStatus = nullptr;
};

}  // namespace qv
