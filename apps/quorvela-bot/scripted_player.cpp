/*
 * Plays the game through its screens as a person would and gathers a JSON report of what happened.
 * Each Update closes popups and then runs the handler of the current stage, which presses
 * something or waits for a screen and moves stage_ on. The usual path is login, home, play screen,
 * waiting and round, then the next round or a check of the server's statistics; hosting and
 * answering challenges branch off at home. Snapshot copies the game's state before a match is
 * reset, and Report puts it together with the timeline. waitingFor_ names what holds the player
 * up.
 */
#include "qv/bot/scripted_player.h"

#include <cmath>

#include <spdlog/spdlog.h>

#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/match/categories.h"
#include "qv/game/match/game_manager.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/matchmaking/firebase_notification_controller.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/invite_friend_personal.h"
#include "qv/protocol/backend_names.h"

namespace qv::bot {

namespace {

using nlohmann::json;

// A header that belongs to no category yields a negative index, so other texts on the
// word-checking screen are not voted on.
bool IsVoteHeader(const std::string& h) {
  return proto::CategoryOfHeader(h) >= 0;
}

// Keeps null apart from an empty text, a difference that MatchAccount prints.
json Nullable(const NullableString& s) {
  return s ? json(*s) : json(nullptr);
}

json VotesJson(const std::shared_ptr<VotesOutput>& v) {
  return v ? json{{"up", v->UpVotes}, {"down", v->DownVotes}} : json(nullptr);
}

// A seat's answers and votes keyed by category name ("Human", ...).
json AnswersJson(const PlayerData& seat) {
  json out = json::object();
  // Each category holds pointers to its members of PlayerData, so one loop reads all the answer
  // fields.
  for (const Category& c : kCategories)
    out[std::string(c.uploadName)] = Nullable(seat.*(c.answer));
  return out;
}

json SeatVotesJson(const PlayerData& seat) {
  json out = json::object();
  for (const Category& c : kCategories)
    out[std::string(c.uploadName)] = VotesJson(seat.*(c.votes));
  return out;
}

// A seat without a player becomes null, which readers of the report have to test before they look
// at its fields. Whether it is a bot is worked out from the name.
json PlayerJson(const std::shared_ptr<RTPlayer>& p) {
  if (!p)
    return nullptr;
  return {{"name", p->Name},     {"displayName", p->DisplayName}, {"userId", Nullable(p->UserId)},
          {"peerId", p->peerId}, {"isBot", IsBotName(p->Name)},   {"points", p->points}};
}

// The statistics under the names the server's loadPlayerStats answers with,
// so that the two can be compared field by field.
const std::vector<std::string> kStatKeys = {"playerGamePlayed",    "playerGameWon",
                                            "playerLevel",         "playerHighScore",
                                            "playerBestWinStreak", "playerAchivementUnlocked",
                                            "playerCoins",         "playerStars",
                                            "playerTempStars",     "divisor"};

// Compares the listed keys alone, so the player id that StatsNow adds plays no part. A key missing
// on either side counts as a difference, as does a value that is no object.
bool SameStats(const json& a, const json& b) {
  for (auto& k : kStatKeys)
    if (!a.contains(k) || !b.contains(k) || a[k] != b[k])
      return false;
  return true;
}

}  // namespace

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kLogin:
      return "login";
    case Stage::kHome:
      return "home";
    case Stage::kPlayScreen:
      return "playScreen";
    case Stage::kWaiting:
      return "waiting";
    case Stage::kInRound:
      return "inRound";
    case Stage::kNextRound:
      return "nextRound";
    case Stage::kLeaving:
      return "leaving";
    case Stage::kCheckServer:
      return "checkServer";
    case Stage::kDone:
      return "done";
    case Stage::kLeft:
      return "left";
    case Stage::kHosting:
      return "hosting";
    case Stage::kInvited:
      return "invited";
    case Stage::kAccepted:
      return "accepted";
  }
  return "?";
}

// Votes and answers draw from separate generators, so drawing one does not shift the other. The
// answer seed also takes in the index: voteSeed 2 at index 3 gives 15841. Players sharing a
// voteSeed therefore draw the same votes but start their answers from different seeds.
ScriptedPlayer::ScriptedPlayer(int index, HeadlessClient& client, ClientScript script,
                               PlayerOptions options)
    : index_(index),
      client_(&client),
      script_(std::move(script)),
      options_(options),
      voteRandom_(script_.voteSeed),
      answerRandom_(script_.voteSeed * 7919 + static_cast<uint64_t>(index)) {
  waitingFor_ = "the login scene";
}

// Times are rounded to milliseconds, 12.34567 to 12.346, and are -1 without a client.
// SummarizeLoad looks for "waiting screen", "match found: game screen" and the prefix "logged in
// as ", so those texts have to change in both places together.
void ScriptedPlayer::Note(const std::string& what) {
  const double t = client_ ? client_->world().Time() : -1;
  timeline_.push_back({{"t", std::round(t * 1000) / 1000}, {"what", what}});
  spdlog::debug("client {}: {}", index_, what);
}

// An element that does not exist counts as hidden, so callers can ask about screens that are not
// loaded.
bool ScriptedPlayer::Visible(const char* name) {
  Element* e = world().FindByName(name);
  return e && e->ActiveInHierarchy();
}

// Counts and notes a press only when the world took it. Callers set their retry time on true
// alone, so a button that is not there yet is tried again at the next update.
bool ScriptedPlayer::TryPress(const std::string& name) {
  if (!world().Press(name))
    return false;
  ++presses_;
  Note("pressed " + name);
  return true;
}

