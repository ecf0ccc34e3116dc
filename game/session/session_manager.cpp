/*
 * Runs this device's side of a match over a realtime session: it joins with the address and token
 * from the backend, turns incoming packets into game steps, and sends words, votes and step
 * reports. CreateNewSession fills rtSessionInfo and connects; Update polls the session, whose
 * callbacks lead to OnRTReady and OnPacketReceived. Flags such as GameStarted, roundInPlay,
 * wordEntryBegun and awaitingRoundState decide which packets still count. A lost relay connection
 * is retried with growing pauses, and a restarted app can take up its running match. Either way
 * the script's round state packet tells where to go on.
 */
#include "qv/game/session/session_manager.h"

#include <chrono>
#include <utility>

#include "qv/engine/world.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/little_functions_manager.h"
#include "qv/game/words/ai_manager.h"
#include "qv/platform/json.h"
#include "qv/protocol/backend_names.h"
#include "qv/protocol/bot_names.h"
#include "qv/protocol/match_packets.h"
#include "qv/protocol/relay_codec.h"
#include "qv/protocol/round_state.h"

namespace qv {

namespace {

namespace pkt = proto::pkt;

// A match seats six; a longer participant list is not a match of this game.
constexpr size_t kMaxParticipants = 6;

// Social ids go into a picture address: only plain id characters may, so an
// id can never change which path or host is asked.
bool IsPlainSocialId(const std::string& id) {
  // An empty id is refused, and so is one of 65 characters or more.
  if (id.empty() || id.size() > 64)
    return false;
  // The ranges are spelled out, so the result does not depend on the locale. "user_12" passes,
  // while "12/34" fails at the slash and "12?x" at the question mark.
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Stores the answers that packets 10, 18 to 22 and 302 carry for a seat.
void SetAnswersFrom(GameManager& gm, int peerId, const PacketData& d) {
  // GetString's result is passed on as it is, so a word the packet lacks does not stop the other
  // four from being stored.
  static_assert(proto::kCategoryCount == 5, "db_SetInputFields takes one word per category");
  auto answer = [&d](int category) { return d.GetString(pkt::answers::AnswerField(category)); };
  gm.db_SetInputFields(peerId, answer(0), answer(1), answer(2), answer(3), answer(4));
}

// Sender 0 is the script and seats count from 1, so no packet can pass both this test and
// FromPlayer.
bool FromScript(const RTPacket& p) {
  return p.sender == 0;
}
bool FromPlayer(const RTPacket& p) {
  return p.sender >= 1 && p.sender <= kSeatsPerRound;
}

// Refusals after which asking again cannot help: the seat or the match is
// gone, or the token does not open it. Any other failure (the network, a
// relay shedding load, a rejoin too soon) is worth another try.
bool FinalRefusal(int reason) {
  using proto::RefuseReason;
  // A number the enum does not list lands in the default and counts as worth another try.
  // OnRTReady uses the answer to choose between rejoining and leaving, ReconnectRoutine to stop
  // early.
  switch (static_cast<RefuseReason>(reason)) {
    case RefuseReason::kBadToken:
    case RefuseReason::kNoSession:
    case RefuseReason::kSessionEnded:
    case RefuseReason::kExpelled:
    case RefuseReason::kFlooding:
    case RefuseReason::kSeatGivenUp:
    case RefuseReason::kReplaced:
      return true;
    default:
      return false;
  }
}

// Milliseconds since the Unix epoch from the system clock, which can jump when the device's time
// is changed; do not measure durations with it.
int64_t DeviceClockMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void SessionManager::Awake() {
  world().ClaimInstance(this);
}

// The backend callback in AskForRunningMatch holds its own reference to alive_ and tests it before
// it touches this object, so the flag has to fall here.
void SessionManager::OnDestroy() {
  *alive_ = false;
  if (session)
    session->disconnect();
}

void SessionManager::Update() {
  // Replaced sessions are destroyed here and not where they are replaced, because the replacement
  // can happen while a callback of the old session is still on the stack.
  retired_.clear();
  if (session)
    session->Poll();
  // The backend client comes back by itself and resumes its session; while
  // it is away during a game the player sees that we are reconnecting, and
  // when it stays away past the window the match ends.
  auto* backend = world().services().backend.get();
  // Looked up after Poll, since the packets handled in it may have started the game or ended it
  // for this player.
  auto* gm = world().Get<GameManager>();
  const bool playing = GameStarted && gm && !gm->playerDisconnectCalled;
  if (!playing || backend->IsAvailable()) {
    // The popup is shared with the relay rejoin, so it is hidden only if this watch raised it and
    // no rejoin still needs it.
    if (backendLostAt_ >= 0 && !reconnecting)
      ShowReconnecting(false);
    // -1 means the backend is not known to be away; any value from 0 up is the time the loss was
    // noticed.
    backendLostAt_ = -1;
    return;
  }
  // The first frame of a loss only notes the time. With a window of 30 seconds and a loss at 100,
  // a frame at 130 still waits and the first one after it gives up.
  if (backendLostAt_ < 0) {
    backendLostAt_ = world().Time();
    ShowReconnecting(true);
  } else if (world().Time() - backendLostAt_ > world().services().settings.rejoinWindowSeconds) {
    backendLostAt_ = -1;
    GiveUpRejoin();
  }
}

// --- session lifecycle -------------------------------------------------------

void SessionManager::CreateNewSession(const nlohmann::json& _message) {
  // An existing info object is reused and its player list is not emptied here, so a caller who
  // wants only the new seats must clear the list first, as RejoinRunningMatch does.
  if (!rtSessionInfo)
    rtSessionInfo = std::make_shared<RTSessionInfo>();
  rtSessionInfo->portID = JsonInt32(JsonAt(_message, proto::backend::key::kPort)).value_or(0);
  rtSessionInfo->hostURL = JsonText(JsonAt(_message, proto::backend::key::kHost));
  rtSessionInfo->acccessToken = JsonText(JsonAt(_message, proto::backend::key::kAccessToken));
  rtSessionInfo->matchID = JsonText(JsonAt(_message, proto::backend::key::kMatchId));
  entryFeeTaken = false;
  wordEntryBegun = false;
  // -1 stands for no letter yet, so that index 0 still counts as new when the letter packet
  // compares against it.
  roundLetter = -1;
  roundInPlay = true;
  // A new round: the last one's scoring says nothing about this one (a
  // device back after this round's results scores it before it ranks).
  if (auto* gm = world().Get<GameManager>())
    gm->pointsCalculated = false;

  auto* backend = world().services().backend.get();
  auto* cm = world().Get<ChallengeManager>();
  const Json& participants = JsonAt(_message, proto::backend::key::kParticipants);
  // Entries past the sixth are ignored: a list of eight is read as its first six.
  const size_t count = std::min(JsonCount(participants), kMaxParticipants);
  for (size_t i = 0; i < count; ++i) {
    const Json& p = JsonAt(participants, static_cast<int>(i));
    auto player = std::make_shared<RTPlayer>();
    // Name keeps the backend's spelling because IsBotName is asked about it again at the roll call
    // and after a restore. Only DisplayName may be replaced for a bot.
    player->DisplayName = player->Name = JsonText(JsonAt(p, proto::backend::key::kDisplayName));
    const std::string userId = JsonText(JsonAt(p, proto::backend::key::kParticipantId));
    player->UserId = userId;
    if (IsBotName(player->Name)) {
      // Bots have levels of their own, the same on every device.
      player->level = bots::LevelOf(player->Name);
    } else {
      // The answer may come after the game started; it only sets the level.
      backend->logEvent(
          proto::backend::event::kLoadOtherPlayerStats, {{proto::backend::key::kPlayerId, userId}},
          [player](const BackendResponse& r) {
            // The callback shares ownership of the record, so a late answer still has something to
            // write to. After an error, or when the level is missing, the record keeps the level
            // it had.
            if (r.hasErrors)
              return;
            if (auto level = JsonInt32(JsonAt(r.data, proto::backend::key::kScriptData,
                                              proto::backend::key::kOtherPlayerData,
                                              proto::backend::key::kPlayerLevel)))
              player->level = *level;
          });
    }
    // A missing peer id becomes 0. Votes, seat status and seat answers are accepted only for peers
    // from 1 up, so none of them can match such a record.
    player->peerId = JsonInt32(JsonAt(p, proto::backend::key::kPeerId)).value_or(0);
    const Json& online = JsonAt(p, proto::backend::key::kOnline);
    // The flag is accepted as a JSON boolean or as text, and as text only the exact spelling
    // "True" counts.
    player->isOnline = online.is_boolean() ? online.get<bool>() : JsonText(online) == "True";
    const Json& fb = JsonAt(p, proto::backend::key::kExternalIds, proto::backend::key::kFacebookId);
    // Having the external id is enough to set isFb. The id's characters decide only whether a
    // picture is asked for.
    if (!fb.is_null()) {
      player->isFb = true;
      const std::string fbId = JsonText(fb);
      if (IsPlainSocialId(fbId))
        StartCoroutine(getFBPicture(fbId, player, false));
    } else {
      player->isFb = false;
      // Without a ChallengeManager the bot is shown under its raw name.
      if (IsBotName(player->Name)) {
        player->DisplayName = cm ? cm->AssignNameToBots(player->Name) : player->Name;
        player->level = bots::LevelOf(player->Name);
      }
    }
    // The user id identifies a seat: a participant already in the list keeps the old record and
    // the one built here is not added.
    bool known = false;
    for (auto& e : rtSessionInfo->rtPlayerList)
      known = known || (e && e->UserId == player->UserId);
    if (!known)
      rtSessionInfo->rtPlayerList.push_back(player);
  }
  // Comes last because connecting needs the address and token stored above, and the session's
  // handlers search the player list.
  StartNewRTSession();
}

// The id and the player are taken by value, since the coroutine outlives the call that starts it
// and references to the caller's locals would dangle.
Routine SessionManager::getFBPicture(std::string facebookId, std::shared_ptr<RTPlayer> player,
                                     bool /*lastCheck*/) {
  auto* web = world().services().web.get();
  // The flag and the picture are shared with the download callback, so it still writes to live
  // memory if this coroutine is gone when the answer arrives.
  auto done = std::make_shared<bool>(false);
  auto picture = std::make_shared<Picture>();
  web->DownloadPicture(world().services().settings.socialPictureUrl + "/" + facebookId +
                           "/picture?width=240&height=240&type=normal&redirect=true",
                       [done, picture](const WebResponse&, Picture p) {
                         *picture = std::move(p);
                         *done = true;
                       });
  // A raw pointer: the awaiter must hold nothing that needs destroying.
  co_await WaitUntil([d = done.get()] { return *d; });
  player->ProfilePic = *picture;
  // The wait can span many frames, and the session info may have been dropped in that time.
  if (!rtSessionInfo)
    co_return;
  for (auto& e : rtSessionInfo->rtPlayerList)
    if (e && e->UserId == player->UserId)
      co_return;
  rtSessionInfo->rtPlayerList.push_back(player);
}

void SessionManager::StartNewRTSession() {
  auto& factory = world().services().realtime;
  // The old session is parked and not destroyed at once; Update clears it on its next run.
  if (session)
    retired_.push_back(std::move(session));
  // The factory may give nothing. The session pointer is then null, which is why the sending
  // methods test it first.
  session = factory();
  if (!session)
    return;
  // Each new connection starts with the end button hidden but pressable again, whatever state the
  // last match left it in.
  if (auto* gm = world().Get<GameManager>(); gm && gm->EndGameButtonGO) {
    gm->EndGameButtonGO->SetActive(false);
    if (gm->EndGameButtonGO->button)
      gm->EndGameButtonGO->button->interactable = true;
  }
  // The handlers are handed over before connect, so they are in place when the first event comes.
  // They hold a plain pointer to this object, which therefore has to outlive their use.
  session->configure(
      rtSessionInfo->hostURL, rtSessionInfo->portID, rtSessionInfo->acccessToken,
      [this](int peer) { OnPlayerConnectedToGame(peer); },
      [this](int peer) { OnPlayerDisconnected(peer); }, [this](bool ready) { OnRTReady(ready); },
      [this](const RTPacket& packet) { OnPacketReceived(packet); });
  session->connect();
}

void SessionManager::OnRTReady(bool _isReady) {
  // The same report means different things by mode, tested in this order: taking up a match after
  // a restart, a rejoin attempt during a game, then a first connection or the loss of one. Each of
  // the first two returns, so the start flags at the end are set only for a first connection.
  if (restoring_) {
    restoring_ = false;
    if (_isReady) {
      StartRestoredGame();
    } else if (auto* gm = world().Get<GameManager>()) {
      // The seat went meanwhile: back to the start, as after any match.
      ShowReconnecting(false);
      gm->EndMatch();
    }
    return;
  }
  if (reconnecting) {
    // ReconnectRoutine sleeps until this leaves 0; 1 means the seat is back and -1 that the
    // attempt failed.
    attemptResult_ = _isReady ? 1 : -1;
    if (_isReady) {
      // Our seat again: the game goes on where the round is, which the
      // script's state packet says.
      reconnecting = false;
      awaitingRoundState = true;
      rejoinAnswerSeats.clear();
      // Left running, the routine would wake on the result just set, pause, and open another
      // session over the good one.
      if (reconnectRoutine_)
        StopCoroutine(reconnectRoutine_);
      reconnectRoutine_ = {};
      // The popup stays up if the backend is still away; Update takes it down when that returns.
      ShowReconnecting(backendLostAt_ >= 0);
    }
    return;
  }
  if (!_isReady) {
    // The relay is gone while the round still needed it. Worth getting the
    // seat back while the relay may hold it; when it cannot be had (refused
    // for good), nobody would ever tell this device what comes next, so the
    // match ends here. After the results the session is no longer needed and
    // its end means nothing.
    auto* gm = world().Get<GameManager>();
    if (gm && roundInPlay && !gm->playerDisconnectCalled) {
      // A rejoin is tried only for a game that has started and whose refusal is not final. A loss
      // before the start leaves the match directly.
      if (GameStarted && !(session && FinalRefusal(session->refusal()))) {
        BeginReconnect();
      } else {
        // Cleared before leaving, so a second report of the lost relay finds no round in play and
        // does not leave the match twice.
        roundInPlay = false;
        gm->ExitMatch(GameManager::MatchExit::kLostRelay);
      }
    }
    return;
  }
  // A first connection clears the guards that let the start packet and the roll call act once.
  // SessionStarted must be set and GameStarted clear for the roll call to count the players. The
  // clock ticks are directed at the word entry timer.
  packet100Called = false;
  gamePlayTimer = true;
  WCSTimer = false;
  SessionStarted = true;
  packet200Called = false;
  GameStarted = false;
}

void SessionManager::OnPlayerConnectedToGame(int _peerId) {
  // A rejoin hears again of the peers it already knew.
  if (std::find(connectedPLayersStatus.begin(), connectedPLayersStatus.end(), _peerId) ==
      connectedPLayersStatus.end())
    connectedPLayersStatus.push_back(_peerId);
}

void SessionManager::OnPlayerDisconnected(int _peerId) {
  // A peer that has left for good is no longer waited for as reconnecting.
  std::erase(reconnectingPeers, _peerId);
  // Before the start there is nothing to lower, because the roll call counts the people afresh.
  if (GameStarted)
    --liveActivePlayers;
  std::erase(connectedPLayersStatus, _peerId);
  auto* gm = world().Get<GameManager>();
  if (gm && gm->StatusPopUp)
    gm->StatusPopUp->SetActive(true);
  std::shared_ptr<RTPlayer> gone;
  if (rtSessionInfo)
    for (auto& p : rtSessionInfo->rtPlayerList)
      if (p && p->peerId == _peerId) {
        gone = p;
        break;
      }
  // A peer that is not in the player list has no name to announce and no slot to reset.
  if (!gone)
    return;
  if (gm)
    gm->ShowStatusPopUp(gone->Name + " is disconnected", gone->Name + " إلغاء الإتصال ");
  auto* cm = world().Get<ChallengeManager>();
  if (!cm || !gone->UserId)
    return;
  // OtherPlayers and otherPlayerIds are read as parallel lists: the id at index i belongs to the
  // slot at index i. Both lengths bound the loop because nothing here guarantees that they are
  // equal.
  for (size_t i = 0; i < cm->OtherPlayers.size() && i < cm->otherPlayerIds.size(); ++i) {
    Element* slot = cm->OtherPlayers[i];
    if (!slot || cm->otherPlayerIds[i] != *gone->UserId)
      continue;
    if (Element* picture = slot->FindDescendant("Picture")) {
      // The image part is optional and has to exist before a picture can be set on it.
      if (!picture->image)
        picture->image.emplace();
      picture->image->picture = gm ? gm->DefaultProfilePic : nullptr;
    }
    if (Element* name = slot->FindDescendant("Name"))
      name->SetText("Disconnected");
    if (Element* level = slot->FindDescendant("Level"))
      level->SetText("Lv. 0");
  }
}

void SessionManager::GameStartFunctionality() {
  // Reached through the start packet, which packet100Called lets through once per connection. A
  // match taken up after a restart goes through StartRestoredGame instead.
  GameStarted = true;
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(7);
  auto* cm = world().Get<ChallengeManager>();
  if (cm) {
    if (cm->RandomTimerText)
      cm->RandomTimerText->SetActive(false);
    cm->AssignPlayersToGamePlayScreen();
  }
  if (auto* gm0 = world().Get<GameManager>())
    gm0->PlayMenuMusic();
  if (auto* ai = world().Get<AIManager>())
    ai->GettingBots();
  auto* gm = world().Get<GameManager>();
  if (gm)
    gm->AssignPointsOfLastRounds(cm ? cm->Round : NullableString());
  // The script's reply comes back as the letter packet, where the round's letter is set and the
  // entry fee is taken.
  SendLetterRequest(MatchLanguageCode());
  StartCoroutine(SendTimeStamp());
  // The loader goes up here, and the votes_open packet takes it down.
  if (gm && gm->Loader_WCS)
    gm->Loader_WCS->SetActive(true);
}

// Gives 1 for Arabic and 0 for English, the same coding as the second character of a running
// match's group. With no controller or another language it gives -1.
int SessionManager::MatchLanguageCode() const {
  auto* glc = world().Get<GamePlayLanguageController>();
  const std::string language = glc ? glc->GamePlayLanguage : std::string();
  if (language == "Arabic")
    return 1;
  if (language == "English")
    return 0;
  return -1;
}

// --- the dispatcher ------------------------------------------------------------

void SessionManager::OnPacketReceived(const RTPacket& _packet) {
  // Once the player is out of the match, late packets are dropped here, before they can start a
  // coroutine or change a score.
  auto* gm = world().Get<GameManager>();
  if (!gm || gm->playerDisconnectCalled)
    return;
  const PacketData& d = _packet.data;
  const int op = _packet.opCode;

  // Only the player packets come from devices; the relay stamps the sender,
  // so a device cannot pass off a clock or a letter as the script's. Votes
  // come from devices, and the bots' votes from the script.
  if (op == pkt::answers::kOp) {
    if (!FromPlayer(_packet))
      return;
  } else if (op == pkt::vote::kOp) {
    if (!FromPlayer(_packet) && !FromScript(_packet))
      return;
  } else if (!FromScript(_packet)) {
    return;
  }

  auto* cm = world().Get<ChallengeManager>();
  // Bot answers use several op codes, one for each bot, so they are sorted out before the switch.
  // Only the script's copies get this far.
  if (pkt::bot_answers::IsOp(op)) {
    auto* ai = world().Get<AIManager>();
    const size_t k = static_cast<size_t>(pkt::bot_answers::BotOf(op));
    if (!ai || k >= ai->Ais.size() || !ai->Ais[k])
      return;
    // The seat written is the bot's own, not the packet's sender, which is 0 here.
    SetAnswersFrom(*gm, ai->Ais[k]->peerId, d);
    return;
  }
  switch (op) {
    case pkt::letter::kOp: {
      // Both fields are checked first because the index is read below without another test.
      if (!d.GetInt(pkt::letter::kLanguage) || !d.GetInt(pkt::letter::kIndex))
        return;
      // A repeated letter, or one after typing began, is late news.
      if (wordEntryBegun || *d.GetInt(pkt::letter::kIndex) == roundLetter)
        return;
      // With letter 7 noted, a second packet with 7 is ignored, while one with 9 that comes before
      // typing begins replaces it and runs the letter sequence again.
      roundLetter = *d.GetInt(pkt::letter::kIndex);
      // The fee is due in round A alone, and the flag keeps it to one charge even if the letter
      // changes. A player with 100 coins and 3 games goes to 95 coins and 4 games.
      if (cm && cm->Round && *cm->Round == "A" && !entryFeeTaken) {
        entryFeeTaken = true;
        if (auto* profile = world().Get<ProfileManager>()) {
          profile->playerStats->playerCoins -= 5;
          profile->playerStats->playerGamePlayed += 1;
          profile->AssignPlayerData();
        }
      }
      gm->StartCoroutine(gm->SetAlphabetFunctionality(_packet));
      return;
    }
    case pkt::word_entry_over::kOp:
      // WordsIFUpdated adds one before it sends, so after this reset the first vote step is
      // reported as 1.
      packet6counter = 0;
      gm->voteStepsOver = 0;
      gm->voteStepOpen = false;
      gm->awaitedVoteStep = 0;
      GetIFDataforPacket();
      gm->EndGamePlayTimer();
      return;
    case pkt::vote_step_over::kOp:
      ++gm->voteStepsOver;
      gm->voteStepOpen = false;
      // Between two steps the clock belongs to neither: it stays blank under
      // the loader, and a tick of the step that ended cannot set it again.
      WCSTimer = false;
      if (gm->TimerText_WCS)
        gm->TimerText_WCS->SetText("");
      // Still in the lead-in after word entry: nothing of this step is on
      // screen to close, and the word checking opens after it.
      if (gm->ShownVoteStep() < 0)
        return;
      gm->OnTimerStop();
      return;
    case pkt::winners::kOp: {
      // The packet is checked whole before the coroutine starts: a count below 0 or above the
      // maximum, or a result already taken, drops it.
      const auto k = d.GetInt(pkt::winners::kCount);
      if (!k || *k < 0 || *k > pkt::winners::kMaxEntries || !roundInPlay)
        return;
      // A count of 3 needs the points fields 0, 1 and 2; if one is missing, the round stays open
      // for a complete packet.
      for (int c = 0; c < *k; ++c)
        if (!d.GetInt(pkt::winners::PointsField(c)))
          return;
      roundInPlay = false;  // one result a round; the session may end now
      gm->StartCoroutine(gm->UpdateWinners(_packet));
      return;
    }
    case pkt::answers::kOp:
      gm->UpdateIFofPlayers(_packet);
      return;
    case pkt::vote::kOp: {
      const auto peer = d.GetInt(pkt::vote::kTarget);
      const auto vote = d.GetInt(pkt::vote::kValue);
      if (!peer || !vote || *peer < 1 || *peer > kSeatsPerRound)
        return;
      // The sender goes along as the voter, which is 0 for a bot's vote from the script. A vote
      // without a category is passed on with an empty one.
      gm->db_ManageWCS(*peer, *vote, _packet.sender,
                       d.GetString(pkt::vote::kCategory).value_or(std::string()));
      return;
    }
    case pkt::votes_open::kOp:
      gm->voteStepOpen = true;
      gm->OnVoteStepOpened();
      if (gm->Loader_WCS)
        gm->Loader_WCS->SetActive(false);
      // A vote step starts with its full time, not the last step's zero.
      WCSTimer = true;
      // SyncClock shows 6 minus the elapsed seconds, so a tick of 1 gives this same 5 and the
      // display does not jump.
      if (gm->TimerText_WCS)
        gm->TimerText_WCS->SetText(LittleFunctionsManager::SecondsToMinutesAndSeconds(5));
      return;
    case pkt::game_start::kOp:
      if (packet100Called)
        return;
      // Set before the start work, so a repeated start packet cannot switch screens or ask for a
      // letter twice.
      packet100Called = true;
      GameStartFunctionality();
      gm->GamePlaybool = false;
      return;
    case pkt::time_stamp::kOp:
      if (!d.GetLong(pkt::time_stamp::kDeviceClock) || !d.GetLong(pkt::time_stamp::kScriptClock))
        return;
      CalculateTimeDelta(_packet);
      return;
    case pkt::clock_tick::kOp:
      if (!d.GetInt(pkt::clock_tick::kElapsed))
        return;
      SyncClock(_packet);
      return;
    case pkt::word_entry_start::kOp:
      // From here on letter packets are ignored, so the letter cannot change under words already
      // being typed.
      wordEntryBegun = true;
      gm->StartCoroutine(gm->StartTimerFunctionality());
      return;
    case proto::pkt::seat_status::kOp: {
      const auto peer = d.GetInt(pkt::seat_status::kPeer);
      const auto away = d.GetInt(pkt::seat_status::kAway);
      if (!peer || !away || *peer < 1 || *peer > kSeatsPerRound)
        return;
      OnSeatStatus(*peer, *away != 0);
      return;
    }
    case proto::pkt::seat_answers::kOp: {
      const auto peer = d.GetInt(pkt::seat_answers::kPeer);
      if (!peer || *peer < 1 || *peer > kSeatsPerRound)
        return;
      // Notes whose answers the relay repeated after our rejoin; the list is emptied when a rejoin
      // succeeds or a restored game starts.
      if (awaitingRoundState)
        rejoinAnswerSeats.push_back(*peer);
      // After an app restart there is no round entry yet to write into. The packet is kept until
      // the round state has built one; a device that kept running has its entry and stores the
      // words at once.
      if (awaitingRoundState && !gm->CurrentRoundEntry()) {
        pendingAnswers_.push_back(_packet);  // the round's records come with the state
        return;
      }
      SetAnswersFrom(*gm, *peer, d);
      return;
    }
    case proto::pkt::round_state::kOp: {
      // Only after our own rejoin, and once.
      if (!awaitingRoundState)
        return;
      auto state = proto::DecodeRoundState(d);
      // A packet that cannot be decoded leaves awaitingRoundState set, so a later good one is
      // still accepted.
      if (!state)
        return;
      awaitingRoundState = false;
      // The order matters: the round entry must exist before the held answers are stored in it,
      // and the state is applied once they are in place. An entry that survived the connection
      // loss is kept and not rebuilt.
      if (!gm->CurrentRoundEntry())
        gm->RestoreRound(*state);
      // The peer number was checked when the packet was held back, so it is read here without a
      // test. The exchange leaves the list empty for the next rejoin.
      for (const RTPacket& p : std::exchange(pendingAnswers_, {}))
        SetAnswersFrom(*gm, *p.data.GetInt(pkt::seat_answers::kPeer), p.data);
      gm->ApplyRoundState(*state);
      return;
    }
    case pkt::roll_call::kOp: {
      if (packet200Called)
        return;
      packet200Called = true;
      // The match has been found for good.
      world().services().backend->onMatchNotFound.Remove("MatchNotFoundMessageCBCK");
      if (GameStarted || !SessionStarted)
        return;
      // Counts the people and leaves the last one found as host. For a list of person u1, a bot
      // and person u2, the count is 2 and the host is u2.
      liveActivePlayers = 0;
      for (auto& p : rtSessionInfo->rtPlayerList) {
        if (!p || IsBotName(p->Name))
          continue;
        ++liveActivePlayers;
        HostPlayerUserId = p->UserId.value_or(std::string());
      }
      // The count goes back to the script as the answer to its roll call.
      if (session) {
        PacketData answer;
        answer.SetInt(pkt::human_count::kCount, liveActivePlayers);
        session->sendData(pkt::human_count::kOp, DeliveryIntent::RELIABLE, answer, {});
      }
      return;
    }
    default:
      return;  // the script's own packets and anything unknown
  }
}

// --- rejoin --------------------------------------------------------------------

void SessionManager::ShowReconnecting(bool visible) {
  // Two separate losses use this one popup, the relay's and the backend's, so code that ends one
  // of them should check the other before hiding it.
  if (auto* gm = world().Get<GameManager>(); gm && gm->ReconnectingPopup)
    gm->ReconnectingPopup->SetActive(visible);
}

void SessionManager::BeginReconnect() {
  // A second loss report during a rejoin must not start another routine beside the first.
  if (reconnecting)
    return;
  reconnecting = true;
  // A state still awaited from an earlier rejoin no longer applies; OnRTReady asks for a new one
  // when the seat is back.
  awaitingRoundState = false;
  reconnectAttempts = 0;
  ShowReconnecting(true);
  reconnectRoutine_ = StartCoroutine(ReconnectRoutine());
}

void SessionManager::OpenRejoinSession() {
  auto& factory = world().services().realtime;
  if (!rtSessionInfo)
    return;
  // Each attempt uses a fresh session with the same address and token, and the failed one is
  // parked until the next Update.
  if (session)
    retired_.push_back(std::move(session));
  session = factory();
  if (!session)
    return;
  ++reconnectAttempts;
  // Back to undecided before connecting, so the routine waits for this attempt's result and does
  // not wake on the last one's.
  attemptResult_ = 0;
  session->configure(
      rtSessionInfo->hostURL, rtSessionInfo->portID, rtSessionInfo->acccessToken,
      [this](int peer) { OnPlayerConnectedToGame(peer); },
      [this](int peer) { OnPlayerDisconnected(peer); }, [this](bool ready) { OnRTReady(ready); },
      [this](const RTPacket& packet) { OnPacketReceived(packet); });
  session->connect();
}

Routine SessionManager::ReconnectRoutine() {
  const double window = world().services().settings.rejoinWindowSeconds;
  const double start = world().Time();
  // The pauses run 0.25, 0.5, 1, 2 and then 4 seconds each, doubling up to that cap.
  double pause = 0.25;
  for (;;) {
    auto* gm = world().Get<GameManager>();
    if (!gm || gm->playerDisconnectCalled || !GameStarted) {
      // The player left meanwhile: that way out already ended the match.
      reconnecting = false;
      ShowReconnecting(false);
      co_return;
    }
    OpenRejoinSession();
    // Without a session there would be no result to wait for, so the routine goes straight to
    // giving up.
    if (!session)
      break;
    co_await WaitUntil([this] { return attemptResult_ != 0; });
    // A successful attempt stops this routine from OnRTReady.
    if (session && FinalRefusal(session->refusal()))
      break;
    // Gives up if the next pause would end past the window. With a window of 30 seconds, 27 gone
    // and a pause of 4, 31 is too late and no more waiting is done.
    if (world().Time() - start + pause > window)
      break;
    co_await WaitSeconds(pause);
    pause = std::min(pause * 2, 4.0);
  }
  // The routine is about to end by itself, so its handle is dropped before the match is left.
  reconnectRoutine_ = {};
  GiveUpRejoin();
}

void SessionManager::GiveUpRejoin() {
  // Reached both when the rejoin attempts run out and when the backend stays away past the window,
  // so it clears the rejoin state whichever came first.
  reconnecting = false;
  awaitingRoundState = false;
  ShowReconnecting(false);
  auto* gm = world().Get<GameManager>();
  if (!gm || gm->playerDisconnectCalled)
    return;
  // The seat is gone: out of the match the way a lost connection takes a
  // player out of it.
  roundInPlay = false;
  // With reconnecting and roundInPlay both false by now, a lost-relay report that arrives while
  // leaving cannot begin a new rejoin.
  gm->ExitMatch(GameManager::MatchExit::kLostRelay);
}

void SessionManager::AskForRunningMatch() {
  auto* backend = world().services().backend.get();
  backend->Request(proto::backend::op::kCurrentMatch, nlohmann::json::object(),
                   [this, alive = alive_](const BackendResponse& r) {
                     // The alive flag has to be tested first: GameStarted is a member, and reading
                     // it after this object is destroyed would touch freed memory. An answer that
                     // comes once a game has started is ignored.
                     if (!*alive || r.hasErrors || GameStarted)
                       return;
                     const Json& match = JsonAt(r.data, "match");
                     const std::string group = JsonText(JsonAt(match, "group"));
                     // The group has two characters, the round and the language: "B1" is round B
                     // in Arabic.
                     if (!match.is_object() || group.size() != 2)
                       return;
                     // Kept until the player answers the popup, through RejoinRunningMatch or
                     // DeclineRunningMatch.
                     runningMatch_ = match;
                     if (auto* gm = world().Get<GameManager>(); gm && gm->RejoinPopup)
                       gm->RejoinPopup->SetActive(true);
                   });
}

void SessionManager::DeclineRunningMatch() {
  // A null value fails the object test in RejoinRunningMatch, so a declined match cannot be taken
  // up afterwards.
  runningMatch_ = nullptr;
  if (auto* gm = world().Get<GameManager>(); gm && gm->RejoinPopup)
    gm->RejoinPopup->SetActive(false);
}

void SessionManager::RejoinRunningMatch() {
  auto* gm = world().Get<GameManager>();
  auto* cm = world().Get<ChallengeManager>();
  if (gm && gm->RejoinPopup)
    gm->RejoinPopup->SetActive(false);
  if (!gm || !cm || !runningMatch_.is_object())
    return;
  const std::string group = JsonText(JsonAt(runningMatch_, "group"));
  // Checked again in full before anything is changed, this time with the round letter, which the
  // first look did not test.
  if (group.size() != 2 || (group[0] != 'A' && group[0] != 'B' && group[0] != 'C'))
    return;
  // The match as this player had it: its round and language.
  cm->Round = group.substr(0, 1);
  cm->Matchround = group;
  cm->isPlaying = true;
  if (auto* glc = world().Get<GamePlayLanguageController>()) {
    // "1" selects Arabic and any other character English.
    glc->GamePlayLanguage = group[1] == '1' ? "Arabic" : "English";
    glc->GamePlayLanguageSelected = true;
  }
  gm->playerDisconnectCalled = false;
  // CreateNewSession writes into whatever info object is set, so the shared BlankClass must be
  // swapped for a new one or it would be filled with this match.
  if (!rtSessionInfo || rtSessionInfo == gm->BlankClass)
    rtSessionInfo = std::make_shared<RTSessionInfo>();
  // Seats left from an earlier match would otherwise stay in the list beside the new ones.
  rtSessionInfo->rtPlayerList.clear();
  pendingAnswers_.clear();
  // Must be set before the connection opens, because it is what makes OnRTReady treat the result
  // as a restored match.
  restoring_ = true;
  ShowReconnecting(true);
  // Moved into a local, so the stored offer is already empty while CreateNewSession reads the
  // match by reference.
  const nlohmann::json match = std::exchange(runningMatch_, nullptr);
  CreateNewSession(match);
}

void SessionManager::StartRestoredGame() {
  auto* gm = world().Get<GameManager>();
  auto* cm = world().Get<ChallengeManager>();
  // As after the roll call and the start: the host is the last person of
  // the list, and the game screen shows the seats.
  SessionStarted = true;
  // Both guards are set as if the packets had been handled, so a roll call or start packet that
  // still arrives changes nothing. Unlike a normal start, no letter is requested: the round state
  // packet says where the round is.
  packet100Called = packet200Called = true;
  gamePlayTimer = true;
  WCSTimer = false;
  GameStarted = true;
  liveActivePlayers = 0;
  for (auto& p : rtSessionInfo->rtPlayerList) {
    if (!p || IsBotName(p->Name))
      continue;
    ++liveActivePlayers;
    HostPlayerUserId = p->UserId.value_or(std::string());
  }
  world().services().backend->onMatchNotFound.Remove("MatchNotFoundMessageCBCK");
  if (auto* lfm = world().Get<LittleFunctionsManager>())
    lfm->SwitchScreen(7);
  if (cm) {
    if (cm->RandomTimerText)
      cm->RandomTimerText->SetActive(false);
    cm->AssignPlayersToGamePlayScreen();
  }
  if (auto* ai = world().Get<AIManager>())
    ai->GettingBots();
  if (gm && gm->Loader_WCS)
    gm->Loader_WCS->SetActive(true);
  // The entry fee of this match was taken by the run that began it.
  entryFeeTaken = true;
  // CreateNewSession cleared these as well; here they are set for a round whose progress is still
  // unknown, until the state packet arrives.
  wordEntryBegun = false;
  roundLetter = -1;
  roundInPlay = true;
  // Opens the one chance for a round state packet to be accepted, and has seat answers held back
  // until then.
  awaitingRoundState = true;
  rejoinAnswerSeats.clear();
  ShowReconnecting(false);
}

void SessionManager::OnSeatStatus(int peerId, bool away) {
  // Removing first keeps a peer in the list at most once, even if the same status comes twice.
  std::erase(reconnectingPeers, peerId);
  if (away)
    reconnectingPeers.push_back(peerId);
  auto* cm = world().Get<ChallengeManager>();
  auto* gm = world().Get<GameManager>();
  if (!cm || !rtSessionInfo)
    return;
  std::shared_ptr<RTPlayer> player;
  for (auto& p : rtSessionInfo->rtPlayerList)
    if (p && p->peerId == peerId)
      player = p;
  if (!player || !player->UserId)
    return;
  const bool arabic = gm && gm->currentLanguage == "Arabic";
  // The same parallel lists as in OnPlayerDisconnected, matched by user id.
  for (size_t i = 0; i < cm->OtherPlayers.size() && i < cm->otherPlayerIds.size(); ++i) {
    Element* slot = cm->OtherPlayers[i];
    if (!slot || cm->otherPlayerIds[i] != *player->UserId)
      continue;
    // Only the level line changes, so the name and picture stay while the player is away. On
    // return a level of 12 is written as "Lv.12".
    if (Element* level = slot->FindDescendant("Level")) {
      if (away)
        level->SetText(arabic ? "جارٍ إعادة الاتصال..." : "Reconnecting…");
      else
        level->SetText("Lv." + std::to_string(player->level));
    }
  }
}

// --- sending -------------------------------------------------------------------

void SessionManager::SendLetterRequest(int languageCode) {
  if (!session)
    return;
  PacketData data;
  data.SetInt(pkt::letter_request::kLanguage, languageCode);
  session->sendData(pkt::letter_request::kOp, DeliveryIntent::RELIABLE, data, {});
}

void SessionManager::SendingTimerStartPacket() {
  // The spinner is hidden even when there is no session to tell the script about it.
  if (auto* gm = world().Get<GameManager>(); gm && gm->SpinnerParentGO)
    gm->SpinnerParentGO->SetActive(false);
  if (!session)
    return;
  PacketData data;
  data.SetInt(pkt::spinner_stopped::kMark, 1);
  session->sendData(pkt::spinner_stopped::kOp, DeliveryIntent::RELIABLE, data, {});
}

void SessionManager::SendingTimerStopPacket() {
  if (!session)
    return;
  PacketData data;
  data.SetInt(pkt::stop_pressed::kMark, 1);
  session->sendData(pkt::stop_pressed::kOp, DeliveryIntent::RELIABLE, data, {});
}

void SessionManager::WordsIFUpdated() {
  auto* gm = world().Get<GameManager>();
  if (gm && gm->playerDisconnectCalled)
    return;
  // The step number counts up from the reset at the end of word entry, so three calls report 1, 2
  // and 3. It advances even if there is no session to send on.
  ++packet6counter;
  // From here SyncClock stops writing the word entry timer and feeds the vote timer when WCSTimer
  // is set.
  gamePlayTimer = false;
  if (!session)
    return;
  PacketData data;
  data.SetInt(pkt::vote_step_begun::kStep, packet6counter);
  session->sendData(pkt::vote_step_begun::kOp, DeliveryIntent::RELIABLE, data, {});
}

void SessionManager::SendingRoundPoints(const std::string& playerName, int points) {
  if (!session)
    return;
  PacketData data;
  data.SetString(pkt::round_points::kName, playerName).SetInt(pkt::round_points::kPoints, points);
  session->sendData(pkt::round_points::kOp, DeliveryIntent::RELIABLE, data, {});
}

void SessionManager::SendingIFData(const std::string& human, const std::string& animal,
                                   const std::string& plant, const std::string& thing,
                                   const std::string& country) {
  if (!session)
    return;
  // The order here is the category order: index 0 is human and 4 is country. Receivers read the
  // fields by the same index, so the two must change together.
  const std::string* words[] = {&human, &animal, &plant, &thing, &country};
  static_assert(std::size(words) == proto::kCategoryCount);
  PacketData data;
  for (int c = 0; c < proto::kCategoryCount; ++c)
    data.SetString(pkt::answers::AnswerField(c), *words[c]);
  session->sendData(pkt::answers::kOp, DeliveryIntent::RELIABLE, data, {});
}

void SessionManager::GetIFDataforPacket() {
  auto* gm = world().Get<GameManager>();
  if (!gm)
    return;
  auto* cm = world().Get<ChallengeManager>();
  const std::string round = cm && cm->Round ? *cm->Round : std::string();
  // Any round other than B or C, an unset one included, uses the first round's fields.
  const std::vector<Element*>& row =
      round == "B" ? gm->Round2IFs : (round == "C" ? gm->Round3IFs : gm->Round1IFs);
  std::string words[proto::kCategoryCount];
  // The first element of the row is not a word: word 0 comes from element 1 and word 4 from
  // element 5. A short row or a null field leaves that word empty.
  for (size_t i = 0; i < std::size(words); ++i)
    if (i + 1 < row.size() && row[i + 1])
      words[i] = row[i + 1]->GetText();
  SendingIFData(words[0], words[1], words[2], words[3], words[4]);
  // The relay never returns our own packet 10, so our seat is written here.
  auto* profile = world().Get<ProfileManager>();
  if (!profile || !rtSessionInfo)
    return;
  // Our own seat is found by user id, and the words go in under its peer id.
  for (auto& p : rtSessionInfo->rtPlayerList)
    if (p && p->UserId && *p->UserId == profile->Player->UserId) {
      gm->db_SetInputFields(p->peerId, words[0], words[1], words[2], words[3], words[4]);
      return;
    }
}

void SessionManager::sendingBotsResponse() {
  auto* ai = world().Get<AIManager>();
  if (!session || !ai)
    return;
  // The index k ties together the bot, its words and its op code. The shorter list ends the loop,
  // so a bot without prepared words sends nothing.
  for (size_t k = 0; k < ai->Ais.size() && k < ai->BotsResponse.size(); ++k) {
    const BotWords& w = ai->BotsResponse[k];
    PacketData data;
    // kBotWordOf holds member pointers, which pick the bot's word for category c, so the fields
    // line up with those of a player's answers.
    for (int c = 0; c < proto::kCategoryCount; ++c)
      data.SetString(pkt::answers::AnswerField(c), w.*kBotWordOf[static_cast<size_t>(c)]);
    session->sendData(pkt::bot_answers::HostOp(static_cast<int>(k)), DeliveryIntent::RELIABLE, data,
                      {});
  }
}

void SessionManager::SendTrueFalsePacket(int peerid, int boolint, const std::string& word) {
  if (!session)
    return;
  PacketData data;
  // The last argument travels in the category field, and the receiver hands it to db_ManageWCS as
  // the category of the vote.
  data.SetInt(pkt::vote::kTarget, peerid)
      .SetInt(pkt::vote::kValue, boolint)
      .SetString(pkt::vote::kCategory, word);
  session->sendData(pkt::vote::kOp, DeliveryIntent::RELIABLE, data, {});
}

// --- clock ---------------------------------------------------------------------

Routine SessionManager::SendTimeStamp() {
  for (;;) {
    if (session) {
      PacketData data;
      data.SetLong(pkt::time_stamp::kDeviceClock, DeviceClockMillis());
      // Sent unreliably because a lost stamp can be made up by a later one. The target list names
      // peer 0, the number the script sends under.
      session->sendData(pkt::time_stamp::kOp, DeliveryIntent::UNRELIABLE, data, {0});
    }
    co_await WaitSeconds(5);
    // Tested after the wait, so a stamp goes out at the start if there is a session, and the loop
    // goes on only while GamePlaybool is set.
    auto* gm = world().Get<GameManager>();
    if (!gm || !gm->GamePlaybool)
      co_return;
  }
}

void SessionManager::SyncClock(const RTPacket& _packet) {
  const auto n = _packet.data.GetInt(pkt::clock_tick::kElapsed);
  auto* gm = world().Get<GameManager>();
  if (!n || !gm)
    return;
  // Elapsed seconds become time left. In word entry a tick of 1 shows 40 seconds and 41 shows
  // zero; in a vote step 1 shows 5 and 6 shows zero. With both flags off the tick is dropped,
  // which keeps the display blank between vote steps.
  if (gamePlayTimer) {
    if (gm->TimerText)
      gm->TimerText->SetText(LittleFunctionsManager::SecondsToMinutesAndSeconds(41 - *n));
  } else if (WCSTimer) {
    if (gm->TimerText_WCS)
      gm->TimerText_WCS->SetText(LittleFunctionsManager::SecondsToMinutesAndSeconds(6 - *n));
  }
}

void SessionManager::CalculateTimeDelta(const RTPacket& _packet) {
  // Keeps the two clock values as they arrived and computes no difference. The dispatcher has
  // already checked that both are present, so the zeros are only a fallback.
  lastStampEchoed = _packet.data.GetLong(pkt::time_stamp::kDeviceClock).value_or(0);
  lastScriptClock = _packet.data.GetLong(pkt::time_stamp::kScriptClock).value_or(0);
}

}  // namespace qv
