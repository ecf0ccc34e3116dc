/*
 * Runs matchmaking and keeps the roster of players gathered for a match, on screen and in lists. A
 * start probes the connection, attaches the backend listeners, then either registers the company
 * of accepted friends or asks for random players. From there backend messages drive it: updates
 * edit the roster, a found match opens the session, and a match not found makes the host request
 * bots for the empty seats. AcceptedRequestGamePlayers and AcceptedRequestUserIds describe the
 * same people and are filled together. Handlers given to the backend hold a pointer to this
 * controller, so they are removed, or guarded by the alive token, before it goes away.
 */
#include "qv/game/matchmaking/challenge_manager.h"

#include <algorithm>

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/platform/json.h"
#include "qv/protocol/backend_names.h"
#include "qv/protocol/bot_names.h"

namespace qv {

namespace {

const AlertTexts kNoLanguage{"ERROR!", "خطأ!", "PLEASE SELECT THE LANGUAGE THAT YOU WANT TO PLAY.",
                             "فضلاً اختر اللغة التي تريد اللعب بها."};

// Length of the visible countdown; its end changes only texts, while the match itself comes from
// backend messages.
constexpr double kCountdownSeconds = 20;
constexpr double kDotsSeconds = 0.5;
// Time given to the connection check before its result is read.
constexpr double kProbeSeconds = 2.5;
constexpr double kSecondsBetweenBotSeats = 1;
// A company seats six; a notification listing more is not one of ours, and
// only that many entries are ever read from it.
constexpr size_t kMaxParticipants = 6;
constexpr size_t kMaxSeats = 6;

// Social ids go into a picture address: only plain id characters may, so an
// id can never change which path or host is asked.
bool IsPlainSocialId(const std::string& id) {
  // The length is counted in bytes, which equals characters here since only ASCII passes the next
  // test.
  if (id.empty() || id.size() > 64)
    return false;
  // Explicit ranges keep the test independent of the locale. "user_12-a" passes; "12/../x" fails
  // on the slash and the dots.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-';
  });
}

// Arabic script sits in U+0600..U+06FF, whose UTF-8 lead bytes are D8..DB.
bool HasArabic(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Plain char may be signed, in which case byte D8 would be negative and fail the comparison
    // below.
    const auto b = static_cast<unsigned char>(c);
    // Continuation bytes lie in 80..BF and cannot match by accident. The letter U+0639 is D8 B9,
    // so its first byte decides.
    return b >= 0xD8 && b <= 0xDB;
  });
}

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Element* CardName(Element* card) {
  return card ? card->FindPath("Name") : nullptr;
}

// A destroyed element can still be listed by its container for a while, so a non-null pointer is
// not enough.
bool Live(const Element* e) {
  return e && !e->IsDestroyed();
}

}  // namespace

void ChallengeManager::Bind(Binder& b) {
  b.Ref("GamePlayersTransform", GamePlayersTransform);
  b.Ref("GamePlayersTransformPart1", GamePlayersTransformPart1);
  b.Ref("GamePlayerTemplate", GamePlayerTemplate);
  b.Ref("levelHeader_eng", levelHeader_eng);
  b.Ref("levelHeader_arabic", levelHeader_arabic);
  b.Ref("WaitingForPlayersAcceptanceText", WaitingForPlayersAcceptanceText, false);
  b.Refs("OtherPlayers", OtherPlayers);
  b.Ref("DefaultPlayerDp", DefaultPlayerDp);
  b.Ref("lvText", lvText);
  b.Ref("playerNametext", playerNametext);
  b.Ref("RandomTimer", RandomTimer);
  b.Ref("RandomTimerText", RandomTimerText);
  b.Ref("ChallengedPlayersProfileLoader", ChallengedPlayersProfileLoader, false);
  b.Ref("ChallengeInvitationTemplate", ChallengeInvitationTemplate, false);
  b.Ref("LeaveChallenge_PopUp", LeaveChallenge_PopUp, false);
  b.Ref("CountDowntext", CountDowntext, false);
  b.Ref("EnglishButton", EnglishButton, false);
  b.Ref("ArabicButton", ArabicButton, false);
  b.Offer("ProceedingToRandomUserSelection", [this] { ProceedingToRandomUserSelection(); });
  b.Offer("SendInvitesToPlayers", [this] { SendInvitesToPlayers(); });
  b.Offer("PlayScreenCrossButton_Func", [this] { PlayScreenCrossButton_Func(); });
  b.Offer("OnLeavechallengeConfirmed", [this] { OnLeavechallengeConfirmed(); });
}

void ChallengeManager::Awake() {
  world().ClaimInstance(this);
}

void ChallengeManager::Start() {
  FirstFrameSetup();
}