// An alert is read and closed, as a person would; what it said goes into the
// report, since it usually explains why a run did not get further.
void ScriptedPlayer::HandleAlert() {
  auto text = [&](const char* n) {
    Element* e = world().FindByName(n);
    return e ? e->GetText() : std::string();
  };
  // The game-disconnected popup lies over the alert: it is read first.
  if (Visible("GameDisconnectedPopup")) {
    const std::string said = text(Visible("GameDisconnectedText_AR") ? "GameDisconnectedText_AR"
                                                                     : "GameDisconnectedText_EN");
    Note("game-disconnected popup: " + said);
    disconnectedPopups_.push_back(said);
    TryPress("GameDisconnectedOkButton");
  }
  if (!Visible("AlertBox"))
    return;
  json alert = {{"title", text("AlertMainTextLTR")}, {"description", text("AlertDescriptionLTR")}};
  // An open alert is seen on many updates but recorded once. Only the last entry is compared, so
  // the alerts X, Y, X leave three entries.
  if (alerts_.empty() || alerts_.back() != alert) {
    alerts_.push_back(alert);
    Note("alert: " + alert["title"].get<std::string>() + " " +
         alert["description"].get<std::string>());
  }
  TryPress("AlertOkButton");
}

// One step of the player. Popups come first because they lie over the screen that the stage wants
// to use. A handler that changes stage_ leaves the new stage's work to the next call.
void ScriptedPlayer::Update() {
  if (!client_ || Finished())
    return;
  HandleAlert();
  switch (stage_) {
    case Stage::kLogin:
      UpdateLogin();
      break;
    case Stage::kHome:
      UpdateHome();
      break;
    case Stage::kPlayScreen:
      UpdatePlayScreen();
      break;
    case Stage::kWaiting:
      UpdateWaiting();
      break;
    case Stage::kNextRound:
      waitingFor_ = "the next round's waiting screen";
      if (Visible("WaitingScreen")) {
        Note("waiting screen");
        stage_ = Stage::kWaiting;
      }
      break;
    case Stage::kInRound:
      UpdateInRound();
      break;
    case Stage::kLeaving:
      UpdateLeaving();
      break;
    case Stage::kCheckServer:
      UpdateServerCheck();
      break;
    case Stage::kHosting:
      UpdateHosting();
      break;
    case Stage::kInvited:
      UpdateInvited();
      break;
    case Stage::kAccepted:
      UpdateAccepted();
      break;
    case Stage::kDone:
    case Stage::kLeft:
      break;
  }
}

// Presses the login button again every retrySeconds until the main scene is there; the scene, not
// the press, is what proves the login.
void ScriptedPlayer::UpdateLogin() {
  if (world().CurrentScene() == "MainScene") {
    Note("main scene loaded");
    stage_ = Stage::kHome;
    nextPressAt_ = 0;
    return;
  }
  if (script_.host) {
    // The host opens the game once its friends play it: its friends list is
    // read at login and names only friends who have an account.
    for (const std::string& id : InvitedIds())
      if (id.empty()) {
        waitingFor_ = "the invited friends to log in first";
        return;
      }
  }
  // A script without a social login plays as a guest.
  const char* button = script_.social.empty() ? "GuestLoginButton" : "FacebookLoginButton";
  waitingFor_ = std::string("the main scene to load after pressing ") + button + " (" +
                std::to_string(presses_) + " presses)";
  if (world().Time() >= nextPressAt_ && TryPress(button))
    nextPressAt_ = world().Time() + options_.retrySeconds;
}

// Goes on with a new client after the app was quit. What was typed, voted and recorded stays,
// since the same match is to be resumed; expectRejoin_ sends UpdateHome to the rejoin popup
// instead of the play button.
void ScriptedPlayer::ClientBack(HeadlessClient& client) {
  client_ = &client;
  wantsQuit_ = false;
  expectRejoin_ = true;
  // The restarted app begins outside the round. Were this still true, UpdateInRound could take its
  // home screen for the end of the match.
  sawRound_ = false;
  ++restarts_;
  stage_ = Stage::kLogin;
  Note("the app runs again");
}

void ScriptedPlayer::UpdateHome() {
  auto* login = world().Get<SocialLoginManager>();
  auto* profile = world().Get<ProfileManager>();
  // A returning player skips the statistics, the challenge setup and the play screen and goes
  // straight to the round.
  if (expectRejoin_) {
    waitingFor_ = "the offer to go back into the running match (RejoinPopup)";
    if (Visible("RejoinPopup") && TryPress("RejoinYesButton")) {
      Note("going back into the running match");
      expectRejoin_ = false;
      if (login)
        userId_ = login->PlayerUserId;
      stage_ = Stage::kInRound;
    }
    return;
  }
  // The login manager is asked first, and the profile serves when it has no id.
  if (userId_.empty()) {
    if (login && !login->PlayerUserId.empty())
      userId_ = login->PlayerUserId;
    else if (profile && profile->Player && !profile->Player->UserId.empty())
      userId_ = profile->Player->UserId;
    if (login)
      name_ = login->PlayerName;
  }
  // The statistics come from the server with the login; a new player's
  // divisor is never 0, so 0 means they have not arrived.
  if (userId_.empty() || !profile || !profile->playerStats || profile->playerStats->divisor == 0) {
    waitingFor_ = "the logged-in player's user id and statistics in the main scene";
    return;
  }
  // Done once, although this handler runs on many updates. The note is also where SummarizeLoad
  // ends the sign-in time.
  if (statsBefore_.is_null()) {
    statsBefore_ = StatsNow();
    Note("logged in as " + userId_);
  }
  // False means that the setup still holds the player or has moved it to another stage, so Play
  // must not be pressed.
  if (!ChallengeSetup())
    return;
  if (Visible("PlayScreen")) {
    stage_ = Stage::kPlayScreen;
    nextPressAt_ = 0;
    return;
  }
  waitingFor_ = "the play screen after pressing PlayOnlineButton";
  if (world().Time() >= nextPressAt_ && TryPress("PlayOnlineButton"))
    nextPressAt_ = world().Time() + options_.retrySeconds;
}

