#pragma once
// A player as known before a match: a roster entry, a challenger, or the
// local player of the profile.

#include <string>

#include "qv/platform/picture.h"

namespace qv {

class GamePlayer {
 public:
  std::string Name;
  std::string UserId;
  bool isFb = false;
  std::string FBID;
  std::string Email;
  bool isOnline = false;
  Picture ProfilePic;
  std::string ChallengeID;
  std::string DisplayName;
};

}  // namespace qv