void ChallengeManager::OnDestroy() {
  // The backend outlives the scene: no handler may point into a destroyed
  // controller.
  RemoveMatchMakingListners();
  RemoveChallengeListners();
  auto* backend = world().services().backend.get();
  backend->onChallengeIssued.Remove("challengeIssuedMessageCBCK");
  backend->onScriptMessage.Remove("ScriptMessage");
}

// Also called when an invitation is declined, so it has to be repeatable: removing the handler
// before adding it leaves one registration, and one challenge is not reported twice.
void ChallengeManager::FirstFrameSetup() {
  auto* backend = world().services().backend.get();
  backend->onChallengeIssued.Remove("challengeIssuedMessageCBCK");
  backend->onChallengeIssued.Add("challengeIssuedMessageCBCK", [this](const nlohmann::json& m) {
    challengeIssuedMessageCBCK(m);
  });
  AddMessageListner();
}

// Joins the round with a language digit: round "A" gives "A0" for English and "A1" for Arabic. Any
// other language, or a missing language controller, gives an empty code.
std::string ChallengeManager::MatchGroupCode() const {
  auto* glc = world().Get<GamePlayLanguageController>();
  const std::string language = glc ? glc->GamePlayLanguage : std::string();
  const std::string round = Round.value_or(std::string());
  if (language == "English")
    return round + "0";
  if (language == "Arabic")
    return round + "1";
  return {};
}

// Writes both languages, English to child 0 and Arabic to child 1, and leaves their visibility
// alone.
void ChallengeManager::SetWaitingText(const std::string& english, const std::string& arabic) {
  auto* gm = world().Get<GameManager>();
  if (!gm || !gm->WaitingForPlayersText)
    return;
  if (Element* e = gm->WaitingForPlayersText->Child(0))
    e->SetText(english);
  if (Element* a = gm->WaitingForPlayersText->Child(1))
    a->SetText(arabic);
}

// --- random matchmaking --------------------------------------------------------

void ChallengeManager::ProceedingToRandomUserSelection() {
  StartCoroutine(StartRandomUserSelection());
}