// Depends on the order of the Stage values: each one above kPlayScreen counts as ready, so where a
// new stage is inserted matters.
bool ScriptedPlayer::ReadyToPlay() const {
  return (stage_ == Stage::kPlayScreen && languagePicked_) || stage_ > Stage::kPlayScreen;
}

void ScriptedPlayer::UpdateWaiting() {
  // Back has been pressed, and the player counts as gone only once the screen has closed.
  if (leavingWaiting_) {
    waitingFor_ = "the waiting screen to close after pressing back";
    if (!Visible("WaitingScreen")) {
      Note("left the waiting screen");
      Snapshot();
      stage_ = Stage::kLeft;
    }
    return;
  }
  waitingFor_ = "a match to be found (the waiting screen is shown)";
  if (auto* cm = world().Get<ChallengeManager>()) {
    json roster = cm->AcceptedRequestUserIds;
    // The roster is read on each update, but an entry is added only when the ids differ from the
    // last one.
    if (rosters_.empty() || rosters_.back()["userIds"] != roster) {
      rosters_.push_back({{"round", cm->Round.value_or("A")}, {"userIds", roster}});
      Note("roster " + roster.dump());
    }
    // With leaveAtRoster at 3 the player waits through rosters of one and two and presses back
    // when the third id appears.
    if (script_.leave == LeavePoint::kWaiting &&
        static_cast<int>(cm->AcceptedRequestUserIds.size()) >= script_.leaveAtRoster &&
        Visible("WaitingScreen")) {
      Note("pressing back on the waiting screen");
      world().PressBack();
      leavingWaiting_ = true;
      return;
    }
  }
  // Either the game screen or the spinner shows that a match was found.
  if (Visible("GameScreen") || Visible("SpinnerParentGO")) {
    Note("match found: game screen");
    stage_ = Stage::kInRound;
  }
}

void ScriptedPlayer::UpdatePlayScreen() {
  // Tested first because a host arrives here right after starting its challenge, when the waiting
  // screen is all that is left to come.
  if (Visible("WaitingScreen")) {
    Note("waiting screen");
    stage_ = Stage::kWaiting;
    return;
  }
  if (!languagePicked_) {
    const std::string button =
        script_.language == "Arabic" ? "ArabicLangButton" : "EnglishLangButton";
    waitingFor_ = "the match language button " + button;
    if (TryPress(button))
      languagePicked_ = true;
    return;
  }
  // ReadyToPlay is true from here on; the player stays until holdPlay_ is cleared.
  if (holdPlay_) {
    waitingFor_ = "the other players of its group to reach the play screen";
    return;
  }
  waitingFor_ = "the waiting screen after pressing PlayButtonGO";
  if (world().Time() >= nextPressAt_ && TryPress("PlayButtonGO"))
    nextPressAt_ = world().Time() + options_.retrySeconds;
}

// Runs top to bottom on each update: rejoin count, due stall, a match that ended, typing, the stop
// button, votes and the end of the round. Until typing is done nothing below it is reached.
void ScriptedPlayer::UpdateInRound() {
  auto* gm = world().Get<GameManager>();
  if (!gm)
    return;
  if (auto* sm = world().Get<SessionManager>()) {
    if (sm->reconnectAttempts != rejoinAttempts_ && sm->reconnectAttempts > 0)
      Note("rejoin attempt " + std::to_string(sm->reconnectAttempts));
    // Keeps the highest count, so a counter that falls back does not lower the reported number.
    rejoinAttempts_ = std::max(rejoinAttempts_, sm->reconnectAttempts);
  }
  // Called on each update so that a stall with a delay starts on time, whatever the round is
  // showing.
  StallIfDue();
  // The device gave the match up (its seat could not be had back): the
  // home screen with the match state reset, after this app had shown the
  // round.
  if (Visible("GameScreen") || Visible("WordCheckingScreen"))
    sawRound_ = true;
  if (sawRound_ && Visible("HomeScreen") && gm->RoundsData.empty()) {
    Note("the match ended on this device");
    matchEnded_ = true;
    Snapshot();
    stage_ = Stage::kLeft;
    return;
  }
  if (!typed_ && Visible("WordCheckingScreen")) {
    // Came into the round after word entry (a second device, an app
    // started again): nothing to type any more.
    Note("word entry is over on this device");
    typed_ = true;
  }
  if (!typed_) {
    waitingFor_ = "word entry to open (stop button shown, answer fields enabled)";
    // Does nothing until the fields are open and sets typed_ when it has filled them, so the
    // checks after it run on that one update.
    TypeAnswers();
    if (typed_ && script_.leave == LeavePoint::kTyping)
      StartLeaving();
    if (typed_) {
      CutIfDue(LeavePoint::kTyping);
      StallPointReached(LeavePoint::kTyping);
    }
    return;
  }
  // For answers typed at 20 with a delay of 3, the button is tried from 23 on until one press
  // works.
  if (script_.stop && !stopPressed_ && world().Time() >= typedAt_ + script_.stopAfterSeconds &&
      TryPress("EndGameButtonGO")) {
    stopPressed_ = true;
  }
  if (Visible("WordCheckingScreen")) {
    Element* headerEl = world().FindByName("WordHeader_WCS");
    const std::string header = headerEl ? headerEl->GetText() : std::string();
    waitingFor_ = "the vote steps (header shows \"" + header + "\")";
    // The header stays up for many updates; the set limits voting to once per category and is
    // emptied before the next round.
    if (IsVoteHeader(header) && !votedHeaders_.count(header)) {
      votedHeaders_.insert(header);
      Vote(header);
      CutIfDue(LeavePoint::kVoting);
      StallPointReached(LeavePoint::kVoting);
      // A player that quit and came back must not leave at the same point again, so this holds for
      // the first run of the app only.
      if (script_.leave == LeavePoint::kVoting && restarts_ == 0) {
        StartLeaving();
        return;
      }
    }
  } else if (votedHeaders_.empty()) {
    waitingFor_ = "the word-checking screen after typing";
  }
  // The screen can show before the winners are in order, and Snapshot copies them, so both are
  // required.
  if (Visible("RoundOverScreen") && gm->winnersArranged) {
    RoundOver();
  } else if (Visible("WinnersScreen")) {
    waitingFor_ = "the screen after the winners";
  }
}

