/*
 * Tints a friend's status mark green when ISOnline is set and white otherwise. Nothing here
 * watches ISOnline, so SetOnlineStatus has to be called after it changes.
 */
#include "qv/game/shell/online_friend_personal.h"

namespace qv {

void OnlineFriendPersonal::Bind(Binder& b) {
  b.Ref("FriendName", FriendName);
  b.Ref("FriendProfilePic", FriendProfilePic);
  b.Ref("OnlineStatus", OnlineStatus);
  b.Value("UserID", UserID);
  b.Value("ISOnline", ISOnline);
  b.Value("FaceboookID", FaceboookID);
}

void OnlineFriendPersonal::SetOnlineStatus() {
  if (!OnlineStatus)
    return;
  OnlineStatus->style["tint"] = "#FFFFFF";
  if (ISOnline)
    OnlineStatus->style["tint"] = "#00FF00";
}

}  // namespace qv
