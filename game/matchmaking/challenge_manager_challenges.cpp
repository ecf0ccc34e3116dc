// Friend challenges in ChallengeManager: the host's invitations and the
// answers it gets, the invitee's invitations, the pushed "Game Starded" and
// "Game Stoped" messages, and leaving a challenge.

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "qv/engine/world.h"
#include "qv/game/account/facebook_friend.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_invitation_personal.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/platform/json.h"
#include "qv/protocol/backend_names.h"

namespace qv {

namespace {

// Sent as the first argument when the host creates a challenge. FirebaseNotificationController
// lists received challenges with the same literal, so the two have to change together or invitees
// would look under another code.
constexpr const char* kShortCode = "RT_Challenge";
// Screen numbers handed to LittleFunctionsManager::SwitchScreen: home after leaving, play after
// accepting an invitation, waiting once the game has been started.
constexpr int kHomeScreen = 0;
constexpr int kPlayScreen = 4;
constexpr int kWaitingScreen = 6;
// With the host, five friends fill the six seats.
constexpr size_t kMaxAccepted = 6;

const AlertTexts kSendFailed{"FAILED!", "فشل!", "TRY AGAIN OR AFTER SOMETIME",
                             "حاول مرة أخرى أو بعد قليل"};

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An element pointer can outlast its element, so a null test alone is not enough before a card or
// an invitation is used.
bool Live(const Element* e) {
  return e && !e->IsDestroyed();
}

// Matches on the backend's UserID, not on the Facebook id, and returns the first hit. Null covers
// both a missing login manager and a player who is no friend, so callers must test the result.
std::shared_ptr<FacebookFriend> FriendWithUserId(World& world, const std::string& userId) {
  auto* login = world.Get<SocialLoginManager>();
  if (!login)
    return nullptr;
  for (const auto& f : login->FaceBookFriends)
    if (f && f->UserID == userId)
      return f;
  return nullptr;
}

void ShowPlayAndInvite(World& world, bool shown) {
  if (auto* lfm = world.Get<LittleFunctionsManager>())
    for (Element* b : {lfm->PlayButtonGO, lfm->InviteFriendsButtonGO})
      if (b)
        b->SetActive(shown);
}

// Social ids go into a picture address: only plain id characters may.
bool IsPlainSocialId(const std::string& id) {
  // An empty id or one above 64 characters is refused before the characters are looked at.
  // "10_ab-7" passes, while "12/34" fails because the slash would add a path segment to the
  // address.
  if (id.empty() || id.size() > 64)
    return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-';
  });
}

}  // namespace

// Formats an instant as ISO 8601 UTC text with milliseconds. Whole seconds go through gmtime_r, so
// the device's time zone plays no part, and the remainder becomes the fraction: 1500 ms after the
// epoch gives 1970-01-01T00:00:01.500Z.
std::string ChallengeManager::UtcInstant(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  // tm counts years from 1900 and months from 0, hence the two corrections in the format call
  // below.
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buffer;
}

// --- subscriptions -------------------------------------------------------------

void ChallengeManager::AddChallengeListner() {
  // Adds without removing first, so both callers, SendInvitesToPlayers and InvitationAccepted, run
  // RemoveChallengeListners just before. Keep that pair together, or the handlers of an earlier
  // challenge could stay beside the new ones.
  auto* backend = world().services().backend.get();
  backend->onChallengeAccepted.Add("challengeAcceptedMessageCBCK", [this](const nlohmann::json& m) {
    challengeAcceptedMessageCBCK(m);
  });
  backend->onChallengeStarted.Add("challengeStartedMessageCBCK", [this](const nlohmann::json& m) {
    challengeStartedMessageCBCK(m);
  });
  backend->onChallengeExpired.Add("challengeExpiredMessageCBCK", [this](const nlohmann::json& m) {
    challengeExpiredMessageCBCK(m);
  });
  backend->onChallengeDeclined.Add("challengeDeclineMessage",
                                   [this](const nlohmann::json& m) { challengeDeclineMessage(m); });
  backend->onChallengeWithdrawn.Add("challengeWithdrawnMessage", [this](const nlohmann::json& m) {
    challengeWithdrawnMessage(m);
  });
}