// The round's account goes into the report; a winner of round "A" or "B"
// waits for the next round's matchmaking, which its device starts by itself.
void ScriptedPlayer::RoundOver() {
  auto* cm = world().Get<ChallengeManager>();
  auto* gm = world().Get<GameManager>();
  const std::string round = cm ? cm->Round.value_or("A") : std::string("A");
  Note("round " + round + " over");
  // Has to come before the record is built: winners_, rounds_, statsAfter_ and ownPeerId_ are read
  // from it below.
  Snapshot();
  json record = {{"round", round},           {"letter", letter_},
                 {"typed", typedAnswers_},   {"stopPressed", stopPressed_},
                 {"peerId", ownPeerId_},     {"winners", winners_},
                 {"statsAfter", statsAfter_}};
  json votes = json::array();
  // votesCast_ grows over the whole match, and votesBeforeRound_ marks where this round begins.
  // After 30 votes in round A, those of round B start at index 30.
  for (size_t i = votesBeforeRound_; i < votesCast_.size(); ++i)
    votes.push_back(votesCast_[i]);
  record["votesCast"] = votes;
  votesBeforeRound_ = votesCast_.size();
  // Counts from 1; 0 means that the player is not among the winners.
  int place = 0;
  for (size_t p = 0; p < winners_.size(); ++p)
    if (winners_[p]["userId"] == userId_)
      place = static_cast<int>(p) + 1;
  record["place"] = place;
  // This round's seats: the record named by its letter, else its place in
  // RoundsData.
  json seats = json::array();
  const size_t entry = round == "C" ? 2 : round == "B" ? 1 : 0;
  for (auto& r : rounds_)
    if (r["round"] == round)
      seats = r["seats"];
  if (seats.empty() && entry < rounds_.size())
    seats = rounds_[entry]["seats"];
  record["seats"] = seats;
  int points = 0;
  // Seats count from 0 and peer ids from 1, so peer 3 sits in seat 2.
  for (auto& seat : seats)
    if (seat["seat"].get<int>() == ownPeerId_ - 1)
      points = seat["points"].get<int>();
  record["points"] = points;
  // What the round-over screen says, and the match's points the result
  // screen will show.
  if (Element* text = world().FindByName("RoundResultText"))
    record["resultText"] = text->GetText();
  record["matchPoints"] = gm ? gm->totalPoints : 0;
  matchRounds_.push_back(record);

  // Per-round flags are cleared here, or the next round would pass for typed and voted already.
  // Losers, and everyone after round C, go to the server check instead.
  if (options_.wholeMatch && place > 0 && (round == "A" || round == "B")) {
    Note("among the winners: on to the next round");
    typed_ = false;
    stopPressed_ = false;
    votedHeaders_.clear();
    stage_ = Stage::kNextRound;
    return;
  }
  StartServerCheck();
}

// Waits for a running game, a visible stop button and an enabled first field, and returns without
// a change until all are there. Each round has its own row of fields, so round B types into
// Round2IFs.
void ScriptedPlayer::TypeAnswers() {
  auto* gm = world().Get<GameManager>();
  auto* cm = world().Get<ChallengeManager>();
  if (!gm || !cm || !gm->GamePlaybool || !Visible("EndGameButtonGO"))
    return;
  const std::string round = cm->Round.value_or("A");
  const std::string row = round == "B" ? "Round2IFs" : round == "C" ? "Round3IFs" : "Round1IFs";
  Element* human = world().Find(row + "/Human");
  if (!human || !human->input || !human->input->interactable || !human->ActiveInHierarchy())
    return;
  letter_ = gm->selectedAlphabet.value_or("");
  if (Element* wheel = world().FindByName(script_.language == "Arabic" ? "ArabicSpinnerText"
                                                                       : "EnglishSpinnerText"))
    wheelLetter_ = wheel->GetText();
  // Both sources need the letter, so letter_ is set before this.
  typedAnswers_ =
      script_.strong ? StrongAnswers(letter_, answerRandom_) : AnswersFor(script_, letter_, index_);
  for (size_t k = 0; k < kCategoryNames.size(); ++k) {
    // An empty answer leaves its field untouched.
    if (typedAnswers_[k].empty())
      continue;
    if (!world().Type(row + "/" + kCategoryNames[k], typedAnswers_[k]))
      Note("could not type into " + row + "/" + kCategoryNames[k]);
  }
  // Set even when a field refused its text: that is noted but not tried again.
  typed_ = true;
  typedAt_ = world().Time();
  json answers = typedAnswers_;
  Note("letter " + letter_ + ", typed " + answers.dump());
}