// Runs in three stages: checks that need no network, a timed connection probe, and the request
// itself. Leaving in the first two stages touches neither the roster nor the listeners, so the
// player can simply start again.
Routine ChallengeManager::StartRandomUserSelection() {
  auto* gm = world().Get<GameManager>();
  auto* glc = world().Get<GamePlayLanguageController>();
  if (!gm)
    co_return;
  if (!glc || !glc->GamePlayLangSelected() || gm->playerDisconnectCalled) {
    gm->PlayErrorSound();
    gm->ShowAlert(kNoLanguage);
    co_return;
  }
  if (gm->Loader_WCS) {
    gm->Loader_WCS->SetActive(true);
    // The language labels stay hidden during the probe, which shows the bare loader.
    for (size_t i : {size_t{0}, size_t{1}})
      if (Element* label = gm->Loader_WCS->Child(i))
        label->SetActive(false);
  }
  // The check runs beside this routine and is not awaited; its result is read from internetStatus
  // after the fixed wait.
  gm->StartCoroutine(gm->CheckForConnection());
  co_await WaitSeconds(kProbeSeconds);
  if (gm->Loader_WCS) {
    gm->Loader_WCS->SetActive(false);
    // The loader comes back with the session, in the match's language.
    if (Element* label = gm->Loader_WCS->Child(glc->GamePlayLanguage == "English" ? 0 : 1))
      label->SetActive(true);
  }
  if (!gm->internetStatus) {
    gm->PoorOrNoInternet("PoorInternet");
    co_return;
  }

  gm->PlayWinnersMusic();
  gm->RecordHint();
  if (WaitingForPlayersAcceptanceText)
    WaitingForPlayersAcceptanceText->SetActive(false);
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(6);
  // A start while the dots of an earlier one still run keeps one cycle.
  world().scheduler().Stop(loaderRepeat_);
  // The handle is kept so that a found match can stop the dots.
  loaderRepeat_ = InvokeRepeating(kDotsSeconds, kDotsSeconds, [this] { StartLoader(); });
  if (gm->WaitingForPlayersText)
    gm->WaitingForPlayersText->SetActive(true);
  SetWaitingText("Waiting for players", "بانتظار اللاعبين ");

  // Removing first keeps a second start from registering handlers twice. Attaching them before any
  // request below means a fast answer already finds its handler.
  RemoveChallengeListners();
  RemoveMatchMakingListners();
  AddMatchMakingListners();

  Matchround = MatchGroupCode();
  const std::string group = Matchround;
  auto* profile = world().Get<ProfileManager>();
  const std::string localId = profile ? profile->Player->UserId : std::string();
  // Marks this device as the host. MatchNotFoundMessageCBCK compares it with the local id to
  // decide who fills the empty seats.
  hostUserId = localId;

  if (ChallengeExpired) {
    // The friends who accepted hear of the start from the host; the host
    // stays on the list the match is registered with, or it would be left
    // out of its own match.
    std::vector<std::string> others = AcceptedRequestUserIds;
    // Works on a copy, so the host's own id stays in AcceptedRequestUserIds for the registration
    // below.
    if (auto it = std::find(others.begin(), others.end(), localId); it != others.end())
      others.erase(it);
    if (!others.empty())
      Notification_Message(proto::backend::value::kGameStarted, others);
    // Cleared so that the next start does not announce the same challenge again.
    ChallengeExpired = false;
  } else if (IsChallenger) {
    // Accepted invitees take the withdrawal as the start signal.
    ChallengeWithdrawnApi();
  }

  auto* backend = world().services().backend.get();
  // Shared by both paths below and run from a backend answer, which may come after the controller
  // is destroyed; hence the token is tested before this is used.
  auto startCountdown = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired())
      return;
    // An earlier countdown is stopped first, otherwise two would write to the same text. No new
    // one starts without a connection.
    world().scheduler().Stop(RandomTimerObject);
    RandomTimerObject = {};
    auto* g = world().Get<GameManager>();
    if (g && g->CheckInternetConnectivityStatus())
      RandomTimerObject = StartCoroutine(RandomTimerFunctionality(kCountdownSeconds));
  };

  // One entry is just the local player; from two entries on there is a company to keep together.
  if (AcceptedRequestGamePlayers.size() > 1) {
    // A challenge whose friends accepted: the company is known, so it is
    // registered as a pending match instead of asking matchmaking.
    for (auto& p : AcceptedRequestGamePlayers) {
      if (!p)
        continue;
      Participants.push_back(p->UserId);
      InstantiateGamePlayerPart1(p->Name, p->isFb, p->ProfilePic, GamePlayersTransformPart1);
    }
    // Becomes the baseline for the next roster update: with 3 here, an update listing 4 counts as
    // "added" and one listing 2 as "removed".
    participantsCount = static_cast<int>(Participants.size());
    if (RandomTimer)
      RandomTimer->SetActive(true);
    // Unlike the random path, a failed registration starts no countdown.
    backend->logEvent(proto::backend::event::kRtMatch,
                      {{proto::backend::key::kUsersId, AcceptedRequestUserIds},
                       {proto::backend::key::kRoundMain, group}},
                      [startCountdown](const BackendResponse& r) {
                        if (!r.hasErrors)
                          startCountdown();
                      });
    co_return;
  }

  if (profile)
    InstantiateGamePlayerPart1(profile->Player->Name, profile->Player->isFb,
                               profile->Player->ProfilePic, GamePlayersTransformPart1);
  // The lists are reduced to the local player. With the id listed, a later message naming this
  // player does not add a second card, except where round "A" rebuilds the roster from scratch.
  AcceptedRequestGamePlayers.clear();
  AcceptedRequestUserIds.clear();
  if (profile) {
    AcceptedRequestGamePlayers.push_back(profile->Player);
    AcceptedRequestUserIds.push_back(localId);
  }
  if (RandomTimer)
    RandomTimer->SetActive(true);
  // The countdown starts whatever the answer says.
  backend->requestMatchmaking(proto::backend::value::kRandomMatchmaking, group, 0, std::nullopt,
                              [startCountdown](const BackendResponse&) { startCountdown(); });
}

// With 20 it shows 20 at once, 1 after nineteen seconds and 0 after twenty. It requests nothing at
// the end; it only reports that players are being added, or that the connection is gone.
Routine ChallengeManager::RandomTimerFunctionality(double T) {
  if (RandomTimerText)
    RandomTimerText->SetActive(true);
  matchMakingStarted = true;
  while (T > 0) {
    if (RandomTimerText)
      RandomTimerText->SetText(std::to_string(static_cast<int>(T)));
    T -= 1;
    co_await WaitSeconds(1);
  }
  if (RandomTimerText)
    RandomTimerText->SetText("0");
  auto* gm = world().Get<GameManager>();
  if (!gm)
    co_return;
  if (gm->CheckInternetConnectivityStatus()) {
    SetWaitingText("Adding players", "إضافة اللاعبين");
  } else {
    if (RandomTimer)
      RandomTimer->SetActive(false);
    gm->PoorOrNoInternet("PoorInternet");
  }
}