void ChallengeManager::AddMessageListner() {
  auto* backend = world().services().backend.get();
  // Each incoming challenge outside a match calls this again. Dropping the entry of the same name
  // first keeps ScriptMessage from handling one push several times.
  backend->onScriptMessage.Remove("ScriptMessage");
  backend->onScriptMessage.Add("ScriptMessage",
                               [this](const nlohmann::json& m) { ScriptMessage(m); });
}

// --- the host ------------------------------------------------------------------

void ChallengeManager::SendInvitesToPlayers() {
  // The challenge takes over the play language only when it is one of the two known names; with
  // any other value challengeLanguage keeps what it held before.
  auto* glc = world().Get<GamePlayLanguageController>();
  if (glc && (glc->GamePlayLanguage == "English" || glc->GamePlayLanguage == "Arabic"))
    challengeLanguage = glc->GamePlayLanguage;
  auto* gm = world().Get<GameManager>();
  // Without a connection the player gets the notice and no request leaves the device.
  // InvitePlayers keeps its entries on this path.
  if (gm && !gm->CheckInternetConnectivityStatus()) {
    gm->PoorOrNoInternet("NoInternet");
    return;
  }
  if (InvitePlayers.empty())
    return;
  auto* backend = world().services().backend.get();
  // UTC instants: the server reads them on its own clock, wherever it is.
  const auto now = std::chrono::system_clock::now();
  // The two instants are 15 seconds and one minute ahead of the same reading of the clock: sent at
  // 12:00:00.000, they read 12:00:15.000Z and 12:01:00.000Z. Everything that makes this device a
  // host waits for the answer below.
  backend->createChallenge(
      kShortCode, InvitePlayers, 6, 6, UtcInstant(now + std::chrono::seconds(15)),
      UtcInstant(now + std::chrono::minutes(1)), challengeLanguage,
      [this, alive = std::weak_ptr<bool>(alive_)](const BackendResponse& r) {
        // The weak pointer expires together with alive_, so this test must come before any use of
        // the captured this, world() included.
        if (alive.expired())
          return;
        auto* g = world().Get<GameManager>();
        const Json& id = JsonAt(r.data, proto::backend::key::kChallengeInstanceId);
        // An answer without an instance id counts as a failure even when no error is flagged:
        // later messages are matched against RunningChallengeID, and an empty one matches nothing.
        if (r.hasErrors || JsonText(id).empty()) {
          InvitePlayers.clear();
          if (g) {
            g->PlayErrorSound();
            g->ShowAlert(kSendFailed);
          }
          return;
        }
        // Taken before InvitePlayers is cleared further down; challengeAcceptedMessageCBCK needs
        // the number to tell when everybody has joined.
        playersInvited = static_cast<int>(InvitePlayers.size());
        IsChallenger = true;
        RunningChallengeID = JsonText(id);
        // Both lists describe the same roster, one as players and one as ids, and are cleared and
        // filled together. The play screen is emptied before the new cards go in.
        AcceptedRequestGamePlayers.clear();
        AcceptedRequestUserIds.clear();
        EmptyPlayScreen();
        if (auto* lfm = world().Get<LittleFunctionsManager>(); lfm && lfm->InviteFriendsButtonGO)
          lfm->InviteFriendsButtonGO->SetActive(false);
        if (WaitingForPlayersAcceptanceText) {
          WaitingForPlayersAcceptanceText->SetActive(true);
          const char* texts[] = {"Waiting for friends acceptance", "في انتظار قبول الأصدقاء", "",
                                 "..."};
          // The label's children are addressed by position: 0 English, 1 Arabic, 2 blank, 3 the
          // dots. A missing child is skipped.
          for (size_t i = 0; i < 4; ++i)
            if (Element* label = WaitingForPlayersAcceptanceText->Child(i))
              label->SetText(texts[i]);
        }
        auto* profile = world().Get<ProfileManager>();
        if (profile) {
          const auto& me = profile->Player;
          StartCoroutine(InstantiateGamePlayer(me, me->Name, me->isFb, me->ProfilePic));
        }
        const bool arabic = g && g->currentLanguage == "Arabic";
        // One placeholder card for each invited friend, showing the invitation text of the current
        // language. If the template or its parent is missing no card can be built at all, so the
        // loop ends instead of trying the next friend.
        for (const std::string& invited : InvitePlayers) {
          if (!ChallengedPlayersProfileLoader || !GamePlayersTransform)
            break;
          Element* card =
              world().Instantiate(*ChallengedPlayersProfileLoader, GamePlayersTransform);
          card->SetActive(true);
          if (Element* en = card->FindPath("InvitedText_EN"))
            en->SetActive(!arabic);
          if (Element* ar = card->FindPath("InvitedText_AR"))
            ar->SetActive(arabic);
          // Name and picture come from the loaded friend list; a friend not found there keeps the
          // texts of the template.
          if (auto f = FriendWithUserId(world(), invited)) {
            if (Element* name = card->FindPath("Name"))
              name->SetText(f->Name);
            if (f->ProfilePic)
              SetPicture(card->FindPath("Picture"), f->ProfilePic);
          }
        }
        // Cleared only now, since the count and the placeholder cards above were both made from
        // this list.
        InvitePlayers.clear();
        // The host is the first roster entry. It is the shared profile object and not a copy, so
        // the challenge id written here shows wherever the profile is used.
        if (profile) {
          profile->Player->ChallengeID = RunningChallengeID;
          AcceptedRequestGamePlayers.push_back(profile->Player);
          AcceptedRequestUserIds.push_back(profile->Player->UserId);
        }
        // Subscribed last, when RunningChallengeID and the roster are in place:
        // challengeAcceptedMessageCBCK drops messages for another id and skips players already
        // listed.
        RemoveChallengeListners();
        AddChallengeListner();
        // The challenge has gone out with its language, so switching language is blocked from here
        // on.
        ChangeStateOfLanguageButtons(false);
      });
}