// Votes on one category for each seat whose true button is shown and enabled; the other seats are
// passed over.
void ScriptedPlayer::Vote(const std::string& header) {
  const bool arabic = script_.language == "Arabic";
  Element* texts = world().FindByName(arabic ? "RTLTextFields_WCS" : "TextFields_WCS");
  // A policy in the client's script wins over the one for the whole run.
  const VotePolicy policy = script_.votes.value_or(options_.votePolicy);
  if (policy == VotePolicy::kNone)
    return;
  for (int p = 1; p <= kSeatsPerRound; ++p) {
    Element* t = world().Find("TrueButtons_WCS/t" + std::to_string(p));
    Element* f = world().Find("FalseButtons_WCS/f" + std::to_string(p));
    if (!t || !f || !t->button || !t->button->interactable || !t->ActiveInHierarchy())
      continue;
    // Buttons are numbered from 1 and the text children from 0, so t1 belongs to child 0.
    Element* shown = texts ? texts->Child(static_cast<size_t>(p - 1)) : nullptr;
    const std::string answer = shown ? shown->GetText() : std::string();
    bool value = true;
    switch (policy) {
      case VotePolicy::kAllTrue:
        value = true;
        break;
      case VotePolicy::kAllFalse:
        value = false;
        break;
      case VotePolicy::kRandom:
        // A number is drawn only for a seat that can be voted on, so the same seed gives the same
        // votes only when the same seats are open.
        value = std::uniform_int_distribution<int>(0, 1)(voteRandom_) == 1;
        break;
      case VotePolicy::kTrueUnlessEmpty:
        // An answer made of nothing but spaces and tabs counts as empty.
        value = answer.find_first_not_of(" \t") != std::string::npos;
        break;
      case VotePolicy::kNone:
        break;
    }
    Element* button = value ? t : f;
    if (world().Press(button)) {
      // Recorded only when the button reacted, so the report lists presses that took effect and
      // not intentions.
      votesCast_.push_back(
          {{"category", header}, {"peerId", p}, {"value", value}, {"answer", answer}});
      if (auto* cm = world().Get<ChallengeManager>())
        votesCast_.back()["round"] = cm->Round.value_or("A");
    } else {
      Note("vote button " + button->name + " did not react");
    }
  }
  Note("voted on " + header);
}

// Cuts the network once per player, at the point the script names and only if a cut function was
// set.
void ScriptedPlayer::CutIfDue(LeavePoint where) {
  if (cutDone_ || script_.cut != where || !cutNetwork_)
    return;
  cutDone_ = true;
  Note("network cut for " + std::to_string(script_.cutSeconds) + " s");
  cutNetwork_(script_.cutSeconds);
}

void ScriptedPlayer::StallPointReached(LeavePoint where) {
  // The first arrival fixes the time that the delay counts from; later calls for the same point
  // leave it alone.
  if (stallPointAt_ < 0 && script_.stall == where)
    stallPointAt_ = world().Time();
  // With no delay the stall begins right here instead of at the next update.
  StallIfDue();
}

void ScriptedPlayer::StallIfDue() {
  // A negative stallPointAt_ means that the point has not been reached. Reached at 40 with a delay
  // of 5, the stall starts from 45 on.
  if (stallDone_ || stallPointAt_ < 0 || !stall_ ||
      world().Time() < stallPointAt_ + script_.stallAfterSeconds)
    return;
  stallDone_ = true;
  Note("frames stalled for " + std::to_string(script_.stallSeconds) + " s");
  stall_(script_.stallSeconds);
}

void ScriptedPlayer::StartLeaving() {
  // Taken before leaving, because afterwards the match state may be gone.
  Snapshot();
  leaveStartedAt_ = world().Time();
  if (script_.leaveHow == LeaveHow::kQuit) {
    Note("quitting the app");
    wantsQuit_ = true;
    // One that comes back plays on; the runner starts its app again.
    if (script_.restartAfterSeconds <= 0 || restarts_ > 0)
      stage_ = Stage::kLeft;
    return;
  }
  Note("pressing back to leave the match");
  world().PressBack();
  nextPressAt_ = world().Time() + 1;
  stage_ = Stage::kLeaving;
}

// Repeats back about once a second until the exit popup accepts a yes, in case the first press
// came to nothing.
void ScriptedPlayer::UpdateLeaving() {
  waitingFor_ = "MatchExitPopup after pressing back";
  if (TryPress("MatchExitYesButton")) {
    Note("left the match");
    stage_ = Stage::kLeft;
    return;
  }
  if (world().Time() >= nextPressAt_) {
    world().PressBack();
    nextPressAt_ = world().Time() + 1;
  }
}

void ScriptedPlayer::StartServerCheck() {
  stage_ = Stage::kCheckServer;
  checkStartedAt_ = world().Time();
  // Zero lets the first request go out at the next update.
  nextCheckAt_ = 0;
}

