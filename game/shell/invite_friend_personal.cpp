/*
 * Drives one entry of the invite list: Show fills it with a friend, and its action adds that
 * friend's UserID to the ChallengeManager's InvitePlayers.
 */
#include "qv/game/shell/invite_friend_personal.h"

#include <algorithm>

#include "qv/engine/world.h"
#include "qv/game/account/facebook_friend.h"
#include "qv/game/matchmaking/challenge_manager.h"

namespace qv {

namespace {
// With the host, five friends make the six seats of a challenge.
constexpr size_t kMaxInvites = 5;
}  // namespace

void InviteFriendPersonal::Bind(Binder& b) {
  b.Ref("FriendName", FriendName);
  b.Ref("ProfilePic", ProfilePic);
  b.Refs("InviteCaption", InviteCaption, false);
  b.Offer("InviteFriendForGame", [this] { InviteFriendForGame(); });
}

void InviteFriendPersonal::Show(const FacebookFriend& f) {
  if (FriendName)
    FriendName->SetText(f.Name);
  UserID = f.UserID;
  if (ProfilePic) {
    // The image part is optional, so it is created before the picture is assigned.
    if (!ProfilePic->image)
      ProfilePic->image.emplace();
    ProfilePic->image->picture = f.ProfilePic;
  }
}

void InviteFriendPersonal::InviteFriendForGame() {
  auto* cm = world().Get<ChallengeManager>();
  // With five ids in the list nothing happens, not even the caption change.
  if (!cm || cm->InvitePlayers.size() >= kMaxInvites)
    return;
  auto& ids = cm->InvitePlayers;
  // A second press finds the id and takes no further seat; the caption is just set again.
  if (std::find(ids.begin(), ids.end(), UserID) == ids.end())
    ids.push_back(UserID);
  for (Element* caption : InviteCaption)
    if (caption)
      caption->SetText("INVITED");
}

}  // namespace qv