// Clears the handle as well, so that a later stop does not refer to a finished countdown.
void ChallengeManager::StopCountdown() {
  world().scheduler().Stop(RandomTimerObject);
  RandomTimerObject = {};
  if (RandomTimer)
    RandomTimer->SetActive(false);
}

void ChallengeManager::StartLoader() {
  if (auto* gm = world().Get<GameManager>())
    gm->PlayScreenLoaderUpdate();
}

void ChallengeManager::MatchFoundMessageCBCK(const nlohmann::json& message) {
  // The next matchmaking in round "A" must again replace the roster with its first update.
  listRefreshed = false;
  isPlaying = true;
  world().scheduler().Stop(loaderRepeat_);
  loaderRepeat_ = {};
  // Found: the countdown stops, so its end cannot report a lost
  // connection or "Adding players" into the running game.
  StopCountdown();
  participantsCount = 0;
  auto* sm = world().Get<SessionManager>();
  // The old session's players go before the new session is created from the message.
  if (sm && sm->rtSessionInfo)
    sm->rtSessionInfo->rtPlayerList.clear();
  if (auto* gm = world().Get<GameManager>(); gm && gm->WaitingForPlayersText)
    gm->WaitingForPlayersText->SetActive(false);
  // From here on roster updates are no longer handled, so they cannot alter the company of the
  // running game.
  world().services().backend->onMatchUpdated.Remove("MatchUpdatedMessageCBCK");
  matchMakingStarted = false;
  if (sm)
    sm->CreateNewSession(message);

  const Json& participants = JsonAt(message, "participants");
  const size_t count = std::min(JsonCount(participants), kMaxParticipants);
  for (size_t i = 0; i < count; ++i) {
    const Json& p = JsonAt(participants, static_cast<int>(i));
    const std::string id = JsonText(JsonAt(p, "id"));
    // Players gathered through earlier updates already have a card; this loop adds only those
    // first named in the found message.
    if (id.empty() || Contains(AcceptedRequestUserIds, id))
      continue;
    AddParticipant(p, nullptr);
  }
}

// Builds a player from one participant entry, adds it to both lists and creates its card. The
// caller must have checked that the id is not listed yet, since nothing here looks for duplicates.
// fbPicture is what a Facebook player shows until the download ends.
void ChallengeManager::AddParticipant(const nlohmann::json& p, const Picture& fbPicture) {
  auto player = std::make_shared<GamePlayer>();
  player->UserId = JsonText(JsonAt(p, proto::backend::key::kParticipantId));
  player->Name = JsonText(JsonAt(p, proto::backend::key::kDisplayName));
  const Json& online = JsonAt(p, proto::backend::key::kOnline);
  // Accepts a JSON boolean as well as the text "True"; any other text, including "true", means
  // offline.
  player->isOnline = online.is_boolean() ? online.get<bool>() : JsonText(online) == "True";
  const Json& fb = JsonAt(p, proto::backend::key::kExternalIds, proto::backend::key::kFacebookId);
  std::string shown = player->Name;
  // A linked Facebook id is tested first, so such a player is treated as a person whatever the
  // name looks like.
  if (!fb.is_null()) {
    player->FBID = JsonText(fb);
    player->isFb = true;
    player->ProfilePic = fbPicture;
  } else if (IsBotName(player->Name)) {
    // Name keeps the backend's bot name, because IsBotName is asked about it again later; only the
    // card and DisplayName carry the invented one.
    player->DisplayName = AssignNameToBots(player->Name);
    shown = player->DisplayName;
  }
  AcceptedRequestGamePlayers.push_back(player);
  AcceptedRequestUserIds.push_back(player->UserId);
  InstantiateGamePlayerPart1(shown, player->isFb, player->ProfilePic, GamePlayersTransformPart1);
  // Started after the card exists, because the finished download looks for the card by its label.
  if (player->isFb)
    StartCoroutine(GetFBPicture(player, 0));
}

void ChallengeManager::InstantiateGamePlayerPart1(const std::string& name, bool isfb,
                                                  const Picture& profilepic, Element* parent) {
  if (!GamePlayerTemplate || !parent)
    return;
  // Cards are added with the container's fitting off, so it is fitted once.
  if (parent->layout)
    parent->layout->fitEnabled = false;
  Element* card = world().Instantiate(*GamePlayerTemplate, parent);
  card->SetActive(true);
  if (Element* label = CardName(card)) {
    label->SetText(name);
    // These cards keep left-to-right layout for every name, unlike the cards made by
    // InstantiateGamePlayer.
    if (label->text)
      label->text->rtl = false;
  }
  // A card without a picture keeps the template's until one arrives.
  if (isfb && profilepic)
    SetPicture(card->FindPath("Picture"), profilepic);
  if (parent->layout)
    parent->layout->fitEnabled = true;
}