// The client saves its statistics on every change; the last save may still
// be on its way, so the server is asked again until it agrees or the time
// is up.
void ScriptedPlayer::UpdateServerCheck() {
  waitingFor_ = "the server's statistics (loadPlayerStats)";
  auto* backend = world().services().backend.get();
  if (!backend) {
    Note("no backend to read the statistics from");
    stage_ = Stage::kDone;
    return;
  }
  // One request at a time, and none before the pause after the last answer is over.
  if (checkInFlight_ || world().Time() < nextCheckAt_)
    return;
  // A request has been sent and none is under way, so at least one answer has come in before the
  // result is judged.
  if (checksSent_ > 0 &&
      (serverStatsMatch_ || world().Time() > checkStartedAt_ + options_.serverCheckSeconds)) {
    Note(serverStatsMatch_ ? "server statistics match" : "server statistics differ");
    stage_ = Stage::kDone;
    return;
  }
  checkInFlight_ = true;
  ++checksSent_;
  backend->Request(proto::backend::op::kLogEvent,
                   {{proto::backend::key::kEventKey, proto::backend::event::kLoadPlayerStats},
                    {proto::backend::key::kAttributes, json::object()}},
                   [this](const BackendResponse& r) {
                     checkInFlight_ = false;
                     // The answer can arrive when the player has no client, and world() needs one.
                     if (!client_)
                       return;
                     // Leaves a quarter of a second between an answer and the next request.
                     nextCheckAt_ = world().Time() + 0.25;
                     // An error leaves serverStatsMatch_ as it was, so the server is asked again
                     // until the time is up.
                     if (r.hasErrors) {
                       serverStatsAfter_ = {{"errors", r.errors}};
                       return;
                     }
                     serverStatsAfter_ =
                         r.data.value(proto::backend::key::kScriptData, json::object())
                             .value(proto::backend::key::kPlayerData, json::object());
                     serverStatsMatch_ = SameStats(serverStatsAfter_, statsAfter_);
                   });
}

// Uses the key names of kStatKeys, which SameStats relies on; a name changed here alone would make
// each comparison fail. Gives null when no statistics are loaded.
json ScriptedPlayer::StatsNow() {
  auto* profile = world().Get<ProfileManager>();
  if (!profile || !profile->playerStats)
    return nullptr;
  const PlayerStats& s = *profile->playerStats;
  return {{proto::backend::key::kPlayerId, s.playerID},
          {"playerGamePlayed", s.playerGamePlayed},
          {"playerGameWon", s.playerGameWon},
          {"playerLevel", s.playerLevel},
          {"playerHighScore", s.playerHighScore},
          {"playerBestWinStreak", s.playerBestWinStreak},
          {"playerAchivementUnlocked", s.playerAchivementUnlocked},
          {"playerCoins", s.playerCoins},
          {"playerStars", s.playerStars},
          {"playerTempStars", s.TempStars},
          {"divisor", s.divisor}};
}

// Empty rounds and seats are left out, but "seat" keeps the index in PlayersData. With seat 1
// missing the list holds 0 and 2, so seats must be found by that number and not by position.
json ScriptedPlayer::RoundsNow() {
  auto* gm = world().Get<GameManager>();
  json out = json::array();
  if (!gm)
    return out;
  for (auto& round : gm->RoundsData) {
    if (!round)
      continue;
    json seats = json::array();
    for (size_t i = 0; i < round->PlayersData.size(); ++i) {
      auto& seat = round->PlayersData[i];
      if (!seat)
        continue;
      seats.push_back({{"seat", i},
                       {"player", PlayerJson(seat->RTPlayer)},
                       {"alphabet", Nullable(seat->Alphabet)},
                       {"answers", AnswersJson(*seat)},
                       {"votes", SeatVotesJson(*seat)},
                       {"points", seat->Points},
                       {"voteBalance", seat->Votes}});
    }
    out.push_back({{"round", Nullable(round->RoundCount)}, {"seats", seats}});
  }
  return out;
}

// What the device holds now; taken when the round is over or the player
// walks out, before anything resets the match.
void ScriptedPlayer::Snapshot() {
  // Each call replaces the last copy, so the report shows the state at the latest snapshot.
  statsAfter_ = StatsNow();
  rounds_ = RoundsNow();
  letters_ = json::array();
  winners_ = json::array();
  if (auto* gm = world().Get<GameManager>()) {
    for (int index : gm->receivedAlphabets)
      letters_.push_back(index);
    for (auto& w : gm->Winners)
      winners_.push_back(PlayerJson(w));
  }
  // The own peer id is found through the user id. Without session data the id from an earlier
  // snapshot stays.
  if (auto* sm = world().Get<SessionManager>(); sm && sm->rtSessionInfo) {
    for (auto& p : sm->rtSessionInfo->rtPlayerList)
      if (p && p->UserId && *p->UserId == userId_)
        ownPeerId_ = p->peerId;
  }
}

// SummarizeLoad, MatchAccount and main read these keys by name, so a renamed key has to be changed
// there as well.
json ScriptedPlayer::Report() const {
  json answers = typedAnswers_;
  return {{"client", index_},
          {"challenge", challenge_},
          {"userId", userId_},
          {"name", name_},
          {"peerId", ownPeerId_},
          {"language", script_.language},
          {"stage", StageName(stage_)},
          {"finished", Finished()},
          {"waitingFor", Finished() ? std::string() : waitingFor_},
          {"letter", letter_},
          {"wheelLetter", wheelLetter_},
          {"letterIndexes", letters_},
          {"typed", answers},
          {"stopPressed", stopPressed_},
          {"votesCast", votesCast_},
          {"rounds", rounds_},
          {"winners", winners_},
          {"statsBefore", statsBefore_},
          {"statsAfter", statsAfter_},
          {"serverStatsAfter", serverStatsAfter_},
          {"serverStatsMatch", serverStatsMatch_},
          {"matchRounds", matchRounds_},
          {"rosters", rosters_},
          {"alerts", alerts_},
          {"disconnectedPopups", disconnectedPopups_},
          {"cut", cutDone_},
          {"stalled", stallDone_},
          {"rejoinAttempts", rejoinAttempts_},
          {"matchEnded", matchEnded_},
          {"restarts", restarts_},
          {"timeline", timeline_}};
}

// ---- friend challenges ----

std::vector<std::string> ScriptedPlayer::InvitedIds() const {
  // A text in the list is a user id, and a number is the index of another client, looked up
  // through userIdOf_. An id not known yet is an empty text, which keeps the host in UpdateLogin.
  // A player that is no host gets an empty list.
  std::vector<std::string> ids;
  if (!script_.host)
    return ids;
  for (const json& who : script_.host->invite)
    ids.push_back(who.is_string() ? who.get<std::string>()
                  : userIdOf_     ? userIdOf_(static_cast<size_t>(who.get<int64_t>()))
                                  : std::string());
  return ids;
}