void ChallengeManager::challengeAcceptedMessageCBCK(const nlohmann::json& message) {
  const Json& challenge = JsonAt(message, "challenge");
  // The empty test comes first for a reason: with no running challenge, a message lacking an id
  // would otherwise compare equal to the empty RunningChallengeID and fill the roster.
  if (RunningChallengeID.empty() ||
      JsonText(JsonAt(challenge, "challengeId")) != RunningChallengeID)
    return;
  const Json& accepted = JsonAt(challenge, "accepted");
  const size_t count = JsonCount(accepted);
  // The accepted list is walked from its start on each message, and ids already in the roster are
  // skipped, so a repeated list adds only the newcomers. At most the first six entries are looked
  // at, even if the list is longer.
  for (size_t i = 0; i < std::min(count, kMaxAccepted); ++i) {
    const Json& entry = JsonAt(accepted, static_cast<int>(i));
    const std::string id = JsonText(JsonAt(entry, "id"));
    if (id.empty() || Contains(AcceptedRequestUserIds, id))
      continue;
    auto player = std::make_shared<GamePlayer>();
    player->UserId = id;
    player->ChallengeID = RunningChallengeID;
    player->Name = JsonText(JsonAt(entry, "name"));
    AcceptedRequestGamePlayers.push_back(player);
    AcceptedRequestUserIds.push_back(id);
    // The new player was just appended, so size minus one is its index: with three entries now in
    // the roster, index 2 is updated. This has to precede InstantiateGamePlayer below, which
    // receives the picture as an argument.
    if (!JsonText(JsonAt(JsonAt(entry, proto::backend::key::kExternalIds), "FB")).empty()) {
      player->isFb = true;
      UpdateGameFriendPlayerInfo(static_cast<int>(AcceptedRequestGamePlayers.size()) - 1);
    }
    // Each newcomer takes away one element tagged as loader, making room for the real card.
    if (Element* loader = world().FindWithTag("ProfileLoader"))
      world().Destroy(loader);
    // The list is expected to be one longer than the number of invited friends: with three
    // invited, the waiting label goes away at four entries. The comparison uses the full count,
    // not the one capped at six.
    if (static_cast<int>(count) == playersInvited + 1) {
      if (WaitingForPlayersAcceptanceText)
        WaitingForPlayersAcceptanceText->SetActive(false);
      playersInvited = 0;
    }
    StartCoroutine(InstantiateGamePlayer(player, player->Name, player->isFb, player->ProfilePic));
  }
}