// Downloads a player's picture, stores it on the player and then updates the matching card. The
// shared pointer keeps the player alive during the wait, even if the roster drops it meanwhile.
Routine ChallengeManager::GetFBPicture(std::shared_ptr<GamePlayer> item, int /*index*/) {
  auto* web = world().services().web.get();
  if (!item || !IsPlainSocialId(item->FBID))
    co_return;
  // The flag and the picture are shared with the callback, which can therefore still write to them
  // if this routine has ended first.
  auto done = std::make_shared<bool>(false);
  auto picture = std::make_shared<Picture>();
  web->DownloadPicture(world().services().settings.socialPictureUrl + "/" + item->FBID +
                           "/picture?width=240&height=240&type=normal&redirect=true",
                       [done, picture](const WebResponse& r, Picture p) {
                         // A failed download leaves the picture null, and done is set in both
                         // cases, so the wait below ends either way.
                         if (!r.Failed())
                           *picture = std::move(p);
                         *done = true;
                       });
  // A raw pointer: the awaiter must hold nothing that needs destroying.
  co_await WaitUntil([d = done.get()] { return *d; });
  if (!*picture)
    co_return;  // a failed download changes nothing
  // Stored on the player too, so cards and slots filled later use it without another download.
  item->ProfilePic = *picture;
  for (Element* card : world().FindAllWithTag("GamePlayer")) {
    Element* label = CardName(card);
    // Cards are matched by the name they show, and the search ends at the first match. If the card
    // is already gone, only the stored picture changes.
    if (label && label->GetText() == item->Name) {
      SetPicture(card->FindPath("Picture"), *picture);
      break;
    }
  }
}

// The names are the keys for removal and must stay equal to those in RemoveMatchMakingListners and
// MatchFoundMessageCBCK.
void ChallengeManager::AddMatchMakingListners() {
  auto* backend = world().services().backend.get();
  backend->onMatchFound.Add("MatchFoundMessageCBCK",
                            [this](const nlohmann::json& m) { MatchFoundMessageCBCK(m); });
  backend->onMatchUpdated.Add("MatchUpdatedMessageCBCK",
                              [this](const nlohmann::json& m) { MatchUpdatedMessageCBCK(m); });
  backend->onMatchNotFound.Add("MatchNotFoundMessageCBCK",
                               [this](const nlohmann::json& m) { MatchNotFoundMessageCBCK(m); });
}

void ChallengeManager::RemoveMatchMakingListners() {
  auto* backend = world().services().backend.get();
  backend->onMatchFound.Remove("MatchFoundMessageCBCK");
  backend->onMatchUpdated.Remove("MatchUpdatedMessageCBCK");
  backend->onMatchNotFound.Remove("MatchNotFoundMessageCBCK");
}

void ChallengeManager::RemoveChallengeListners() {
  auto* backend = world().services().backend.get();
  backend->onChallengeAccepted.Remove("challengeAcceptedMessageCBCK");
  backend->onChallengeStarted.Remove("challengeStartedMessageCBCK");
  backend->onChallengeExpired.Remove("challengeExpiredMessageCBCK");
  backend->onChallengeDeclined.Remove("challengeDeclineMessage");
  backend->onChallengeWithdrawn.Remove("challengeWithdrawnMessage");
}

// Reads RunningChallengeID at the time of the call, so it has to come before
// LeaveCurrentChallenge, which empties that id.
void ChallengeManager::ChallengeWithdrawnApi() {
  world().services().backend->withdrawChallenge(
      RunningChallengeID, "I am withdrawing this challenge", [](const BackendResponse&) {});
}

void ChallengeManager::Notification_Message(const std::string& message,
                                            const std::vector<std::string>& users) {
  world().services().backend->logEvent(proto::backend::event::kNotification,
                                       {{"players", users}, {"message", message}},
                                       [](const BackendResponse&) {});
}

// --- the roster ----------------------------------------------------------------