// Returns the first shown child that is neither the template nor destroyed, or null when there is
// none.
Element* ScriptedPlayer::LiveInvitation() {
  Element* holder = world().FindByName("Invitations");
  if (!holder)
    return nullptr;
  for (auto& child : holder->Children())
    if (!child->isTemplate && !child->IsDestroyed() && child->ActiveInHierarchy())
      return child.get();
  return nullptr;
}

// The host's code takes each of these placeholders for a friend who has not answered.
int ScriptedPlayer::LivePlaceholders() {
  return static_cast<int>(world().FindAllWithTag("ProfileLoader").size());
}

// What comes before Play: the coins a test wants, a login-only run, a host's
// invitations and an invitee's answer. False while it holds the player on
// the home screen.
bool ScriptedPlayer::ChallengeSetup() {
  auto* profile = world().Get<ProfileManager>();
  if (script_.setCoins && !coinsSet_) {
    waitingFor_ = "the server to save the coins the script sets";
    // Runs on many updates but sends one request. The statistics are dereferenced without a test
    // because UpdateHome returns earlier when there are none.
    if (!coinsAsked_ && profile) {
      coinsAsked_ = true;
      const PlayerStats& s = *profile->playerStats;
      profile->playerStats->playerCoins = *script_.setCoins;
      json a = {{"gamePlayed", s.playerGamePlayed},
                {"gameWon", s.playerGameWon},
                {"level", s.playerLevel},
                {"highScore", s.playerHighScore},
                {"bestWinStreak", s.playerBestWinStreak},
                {"achivementUnlocked", s.playerAchivementUnlocked},
                {"coins", *script_.setCoins},
                {"stars", s.playerStars},
                {"tempStars", s.TempStars},
                {"divisor", s.divisor}};
      world().services().backend->logEvent(proto::backend::event::kSavePlayerStats, a,
                                           [this](const BackendResponse& r) {
                                             // Only an answer without errors lets the player go on
                                             // to Play.
                                             coinsSet_ = !r.hasErrors;
                                             Note("coins set");
                                           });
    }
    return false;
  }
  if (script_.loginOnly) {
    // Done once the push registration has gone out (two seconds after the
    // token).
    auto* push = world().Get<FirebaseNotificationController>();
    waitingFor_ = "the push token and its registration";
    if (push && !push->Token.empty() && pushSeenAt_ < 0)
      pushSeenAt_ = world().Time();
    // A token first seen at 10 ends the run after 13, a second more than the registration needs.
    if (pushSeenAt_ >= 0 && world().Time() > pushSeenAt_ + 3) {
      Note("registered for push");
      stage_ = Stage::kDone;
    }
    return false;
  }
  if (script_.host && stage_ == Stage::kHome) {
    // Returning false as well keeps UpdateHome from pressing Play in the same update.
    stage_ = Stage::kHosting;
    hostStep_ = 0;
    return false;
  }
  if (script_.answer != InviteAnswer::kNone && stage_ == Stage::kHome) {
    stage_ = Stage::kInvited;
    return false;
  }
  return true;
}

// Goes through the challenge in steps kept in hostStep_: play screen, invite list, running
// challenge, and leaving if the script asks for it. Each update handles one step and returns, so
// the screens have time to follow.
void ScriptedPlayer::UpdateHosting() {
  auto* cm = world().Get<ChallengeManager>();
  if (!cm)
    return;
  const std::vector<std::string> invited = InvitedIds();
  const double now = world().Time();
  switch (hostStep_) {
    case 0:  // the play screen with the match language
      waitingFor_ = "the play screen";
      if (!Visible("PlayScreen")) {
        if (now >= nextPressAt_ && TryPress("PlayOnlineButton"))
          nextPressAt_ = now + options_.retrySeconds;
        return;
      }
      if (TryPress(script_.language == "Arabic" ? "ArabicLangButton" : "EnglishLangButton")) {
        // Spares UpdatePlayScreen the language choice when the host gets there after starting the
        // match.
        languagePicked_ = true;
        hostStep_ = 1;
      }
      return;
    case 1:  // the invite list
      waitingFor_ = "the invite list";
      if (!Visible("InviteFriendsScreen")) {
        TryPress("InviteFriendsButtonGO");
        return;
      }
      {
        size_t picked = 0;
        for (const auto& b : world().Behaviours()) {
          auto* item = dynamic_cast<InviteFriendPersonal*>(b.get());
          if (!item || std::find(invited.begin(), invited.end(), item->UserID) == invited.end())
            continue;
          if (Element* toggle = b->gameObject()->FindPath("InviteToggle"); world().Press(toggle))
            ++picked;
        }
        waitingFor_ = "the invited friends in the invite list";
        // Invitations go out only when all the invited friends were found and picked.
        if (picked < invited.size())
          return;
      }
      Note("picked " + json(invited).dump());
      TryPress("SendInvitesButton");
      hostStep_ = 2;
      hostStepAt_ = now;
      return;
    case 2:  // the challenge runs: answers come in
      waitingFor_ = "the challenge to be created";
      // Either an id or an expiry shows that the challenge got going.
      if (cm->RunningChallengeID.empty() && !cm->ChallengeExpired)
        return;
      // The state at creation is recorded once; the counts below are refreshed on each update.
      if (!challenge_.contains("challengeId")) {
        challenge_["challengeId"] = cm->RunningChallengeID;
        challenge_["placeholders"] = LivePlaceholders();
        challenge_["waitingLabel"] = Visible("WaitingForPlayersAcceptanceText");
        Note("challenge " + cm->RunningChallengeID);
      }
      {
        // The roster includes the host, hence the minus one. With three friends invited, a roster
        // of two and one placeholder left, one has accepted and one has declined.
        const int accepted = static_cast<int>(cm->AcceptedRequestUserIds.size()) - 1;
        const int placeholders = LivePlaceholders();
        challenge_["accepted"] = accepted;
        challenge_["declined"] = static_cast<int>(invited.size()) - accepted - placeholders;
        challenge_["expired"] = cm->ChallengeExpired;
        waitingFor_ = "the friends' answers (" + std::to_string(accepted) + " accepted, " +
                      std::to_string(placeholders) + " to answer)";
        // Checked before the start conditions, so a host that is meant to leave does not start the
        // match first. A value of 0 turns it off.
        if (script_.host->leaveAtAccepted > 0 && accepted >= script_.host->leaveAtAccepted) {
          TryPress("CloseButtonGO");
          hostStep_ = 3;
          return;
        }
        const std::string& when = script_.host->startWhen;
        // "created" and "answers" end the run here without a match; "answered" and "expired" below
        // go on to play one.
        if (when == "created" || (when == "answers" && placeholders == 0)) {
          Note("the challenge is as the script wanted it");
          Snapshot();
          stage_ = Stage::kDone;
          return;
        }
        const bool start = (when == "answered" && placeholders == 0) ||
                           (when == "expired" && cm->ChallengeExpired);
        if (start && TryPress("PlayButtonGO")) {
          Note("starting the challenge's match");
          // UpdatePlayScreen takes over from here.
          stage_ = Stage::kPlayScreen;  // the waiting screen follows
        }
      }
      return;
    case 3:  // leaving: the popup asks first
      waitingFor_ = "the leave popup";
      if (Visible("LeaveChallenge_PopUp") && TryPress("LeaveChallengeYesButton")) {
        challenge_["left"] = true;
        Note("left the challenge");
        Snapshot();
        stage_ = Stage::kLeft;
      }
      return;
    default:
      return;
  }
}