void ChallengeManager::UpdateGameFriendPlayerInfo(int tempIndex) {
  // Takes a roster index and ignores one out of range or a null entry. A player missing from the
  // friend list is left unchanged.
  if (tempIndex < 0 || static_cast<size_t>(tempIndex) >= AcceptedRequestGamePlayers.size())
    return;
  auto& entry = AcceptedRequestGamePlayers[static_cast<size_t>(tempIndex)];
  if (!entry)
    return;
  if (auto f = FriendWithUserId(world(), entry->UserId)) {
    entry->FBID = f->FBID;
    entry->isOnline = f->isOnline;
    entry->ProfilePic = f->ProfilePic;
  }
}

void ChallengeManager::challengeDeclineMessage(const nlohmann::json& message) {
  // Declines matter only to the host, whose screen holds the placeholder cards; each message
  // removes one of them.
  if (!IsChallenger)
    return;
  if (Element* loader = world().FindWithTag("ProfileLoader"))
    world().Destroy(loader);
  const size_t declined = JsonCount(JsonAt(JsonAt(message, "challenge"), "declined"));
  if (static_cast<int>(declined) == playersInvited + 1) {
    if (WaitingForPlayersAcceptanceText)
      WaitingForPlayersAcceptanceText->SetActive(false);
    playersInvited = 0;
  }
}

void ChallengeManager::challengeExpiredMessageCBCK(const nlohmann::json& /*message*/) {
  // Only the host starts a challenge after its end; on an invitee the flag
  // would make its next round's start notify the roster as a host does.
  if (IsChallenger)
    ChallengeExpired = true;
  // Cleared after the test above, which still needs the old value to tell host from invitee.
  IsChallenger = false;
  RemoveChallengeListners();
}

// Does nothing with the message. The move to the waiting screen is made by ScriptMessage or
// challengeWithdrawnMessage.
void ChallengeManager::challengeStartedMessageCBCK(const nlohmann::json& /*message*/) {}

// Handles two pushed texts, game started and game stopped, and ignores others, including messages
// without an alert. For a stop the sender decides the outcome: the host ends the challenge for
// this device, while another player only drops out of it.
void ChallengeManager::ScriptMessage(const nlohmann::json& message) {
  const Json& data = JsonAt(message, proto::backend::key::kScriptMessage);
  const Json& alert = JsonAt(data, proto::backend::key::kAlert);
  if (alert.is_null())
    return;
  const std::string text = JsonText(alert);
  const std::string sender = JsonText(JsonAt(data, proto::backend::key::kSender));
  auto* lfm = world().Get<LittleFunctionsManager>();
  if (text == proto::backend::value::kGameStarted) {
    if (lfm)
      lfm->SwitchScreen(kWaitingScreen);
    ScreenUpdated = true;
    // The invitee's wait is over. With this flag down, PlayScreenCrossButton_Func no longer asks
    // an invitee to confirm leaving.
    ChallengeAccepted = false;
    for (auto& p : AcceptedRequestGamePlayers)
      if (p)
        InstantiateGamePlayerPart1(p->Name, p->isFb, p->ProfilePic, GamePlayersTransformPart1);
    ShowPlayAndInvite(world(), false);
    return;
  }
  if (text != proto::backend::value::kGameStopped)
    return;
  // From the host of the challenge this device accepted: the challenge is
  // over. _challengerUserId alone names whoever challenged last, which may be
  // another host by now.
  if (!sender.empty() && (sender == hostUserId || (!IsChallenger && sender == _challengerUserId))) {
    if (lfm)
      lfm->SwitchScreen(kHomeScreen);
    ChallengeAccepted = false;
    EmptyPlayScreen();
    ShowPlayAndInvite(world(), true);
    LeaveCurrentChallenge();
    return;
  }
  // Another player left: only that player goes from the roster and the play
  // screen (its card found by its name, since placeholders and cards need not
  // sit in roster order).
  std::erase(AcceptedRequestUserIds, sender);
  // The iterator moves on only when nothing is erased, because erase already returns the next
  // position. Null entries are stepped over and kept.
  for (auto it = AcceptedRequestGamePlayers.begin(); it != AcceptedRequestGamePlayers.end();) {
    if (!*it || (*it)->UserId != sender) {
      ++it;
      continue;
    }
    if (GamePlayersTransform) {
      for (auto& child : GamePlayersTransform->Children()) {
        Element* label = child->FindPath("Name");
        // The first live card with that name is removed and the search stops, so two players
        // sharing a name do not both lose their cards, and the child list is not walked further
        // after the removal.
        if (Live(child.get()) && label && label->GetText() == (*it)->Name) {
          world().Destroy(child.get());
          break;
        }
      }
    }
    it = AcceptedRequestGamePlayers.erase(it);
  }
}