void ChallengeManager::MatchUpdatedMessageCBCK(const nlohmann::json& message) {
  // Brings the roster in line with the backend's list: moves a waiting invitee to the play screen,
  // drops local data on the first update of round "A", then adds new players and removes those who
  // left.
  auto* gm = world().Get<GameManager>();
  auto* lfm = world().Get<LittleFunctionsManager>();
  if (ChallengeAccepted && !ScreenUpdated) {
    // An invitee who waited for the challenge's start.
    if (lfm)
      lfm->SwitchScreen(6);
    // Together with ChallengeAccepted this makes the screen change happen once; later updates only
    // edit the roster.
    ScreenUpdated = true;
    ChallengeAccepted = false;
    for (auto& p : AcceptedRequestGamePlayers)
      if (p)
        InstantiateGamePlayerPart1(p->Name, p->isFb, p->ProfilePic, GamePlayersTransformPart1);
    if (lfm) {
      for (Element* b : {lfm->PlayButtonGO, lfm->InviteFriendsButtonGO})
        if (b)
          b->SetActive(false);
    }
  }

  // In round "A" the first update of a matchmaking is the company as the
  // backend sees it: whatever this device gathered before is dropped.
  if (Round && *Round == "A" && !listRefreshed) {
    // Set before the rebuild so that following updates add to the list and do not wipe it again.
    // The cleared lists make every listed participant new to the loop below, which recreates the
    // cards.
    listRefreshed = true;
    AcceptedRequestGamePlayers.clear();
    AcceptedRequestUserIds.clear();
    for (Element* card : world().FindAllWithTag("GamePlayer"))
      world().Destroy(card);
  }

  const Json& participants = JsonAt(message, "participants");
  const int n = static_cast<int>(JsonCount(participants));
  // Compared with the previous message: from 3 to 4 is "added", from 4 to 3 is "removed". An equal
  // count leaves the last status as it was. The full count is used here, while the loop reads at
  // most six entries.
  if (n != participantsCount)
    updateStatus = n > participantsCount ? "added" : "removed";
  // Rebuilt from each message, so it holds the ids of the latest update and no older ones.
  Participants.clear();
  participantsCount = n;

  const Json& removed = JsonAt(message, "removedPlayers");
  const size_t count = std::min(JsonCount(participants), kMaxParticipants);
  for (size_t i = 0; i < count; ++i) {
    const Json& p = JsonAt(participants, static_cast<int>(i));
    const std::string id = JsonText(JsonAt(p, "id"));
    if (id.empty())
      continue;
    Participants.push_back(id);
    if (!Contains(AcceptedRequestUserIds, id)) {
      // The default picture stands in until a Facebook picture arrives; AddParticipant ignores it
      // for other players.
      AddParticipant(p, gm ? gm->DefaultProfilePic : nullptr);
      continue;
    }
    if (updateStatus != "removed")
      continue;
    // This runs for each participant already known, yet repeating it is harmless: after the first
    // pass the ids are gone, no names are collected and no card matches.
    const size_t removedCount = std::min(JsonCount(removed), kMaxParticipants);
    for (size_t r = 0; r < removedCount; ++r) {
      const std::string gone = JsonText(JsonAt(removed, static_cast<int>(r)));
      std::vector<std::string> names;
      std::erase_if(AcceptedRequestGamePlayers, [&](const std::shared_ptr<GamePlayer>& g) {
        if (!g || g->UserId != gone)
          return false;
        // The name is saved before the entry is erased, because the card can be found only by its
        // label.
        names.push_back(g->Name);
        return true;
      });
      std::erase(AcceptedRequestUserIds, gone);
      if (!GamePlayersTransformPart1)
        continue;
      // A bot's card shows its display name, so a bot is not found this way.
      std::vector<Element*> cards;
      for (auto& child : GamePlayersTransformPart1->Children()) {
        Element* label = CardName(child.get());
        // Cards are collected first and destroyed afterwards, so the container does not change
        // while it is being walked.
        if (Live(child.get()) && label &&
            std::find(names.begin(), names.end(), label->GetText()) != names.end())
          cards.push_back(child.get());
      }
      // Outside a frame a destroyed card leaves its container at once.
      for (Element* card : cards)
        world().Destroy(card);
    }
  }
}

// Adds the profile's own player object, shared and not copied, to both lists and to the play
// screen. It does not test whether the player is already there, so it belongs after the lists have
// been emptied.
void ChallengeManager::AddLocalPlayer() {
  auto* profile = world().Get<ProfileManager>();
  if (!profile)
    return;
  const auto& me = profile->Player;
  AcceptedRequestGamePlayers.push_back(me);
  AcceptedRequestUserIds.push_back(me->UserId);
  StartCoroutine(InstantiateGamePlayer(me, me->Name, me->isFb, me->ProfilePic));
}

// The arguments are taken by value because a coroutine can outlive the caller's variables, and a
// reference could then dangle.
Routine ChallengeManager::InstantiateGamePlayer(std::shared_ptr<GamePlayer> /*_item*/,
                                                std::string name, bool isfb, Picture profilepic) {
  if (GamePlayerTemplate && GamePlayersTransform) {
    if (GamePlayersTransform->layout)
      GamePlayersTransform->layout->fitEnabled = false;
    Element* card = world().Instantiate(*GamePlayerTemplate, GamePlayersTransform);
    card->SetActive(true);
    // The play screen's card lays Arabic names out right to left.
    if (Element* label = CardName(card)) {
      label->SetText(name);
      if (label->text)
        label->text->rtl = HasArabic(name);
    }
    if (isfb && profilepic)
      SetPicture(card->FindPath("Picture"), profilepic);
    if (GamePlayersTransform->layout)
      GamePlayersTransform->layout->fitEnabled = true;
  }
  co_await NextFrame();
}

