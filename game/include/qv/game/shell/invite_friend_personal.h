#pragma once
// One item of the invite list: a friend's name and picture and the control
// that picks the friend for the next challenge.

#include <string>

#include "qv/engine/behaviour.h"

namespace qv {

class FacebookFriend;

class InviteFriendPersonal : public Behaviour {
 public:
  const char* TypeName() const override { return "InviteFriendPersonal"; }
  void Bind(Binder& b) override;

  void Show(const FacebookFriend& f);
  // Picks the friend; with five picked already nothing happens.
  void InviteFriendForGame();

  Element* FriendName = nullptr;
  std::string UserID;
  Element* ProfilePic = nullptr;
  // The invite control's captions, one per interface language.
  std::vector<Element*> InviteCaption;
};

}  // namespace qv