void ChallengeManager::PlayScreenCrossButton_Func() {
  if (auto* glc = world().Get<GamePlayLanguageController>())
    glc->ResetLanguage();
  auto* gm = world().Get<GameManager>();
  // The flag stands for English, which is also the choice when there is no GameManager to ask.
  ResetLevelHeader(!gm || gm->currentLanguage != "Arabic");
  // A host or an invitee who has accepted affects other players by leaving, so only the popup
  // opens here and OnLeavechallengeConfirmed does the rest. Anyone else goes straight home.
  if (ChallengeAccepted || IsChallenger) {
    if (LeaveChallenge_PopUp)
      LeaveChallenge_PopUp->SetActive(true);
    if (gm)
      gm->PlayErrorSound();
    return;
  }
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(kHomeScreen);
  LeaveCurrentChallenge();
}

void ChallengeManager::OnLeavechallengeConfirmed() {
  auto* profile = world().Get<ProfileManager>();
  const std::string localId = profile ? profile->Player->UserId : std::string();
  // The local id goes first, so that what remains is exactly the set of players to inform. From
  // [me, A, B] the stop message goes to A and B; from [me] nobody is left and the challenge is
  // withdrawn instead.
  if (auto it = std::find(AcceptedRequestUserIds.begin(), AcceptedRequestUserIds.end(), localId);
      it != AcceptedRequestUserIds.end())
    AcceptedRequestUserIds.erase(it);
  if (AcceptedRequestUserIds.empty())
    ChallengeWithdrawnApi();
  else
    Notification_Message(proto::backend::value::kGameStopped, AcceptedRequestUserIds);
  // An invitee who leaves is no longer waiting for the host.
  ChallengeAccepted = false;
  // Runs after the message is sent, which needs the ids of this challenge's roster.
  LeaveCurrentChallenge();
  if (LeaveChallenge_PopUp)
    LeaveChallenge_PopUp->SetActive(false);
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(kHomeScreen);
}

void ChallengeManager::ChangeStateOfLanguageButtons(bool value) {
  for (Element* b : {EnglishButton, ArabicButton})
    if (b && b->button)
      b->button->interactable = value;
}

// --- the invitee -----------------------------------------------------------------

ChallengeInvitationPersonal* ChallengeManager::CreateInvitation(
    const std::shared_ptr<GamePlayer>& challenger, const std::string& message, int timerCount,
    bool showTimer) {
  if (!ChallengeInvitationTemplate)
    return nullptr;
  // The copy is placed beside the template, under the same parent, and switched on separately so
  // that the template itself may stay hidden.
  Element* parent = ChallengeInvitationTemplate->Parent();
  Element* item = world().Instantiate(*ChallengeInvitationTemplate, parent);
  if (!item)
    return nullptr;
  item->SetActive(true);
  ChallengeInvitationPersonal* invitation = nullptr;
  // The new element's invitation behaviour is found by scanning the world's behaviours for one
  // attached to it. Callers have to cope with null, which also covers a missing template.
  for (const auto& b : world().Behaviours())
    if (b->gameObject() == item)
      if (auto* found = dynamic_cast<ChallengeInvitationPersonal*>(b.get()))
        invitation = found;
  if (!invitation)
    return nullptr;
  // challenger is used without a test from here on, so callers must pass a real player; both ids
  // should be set already, since they are copied into the item.
  invitation->hostID = challenger->UserId;
  if (invitation->NameUI)
    invitation->NameUI->SetText(challenger->Name);
  invitation->timerCount = timerCount;
  if (invitation->CountDownText)
    invitation->CountDownText->SetText(std::to_string(timerCount));
  if (invitation->Timer)
    invitation->Timer->SetActive(showTimer);
  invitation->ChallengeID = challenger->ChallengeID;
  // The message text serves twice: it is kept as the invitation's language and also ends the
  // English sentence. The Arabic line is built from the phrase and the name only.
  invitation->language = message;
  if (invitation->MessageUI)
    invitation->MessageUI->SetText(challenger->Name + inviteEnglish + message);
  if (invitation->RTLMessageUI) {
    invitation->RTLMessageUI->SetText(inviteArabic + challenger->Name);
    if (invitation->RTLMessageUI->text)
      invitation->RTLMessageUI->text->rtl = true;
  }
  return invitation;
}