void ChallengeManager::EmptyPlayScreen() {
  for (Element* container : {GamePlayersTransform, GamePlayersTransformPart1}) {
    if (!container)
      continue;
    // Walks from the last child to the first, since a destroyed child may leave at once and shift
    // those behind it. With 3 children the indices are 2, 1, 0; with none the loop does not run.
    for (size_t i = container->ChildCount(); i-- > 0;)
      world().Destroy(container->Child(i));
  }
}

// Fills the local player's panel from the profile and the opponents' slots from the session. The
// session's player list must be complete by then, as later changes to it do not reach the slots
// without another call.
void ChallengeManager::AssignPlayersToGamePlayScreen() {
  auto* gm = world().Get<GameManager>();
  auto* profile = world().Get<ProfileManager>();
  auto* sm = world().Get<SessionManager>();
  const Picture defaultPic = gm ? gm->DefaultProfilePic : nullptr;
  const std::string localId = profile ? profile->Player->UserId : std::string();
  if (profile) {
    const auto& me = profile->Player;
    SetPicture(DefaultPlayerDp, me->ProfilePic ? me->ProfilePic : defaultPic);
    if (lvText)
      lvText->SetText("Lv." + std::to_string(profile->playerStats->playerLevel));
    if (playerNametext)
      playerNametext->SetText(me->Name);
  }

  // Emptied before the session is checked, so without a session no opponents of an earlier match
  // remain.
  otherPlayerIds.clear();
  if (!sm || !sm->rtSessionInfo)
    return;
  size_t k = 0;
  for (auto& p : sm->rtSessionInfo->rtPlayerList) {
    if (!p || p->UserId.value_or(std::string()) == localId)
      continue;
    // Records opponents beyond the available slots too. An index in otherPlayerIds is also the
    // index of the slot in OtherPlayers.
    otherPlayerIds.push_back(p->UserId.value_or(std::string()));
    // More opponents than slots fill the slots there are.
    Element* slot = k < OtherPlayers.size() ? OtherPlayers[k] : nullptr;
    // Advances even when the slot is null, which keeps slots and ids in step.
    ++k;
    if (!slot)
      continue;
    SetPicture(slot->FindPath("Picture"), p->ProfilePic ? p->ProfilePic : defaultPic);
    // A bot is shown under its display name, the same one as on its roster card.
    if (Element* name = slot->FindPath("Name"))
      name->SetText(IsBotName(p->Name) ? p->DisplayName : p->Name);
    if (Element* level = slot->FindPath("Level"))
      level->SetText("Lv." + std::to_string(p->level));
  }
}

// Exactly one header is active when both exist: true shows the English one, false the Arabic one.
void ChallengeManager::ResetLevelHeader(bool value) {
  if (levelHeader_eng)
    levelHeader_eng->SetActive(value);
  if (levelHeader_arabic)
    levelHeader_arabic->SetActive(!value);
}

// --- bot fill ------------------------------------------------------------------

void ChallengeManager::MatchNotFoundMessageCBCK(const nlohmann::json& /*message*/) {
  // No company is counted any more, so the next update that lists players counts as "added".
  participantsCount = 0;
  SetWaitingText("Adding players", "إضافة اللاعبين");

  // Only people can be named in a pending match; every other seat gets a
  // bot afresh.
  std::erase_if(AcceptedRequestGamePlayers,
                [](const std::shared_ptr<GamePlayer>& p) { return !p || IsBotName(p->Name); });
  // Rebuilt from the filtered players, so the bots' ids vanish along with their entries.
  AcceptedRequestUserIds.clear();
  for (auto& p : AcceptedRequestGamePlayers)
    AcceptedRequestUserIds.push_back(p->UserId);

  auto* profile = world().Get<ProfileManager>();
  const std::string localId = profile ? profile->Player->UserId : std::string();
  // Only the host creates the pending match. If the other people in the company did so as well,
  // each would request bots for the same empty seats.
  if (!AcceptedRequestGamePlayers.empty() && !localId.empty() && localId == hostUserId)
    StartCoroutine(CreatePendingMatch(Round.value_or(std::string())));

  // The same move to the play screen as in MatchUpdatedMessageCBCK, for an invitee whose first
  // message is this one. Here the container is emptied before the cards are made, since bots have
  // just left the list.
  if (ChallengeAccepted && !ScreenUpdated) {
    auto* lfm = world().Get<LittleFunctionsManager>();
    if (lfm)
      lfm->SwitchScreen(6);
    ChallengeAccepted = false;
    ScreenUpdated = true;
    if (GamePlayersTransformPart1)
      for (size_t i = GamePlayersTransformPart1->ChildCount(); i-- > 0;)
        world().Destroy(GamePlayersTransformPart1->Child(i));
    for (auto& p : AcceptedRequestGamePlayers)
      InstantiateGamePlayerPart1(p->Name, p->isFb, p->ProfilePic, GamePlayersTransformPart1);
    if (lfm)
      for (Element* b : {lfm->PlayButtonGO, lfm->InviteFriendsButtonGO})
        if (b)
          b->SetActive(false);
  }
}

