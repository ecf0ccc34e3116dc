#pragma once
// One game friend from the social network, as the backend's friends list
// names it. SocialLoginManager owns the entries; the invite list shows them.

#include <memory>
#include <string>

#include "qv/platform/picture.h"
#include "qv/platform/web.h"

namespace qv {

class FacebookFriend : public std::enable_shared_from_this<FacebookFriend> {
 public:
  std::string Name;
  std::string UserID;
  bool isOnline = false;
  std::string FBID;
  Picture ProfilePic;

  // Starts the download of the friend's picture; ProfilePic is set when it
  // arrives. A friend dropped from the list before then is left alone.
  void GetFBFriendsPictureLocal(WebRequests& web, const std::string& pictureBase);
};

// The picture address of a social id, or empty when the id could change the
// path (only letters, digits, '-' and '_' are let through).
std::string SocialPictureUrl(const std::string& pictureBase, const std::string& socialId);

}  // namespace qv