void ChallengeManager::challengeIssuedMessageCBCK(const nlohmann::json& message) {
  // During a match an invitation is dropped entirely: no item, no list entry, no subscription.
  if (isPlaying)
    return;
  AddMessageListner();
  const Json& challenge = JsonAt(message, "challenge");
  const Json& challengerJson = JsonAt(challenge, "challenger");
  auto challenger = std::make_shared<GamePlayer>();
  challenger->Name = JsonText(JsonAt(challengerJson, "name"));
  challenger->UserId = JsonText(JsonAt(challengerJson, "id"));
  challenger->ChallengeID = JsonText(JsonAt(challenge, "challengeId"));
  const std::string text = JsonText(JsonAt(message, "message"));
  // Checked before anything is shown, because an invitation without its host or challenge id could
  // not be matched when it is accepted.
  if (challenger->UserId.empty() || challenger->ChallengeID.empty())
    return;
  // A live invitation counts from 40 with its timer visible, while those listed by
  // FirebaseNotificationController start at 10 with it hidden. The item may be null; the
  // challenger is recorded all the same.
  ChallengeInvitationPersonal* item = CreateInvitation(challenger, text, 40, true);
  _challengerUserId = challenger->UserId;
  const std::string fb =
      JsonText(JsonAt(JsonAt(challengerJson, proto::backend::key::kExternalIds), "FB"));
  auto* prefs = world().services().prefs.get();
  // Facebook data is used only when this device has the FBLogin preference at 1; an unset
  // preference reads as 0. A loaded friend supplies the picture at once, otherwise it is
  // downloaded.
  if (!fb.empty() && prefs->GetInt("FBLogin", 0) == 1) {
    challenger->isFb = true;
    challenger->FBID = fb;
    if (auto f = FriendWithUserId(world(), challenger->UserId)) {
      challenger->ProfilePic = f->ProfilePic;
      if (item && f->ProfilePic)
        SetPicture(item->ProfilePicUI, f->ProfilePic);
    } else {
      StartCoroutine(GetChallengerProfilePic(challenger));
    }
  }
  ChallengerList.push_back(challenger);
}

// The player is taken as a shared pointer by value, which keeps it alive while the coroutine is
// suspended, even if it leaves ChallengerList meanwhile.
Routine ChallengeManager::GetChallengerProfilePic(std::shared_ptr<GamePlayer> ChallengerPlayer) {
  auto* web = world().services().web.get();
  if (!ChallengerPlayer || !IsPlainSocialId(ChallengerPlayer->FBID))
    co_return;
  // Flag and picture live on the heap and are shared with the callback, so an answer arriving
  // after the coroutine has been dropped still writes to valid memory.
  auto done = std::make_shared<bool>(false);
  auto picture = std::make_shared<Picture>();
  web->DownloadPicture(world().services().settings.socialPictureUrl + "/" + ChallengerPlayer->FBID +
                           "/picture?width=240&height=240&type=normal&redirect=true",
                       [done, picture](const WebResponse& r, Picture p) {
                         if (!r.Failed())
                           *picture = std::move(p);
                         *done = true;
                       });
  // The raw pointer is enough here: done stays in the coroutine's frame for as long as the wait
  // lasts.
  co_await WaitUntil([d = done.get()] { return *d; });
  // A failed download leaves the picture empty and the player's old one in place. Only the player
  // record is updated, not an invitation already on screen.
  if (*picture)
    ChallengerPlayer->ProfilePic = *picture;
}

void ChallengeManager::RemoveSpecificChallenger(const std::string& challengeID) {
  for (auto it = ChallengerList.rbegin(); it != ChallengerList.rend(); ++it) {
    if (*it && (*it)->ChallengeID == challengeID) {
      // A reverse iterator's base lies one element further on, so it is advanced before
      // converting. With three entries and a match at index 2, it.base() is the end and
      // next(it).base() is index 2. Returning at once avoids using the invalidated iterators.
      ChallengerList.erase(std::next(it).base());
      return;
    }
  }
}