// Requests the empty seats one by one, a second apart. Two known players leave 4 seats, so bots 1
// to 4 are requested at seconds 0, 1, 2 and 3. For each seat the match is registered first, and
// its bot is created only when that succeeds.
Routine ChallengeManager::CreatePendingMatch(std::string /*round*/) {
  const size_t known = AcceptedRequestUserIds.size();
  // The comparison comes before the subtraction because size_t would wrap to a huge number with
  // more than six players.
  const size_t seats = known < kMaxSeats ? kMaxSeats - known : 0;
  // Taken once before the waits, so a language change in between cannot split the seats over two
  // groups.
  const std::string group = MatchGroupCode();
  auto* backend = world().services().backend.get();
  for (size_t i = 0; i < seats; ++i) {
    const int botNo = static_cast<int>(i) + 1;
    // Each answer carries the seat of the request that caused it: several
    // seats' answers can be on their way at once.
    backend->logEvent(proto::backend::event::kRtMatch,
                      {{proto::backend::key::kUsersId, AcceptedRequestUserIds},
                       {proto::backend::key::kRoundMain, group}},
                      [this, backend, botNo, group,
                       alive = std::weak_ptr<bool>(alive_)](const BackendResponse& r) {
                        if (alive.expired() || r.hasErrors)
                          return;
                        // The second request has an answer of its own, so the token is passed on
                        // and tested again there.
                        backend->logEvent(proto::backend::event::kCreateBot,
                                          {{proto::backend::key::kBotNo, botNo},
                                           {proto::backend::key::kMatchGp, group}},
                                          [this, alive](const BackendResponse& c) {
                                            if (!alive.expired() && !c.hasErrors)
                                              SetWaitingText("Adding players", "إضافة اللاعبين");
                                          });
                      });
    // No wait follows the last seat.
    if (i + 1 < seats)
      co_await WaitSeconds(kSecondsBetweenBotSeats);
  }
}

std::string ChallengeManager::AssignNameToBots(const std::string& BotName) {
  return bots::DisplayNameOf(BotName);
}

// --- leaving -------------------------------------------------------------------

void ChallengeManager::LeaveCurrentChallenge() {
  // Returns the controller and the menu to the state before a challenge. It tells the backend
  // nothing, so a withdrawal has to be sent beforehand.
  if (auto* gm = world().Get<GameManager>()) {
    gm->GamePlaybool = false;
    if (gm->Loader)
      gm->Loader->SetActive(false);
    if (gm->Loader_WCS)
      gm->Loader_WCS->SetActive(false);
  }
  IsChallenger = false;
  // Listeners go before the lists and cards are cleared, so a late message cannot fill the roster
  // again.
  RemoveChallengeListners();
  RemoveMatchMakingListners();
  RunningChallengeID.clear();
  AcceptedRequestGamePlayers.clear();
  if (auto* gm = world().Get<GameManager>())
    gm->ResetHints();
  EmptyPlayScreen();
  ChallengeExpired = false;
  if (WaitingForPlayersAcceptanceText)
    WaitingForPlayersAcceptanceText->SetActive(false);
  isPlaying = false;
  if (auto* gm = world().Get<GameManager>())
    gm->votes = 0;
  if (auto* lfm = world().Get<LittleFunctionsManager>()) {
    for (Element* b : {lfm->PlayButtonGO, lfm->InviteFriendsButtonGO}) {
      if (!b)
        continue;
      // Undoes the hiding of these buttons done when the play screen opened, and makes them
      // respond to taps again.
      b->SetActive(true);
      if (b->button)
        b->button->interactable = true;
    }
    if (lfm->LanguageSelectButton)
      lfm->LanguageSelectButton->SetActive(true);
  }
  ChangeStateOfLanguageButtons(true);
  // Hides the element around the text, and with it everything else that element contains.
  if (CountDowntext && CountDowntext->Parent())
    CountDowntext->Parent()->SetActive(false);
}

}  // namespace qv