// Waits for an invitation, records it and its countdown, presses the scripted answer and then
// watches what becomes of it. Accepting leads to kAccepted; otherwise the run ends when the
// invitation has gone.
void ScriptedPlayer::UpdateInvited() {
  auto* cm = world().Get<ChallengeManager>();
  if (answered_ && script_.answer == InviteAnswer::kAccept && cm &&
      (cm->ChallengeAccepted || Visible("WaitingScreen"))) {
    Note("accepted; on the play screen");
    stage_ = Stage::kAccepted;
    return;
  }
  Element* item = LiveInvitation();
  if (!item) {
    waitingFor_ = answered_ ? "the invitation to go" : "an invitation";
    // No invitation on screen means an end only after an answer, or for a script that lets it
    // expire and has already seen it. Before that it just has not arrived.
    if (answered_ ||
        (challenge_.contains("invitation") && script_.answer == InviteAnswer::kExpire)) {
      if (cm && cm->ChallengeAccepted) {
        Note("accepted; on the play screen");
        stage_ = Stage::kAccepted;
      } else {
        Note("invitation gone");
        Snapshot();
        stage_ = Stage::kDone;
      }
    }
    return;
  }
  // The first access creates the entry as null. That marks the invitation as new below and as seen
  // for the test above.
  json& inv = challenge_["invitation"];
  auto text = [&](const char* path) {
    Element* e = item->FindPath(path);
    return e ? e->GetText() : std::string();
  };
  if (inv.is_null()) {
    Element* timer = item->FindPath("Timer");
    inv = {{"name", text("NameUI")},
           {"message", text("MessageUI")},
           {"rtlMessage", text("RTLMessageUI")},
           {"timerShown", timer && timer->ActiveSelf()},
           {"countdown", json::array()}};
    Note("invitation: " + inv["message"].get<std::string>());
  }
  const std::string count = text("Timer/CountDownText");
  // Stores a text only when it changes, so the list shows the countdown's steps and not one entry
  // per update.
  if (inv["countdown"].empty() || inv["countdown"].back() != count)
    inv["countdown"].push_back(count);
  if (answered_ || script_.answer == InviteAnswer::kExpire) {
    waitingFor_ = "the invitation's countdown";
    return;
  }
  // A person reads the invitation before answering.
  if (inv["countdown"].size() < 2)
    return;
  const char* button = script_.answer == InviteAnswer::kAccept ? "AcceptButton" : "DeclineButton";
  // answered_ is set only when the press worked, so a button that is not ready is tried again at
  // the next update.
  if (world().Press(item->FindPath(button))) {
    Note(std::string("pressed ") + button);
    answered_ = true;
  }
}

// Waits for the host. The waiting screen puts the player on the same path as matchmaking, through
// UpdateWaiting into the round.
void ScriptedPlayer::UpdateAccepted() {
  auto* cm = world().Get<ChallengeManager>();
  if (Visible("WaitingScreen")) {
    Note("waiting screen: the host started");
    challenge_["started"] = true;
    stage_ = Stage::kWaiting;
    return;
  }
  waitingFor_ = "the host to start the challenge";
  // All of these together mean a stopped challenge; the home screen alone would not show that the
  // challenge state is cleared too.
  if (cm && !cm->ChallengeAccepted && cm->RunningChallengeID.empty() && Visible("HomeScreen")) {
    Note("the challenge was stopped: home screen");
    challenge_["stopped"] = true;
    Snapshot();
    stage_ = Stage::kDone;
  }
}

}  // namespace qv::bot