void ChallengeManager::InvitationAccepted(const std::string& hostID, const std::string& language,
                                          const std::string& challengeInstanceId,
                                          const std::string& itemChallengeId) {
  // ScriptMessage compares the sender of a stop with this id to recognise the host.
  hostUserId = hostID;
  if (auto* glc = world().Get<GamePlayLanguageController>()) {
    if (language == "Arabic")
      glc->ChangeToArabic();
    else
      glc->ChangeToEnglish();
  }
  // The setup comes before the challenge state is written, so the flag, the id and the emptied
  // roster below have the last word.
  FirstFrameSetup();
  ChallengeAccepted = true;
  RunningChallengeID = challengeInstanceId;
  AcceptedRequestGamePlayers.clear();
  AcceptedRequestUserIds.clear();
  EmptyPlayScreen();
  RemoveChallengeListners();
  AddChallengeListner();
  ShowPlayAndInvite(world(), false);
  ChangeStateOfLanguageButtons(false);
  // Leaving goes through the close control's own popup; no extra action is
  // added to it, which would drop the challenge even when the player then
  // chose to stay.
  RemoveMatchMakingListners();
  AddMatchMakingListners();
  world().services().backend->onMatchNotFound.Remove(
      "MatchNotFoundMessageCBCK");  // only the host fills seats
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(kPlayScreen);
  CreateChallengerAndPlayer(itemChallengeId);
}

void ChallengeManager::CreateChallengerAndPlayer(const std::string& itemChallengeId) {
  auto* profile = world().Get<ProfileManager>();
  if (profile) {
    // The roster starts with the local player and then the challenger, while the cards below are
    // started the other way round. Do not use a roster index to find a card.
    AcceptedRequestGamePlayers.push_back(profile->Player);
    AcceptedRequestUserIds.push_back(profile->Player->UserId);
  }
  std::shared_ptr<GamePlayer> challenger;
  // Searched from the newest entry, so if one challenge was recorded twice the later record wins.
  // Without a match the oldest entry stands in, and with an empty list no card is made.
  for (auto it = ChallengerList.rbegin(); it != ChallengerList.rend(); ++it)
    if (*it && (*it)->ChallengeID == itemChallengeId) {
      challenger = *it;
      break;
    }
  if (!challenger && !ChallengerList.empty())
    challenger = ChallengerList.front();
  if (!challenger)
    return;
  AcceptedRequestGamePlayers.push_back(challenger);
  AcceptedRequestUserIds.push_back(challenger->UserId);
  StartCoroutine(InstantiateGamePlayer(challenger, challenger->Name, challenger->isFb,
                                       challenger->ProfilePic));
  if (profile) {
    const auto& me = profile->Player;
    StartCoroutine(InstantiateGamePlayer(me, me->Name, me->isFb, me->ProfilePic));
  }
}

void ChallengeManager::challengeWithdrawnMessage(const nlohmann::json& message) {
  // Only the challenge this device takes part in: the withdrawal of another
  // one must not read as this one's start.
  const std::string id = JsonText(JsonAt(JsonAt(message, "challenge"), "challengeId"));
  // A message that carries no id is let through and treated as meant for the running challenge.
  if (!id.empty() && id != RunningChallengeID)
    return;
  // The flag decides what a withdrawal means. Before acceptance, or once the start was handled, it
  // ends the challenge and declines an invitation still on screen; while the invitee is waiting it
  // counts as the start, with the same steps as in ScriptMessage.
  if (!ChallengeAccepted) {
    LeaveCurrentChallenge();
    if (invitationInstance && Live(invitationInstance->gameObject()))
      invitationInstance->DeclineButton();
    return;
  }
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(kWaitingScreen);
  ScreenUpdated = true;
  ChallengeAccepted = false;
  for (auto& p : AcceptedRequestGamePlayers)
    if (p)
      InstantiateGamePlayerPart1(p->Name, p->isFb, p->ProfilePic, GamePlayersTransformPart1);
  ShowPlayAndInvite(world(), false);
}

}  // namespace qv
