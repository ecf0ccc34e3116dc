/*
 * Builds the address of a friend's profile picture from the social id and downloads it into the
 * friend. An unusable id or a failed download leaves the picture as it was.
 */
#include "qv/game/account/facebook_friend.h"

#include <spdlog/spdlog.h>

namespace qv {

std::string SocialPictureUrl(const std::string& pictureBase, const std::string& socialId) {
  if (socialId.empty() || socialId.size() > 64)
    return {};
  for (char c : socialId) {
    // Keeps characters such as '/', '?' and '&' out, so the id stays a single path segment and
    // cannot add query fields.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_';
    if (!ok)
      return {};
  }
  return pictureBase + "/" + socialId + "/picture?width=240&height=240&type=normal&redirect=true";
}

void FacebookFriend::GetFBFriendsPictureLocal(WebRequests& web, const std::string& pictureBase) {
  std::string url = SocialPictureUrl(pictureBase, FBID);
  if (url.empty()) {
    spdlog::info("friends: {} has no usable social id; no picture", UserID);
    return;
  }
  // The download may outlive the friend, so the callback holds only a weak reference and drops the
  // picture if the friend is gone.
  std::weak_ptr<FacebookFriend> self = weak_from_this();
  web.DownloadPicture(url, [self](const WebResponse& r, Picture picture) {
    auto f = self.lock();
    if (!f)
      return;
    if (r.Failed() || !picture) {
      spdlog::info("friends: picture of {} did not arrive: {}", f->UserID, r.error);
      return;
    }
    f->ProfilePic = std::move(picture);
  });
}

}  // namespace qv
